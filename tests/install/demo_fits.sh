#!/usr/bin/env bash
# Runs a short demo session (one USB camera, the adapter's two) and checks
# the FITS files it writes with fitsverify and astropy, and their previews.
#   demo_fits.sh ZELDEMO ADAPTER_SIM USB_PLUGIN ETH_PLUGIN FORMS_DIR CONFIG CHECK_PY
set -euo pipefail
zeldemo=$1 adapter=$2 usb=$3 eth=$4 forms=$5 config=$6 check=$7
out=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT
"$adapter" --port 0 --camera 3216:201:640x480:5 --camera 3113:202:640x480 >"$out/adapter.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^zeladapter-sim: listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$out/adapter.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "adapter emulator did not start"; cat "$out/adapter.log"; exit 1; }
"$zeldemo" --quick --usb-plugin "$usb" --eth-plugin "$eth" --forms "$forms" \
  --adapter "127.0.0.1:$port" --config "$config" --out "$out" >"$out/demo.log" 2>&1 ||
  { cat "$out/demo.log"; echo "the demo session failed"; exit 1; }
fail=0
shopt -s nullglob
files=("$out"/*.fits)
[ ${#files[@]} -gt 0 ] || { echo "no FITS files written"; exit 1; }
for f in "${files[@]}"; do
  # fitsverify -q prints one line and returns the number of errors.
  fitsverify -q -e "$f" || { fitsverify "$f"; fail=1; }
done
# astropy: the system's python, which has it (not a virtual environment's).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" "$check" "$out" || fail=1
exit "$fail"
