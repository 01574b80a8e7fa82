#!/usr/bin/env bash
# check_man.py fails where a page drifts from its program: an option of the
# help or of a command's help missing from the page, a command not named, an
# item for an option no help has any more; and passes a page that agrees.
#   check_man_fault.sh CHECK_MAN_PY
set -euo pipefail
check=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail=0

cat >"$stage/prog" <<'SH'
#!/bin/sh
case "$1" in
  --help) printf 'usage: prog [--verbose] COMMAND\n\nCommands:\n  shoot   take one\n  help    this\n\n  -q, --quiet   say less\n' ;;
  shoot) printf 'usage: prog shoot -t SECONDS [--dark]\n' ;;
  *) exit 2 ;;
esac
SH
chmod +x "$stage/prog"
page() {  # extra roff lines
  { printf '.TH PROG 1\n.SH NAME\nprog \\- a program\n.SH OPTIONS\n'
    printf '.TP\n.B \\-\\-verbose\nMore.\n.TP\n.BR \\-q ", " \\-\\-quiet\nLess.\n'
    printf '.SH COMMANDS\n.TP\n.B shoot\n.BR \\-t " \\fISECONDS\\fP" ", " \\-\\-dark\n'
    printf '%s\n' "$@"; } >"$stage/prog.1"
}
expect() {  # WANT(ok|fault) TEXT
  local out rc=0
  out=$(/usr/bin/python3 "$check" "$stage/prog.1" --program "$stage/prog" 2>&1) || rc=$?
  if [ "$1" = ok ] && [ $rc -ne 0 ]; then echo "a page that agrees was refused: $out"; fail=1; fi
  if [ "$1" = fault ] && { [ $rc -eq 0 ] || ! grep -qF -- "$2" <<<"$out"; }; then
    echo "not caught: $2 (got: $out)"; fail=1
  fi
}
page
expect ok ""
sed -i 's/, " \\-\\-dark//' "$stage/prog.1"
expect fault "option --dark of prog shoot is not in the page"
page
sed -i 's/^\.B shoot$/.B take/' "$stage/prog.1"
expect fault "command shoot of prog is not in the page"
page '.TP' '.B \-\-gone' 'An option the program dropped.'
expect fault "documents --gone, which no --help mentions"
page '.BR bad'
sed -i 's/^\.TH PROG 1$/.TH PROG 1\n.XX unknown/' "$stage/prog.1"
expect fault "groff"

# Keys of an INI example.
printf '[driver]\n;Alpha = 1\nBeta = 2\n' >"$stage/example.ini"
printf '.TH X 5\n.SH NAME\nx \\- y\n.SH KEYS\n.B Alpha\n' >"$stage/x.5"
out=$(/usr/bin/python3 "$check" "$stage/x.5" --keys "$stage/example.ini" 2>&1) && { echo "a missing key passed"; fail=1; }
grep -qF "key Beta of" <<<"$out" || { echo "missing key not named: $out"; fail=1; }
if grep -qF "key Alpha of" <<<"$out"; then echo "a key in the page reported: $out"; fail=1; fi
exit "$fail"
