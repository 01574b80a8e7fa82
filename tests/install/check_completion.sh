#!/usr/bin/env bash
# The bash completion of zelcam, on emulated cameras: the commands, the global
# options and a command's own, nothing offered where an option wants a value,
# camera ids from zelcam list (with the adapter named on the line), and the
# command found behind an option's value.
#   check_completion.sh COMPLETION ZELCAM ZELCAM_SIM
set -euo pipefail
completion=$1 zelcam=$2 sim=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/bin"
ln -s "$zelcam" "$stage/bin/zelcam"

cat >"$stage/cases.sh" <<'SH'
source "$COMPLETION"
fail=0
# check LABEL MUST MUSTNT WORDS...: completes the last of WORDS; MUST are
# offered ("-": nothing is), MUSTNT are not.
check() {
  local label=$1 must=$2 mustnt=$3 got w
  shift 3
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zelcam
  got=$(printf '%s\n' "${COMPREPLY[@]}")
  if [ "$must" = - ]; then
    [ -z "$got" ] || { echo "$label: offered $(echo $got)"; fail=1; }
  fi
  for w in $must; do
    [ "$w" = - ] || grep -qxF -- "$w" <<<"$got" ||
      { echo "$label: '$w' not offered (offered: $(echo $got))"; fail=1; }
  done
  for w in $mustnt; do
    if grep -qxF -- "$w" <<<"$got"; then echo "$label: '$w' offered"; fail=1; fi
  done
}
check "commands" "list info expose cool temp filter guide fan heating gps config" "--camera" zelcam ""
check "commands by prefix" "temp" "list" zelcam te
check "global options" "--camera --eth --config --verbose" "--count" zelcam --
check "a command's options" "--count --camera" "--to" zelcam expose --c
check "options after a global option's value" "--to --rate --wait" "--count" zelcam --camera 101 cool --
check "the value of -t" - "" zelcam expose -t ""
check "cameras, with \$ZELCAM_ETH" "101 201 202" "" zelcam --camera ""
eth=$ZELCAM_ETH
unset ZELCAM_ETH
check "cameras on USB" "101" "201" zelcam --camera ""
check "cameras behind the adapter named on the line" "101 201 202" "" zelcam --eth "$eth" --camera ""
check "help of a command" "expose" "list" zelcam help ex
exit $fail
SH
COMPLETION="$completion" PATH="$stage/bin:$PATH" timeout 100 \
  "$sim" run --usb family6 --eth -- bash "$stage/cases.sh"
