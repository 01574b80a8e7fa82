#!/usr/bin/env bash
# scripts/install-x2 into scratch TheSkyX folders: it lays out exactly the
# files the README lists, in the folders it names (the 64-bit plug-in folder,
# or the older one when only that exists), copies them unchanged, and
# --uninstall removes exactly those files and nothing else. The camera list
# file keeps the host's format: "//" comments, version-1 lines of six fields
# separated by "|", each naming a plug-in that was installed.
#   check_install_x2.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
readme="$src/README.md"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail=0

# The README's table: "| `a`, `b` | `folder` |" between the markers.
documented() {
  sed -n '/<!-- install-x2 files -->/,/<!-- end install-x2 files -->/p' "$readme" |
    grep '^| `' | while IFS= read -r row; do
      files=$(printf '%s' "$row" | cut -d'|' -f2)
      folder=$(printf '%s' "$row" | cut -d'|' -f3 | sed 's/^ *`//; s/` *$//')
      printf '%s' "$files" | grep -o '`[^`]*`' | tr -d '`' | while IFS= read -r f; do
        printf '%s/%s\n' "$folder" "$f"
      done
    done | sort
}
expected=$(documented)
[ -n "$expected" ] || { echo "README lists no install-x2 files"; exit 1; }

check_tree() {  # DIR EXPECTED_LIST
  local dir=$1 want=$2
  diff -u <(printf '%s\n' "$want" | sed '/^$/d') <(cd "$dir" && find . -type f | sed 's|^\./||' | sort) ||
    { echo "install-x2 into $dir: files differ from the README (- documented, + installed)"; fail=1; }
}

# A fresh folder: the 64-bit layout.
sky="$stage/TheSkyX"
mkdir -p "$sky"
"$src/scripts/install-x2" "$sky" --build "$build" >"$stage/log" || { cat "$stage/log"; exit 1; }
check_tree "$sky" "$expected"
while IFS= read -r rel; do
  cmp -s "$build/plugin/${rel##*/}" "$sky/$rel" || { echo "$rel is not the built file"; fail=1; }
done <<<"$expected"
for so in libx2zelusb.so libx2zeleth.so; do
  [ -x "$sky/Resources/Common/PlugIns64/CameraPlugIns/$so" ] || { echo "$so not executable"; fail=1; }
done

# The list file in the host's format.
list="$sky/Resources/Common/Miscellaneous Files/cameralist Brelland Instruments.txt"
listed=()
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  case "$line" in //*|"") continue ;; esac
  IFS='|' read -r -a field <<<"$line"
  if [ "${#field[@]}" -ne 6 ] || [ "${field[0]}" != 1 ] || [ "${field[4]}" != " " ]; then
    echo "list line is not a version-1 camera entry: $line"; fail=1; continue
  fi
  [ "${field[1]}" = "Brelland Instruments" ] || { echo "manufacturer: ${field[1]}"; fail=1; }
  listed+=("${field[5]}")
  [ -f "$sky/Resources/Common/PlugIns64/CameraPlugIns/${field[5]}.so" ] ||
    { echo "list names ${field[5]}, which was not installed"; fail=1; }
done <"$list"
[ "$(printf '%s\n' "${listed[@]}" | sort | tr '\n' ' ')" = "libx2zeleth libx2zelusb " ] ||
  { echo "the list names ${listed[*]}, not both plug-ins"; fail=1; }

# Installing again changes nothing; uninstalling removes exactly the files.
echo "keep me" >"$sky/Resources/Common/PlugIns64/CameraPlugIns/other.ui"
"$src/scripts/install-x2" "$sky" --build "$build" >/dev/null
check_tree "$sky" "$(printf '%s\nResources/Common/PlugIns64/CameraPlugIns/other.ui' "$expected" | sort)"
"$src/scripts/install-x2" "$sky" --uninstall >/dev/null
check_tree "$sky" "Resources/Common/PlugIns64/CameraPlugIns/other.ui"

# An older host: only the 32-bit plug-in folder exists, and it is used.
old="$stage/OldSkyX"
mkdir -p "$old/Resources/Common/PlugIns"
"$src/scripts/install-x2" "$old" --build "$build" >/dev/null
check_tree "$old" "$(printf '%s\n' "$expected" | sed 's|/PlugIns64/|/PlugIns/|' | sort)"
"$src/scripts/install-x2" "$old" --uninstall >/dev/null
check_tree "$old" ""

# Refusals: no folder, a folder that is not there, a build without plug-ins.
if "$src/scripts/install-x2" >/dev/null 2>&1; then echo "no folder accepted"; fail=1; fi
if "$src/scripts/install-x2" "$stage/missing" --build "$build" >/dev/null 2>&1; then
  echo "a missing folder accepted"; fail=1
fi
mkdir -p "$stage/empty-build" "$stage/Third"
if "$src/scripts/install-x2" "$stage/Third" --build "$stage/empty-build" >/dev/null 2>&1; then
  echo "a build without plug-ins accepted"; fail=1
fi
check_tree "$stage/Third" ""
exit "$fail"
