#!/usr/bin/env bash
# scripts/install-x2 into scratch TheSkyX folders: it lays out exactly the
# files the README lists, in the folders it names (the recorded plug-in
# folder, the folder of the host's own cameralist.txt, or the folders given
# with --plugins and --lists), copies them unchanged, refuses when the list
# folder cannot be told, and --uninstall removes exactly those files and
# nothing else. The camera list file keeps the host's format: "//" comments,
# version-1 lines of six fields separated by "|", each naming a plug-in that
# was installed.
#   check_install_x2.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
readme="$src/README.md"
x2="$src/scripts/install-x2"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail=0

# The README's table between the markers: "| `a`, `b` | `folder` … |" lists
# files under a folder relative to the TheSkyX folder; a row whose folder is
# the one that "holds the host's own `cameralist.txt`" is written LISTS/.
documented() {
  sed -n '/<!-- install-x2 files -->/,/<!-- end install-x2 files -->/p' "$readme" |
    grep '^| `' | while IFS= read -r row; do
      files=$(printf '%s' "$row" | cut -d'|' -f2)
      where=$(printf '%s' "$row" | cut -d'|' -f3)
      case "$where" in
        *"holds the host's own \`cameralist.txt\`"*) folder=LISTS ;;
        " \`"*) folder=$(printf '%s' "$where" | grep -o '`[^`]*`' | head -1 | tr -d '`') ;;
        *) echo "README row names no folder: $row" >&2; return 1 ;;
      esac
      printf '%s' "$files" | grep -o '`[^`]*`' | tr -d '`' | while IFS= read -r f; do
        printf '%s/%s\n' "$folder" "$f"
      done
    done | sort
}
documented_list=$(documented)
[ -n "$documented_list" ] || { echo "README lists no install-x2 files"; exit 1; }
plugin_folder=$(printf '%s\n' "$documented_list" | grep '/libx2zelusb.so$' | sed 's|/[^/]*$||')
[ "$plugin_folder" = "Resources/Common/PlugIns/CameraPlugIns" ] ||
  { echo "README's plug-in folder: $plugin_folder"; fail=1; }

check_tree() {  # DIR EXPECTED_LIST
  local dir=$1 want=$2
  diff -u <(printf '%s\n' "$want" | sed '/^$/d' | sort) <(cd "$dir" && find . -type f | sed 's|^\./||' | sort) ||
    { echo "install-x2 into $dir: files differ (- expected, + present)"; fail=1; }
}

# A TheSkyX folder as the host lays it out: its own camera list somewhere
# under it (the folder is the host's business; any will do here) and its
# plug-in folder.
sky="$stage/TheSkyX"
host_lists="Resources/Host Lists"
mkdir -p "$sky/$host_lists" "$sky/$plugin_folder"
printf '//host list\r\n' >"$sky/$host_lists/cameralist.txt"
expected=$(printf '%s\n%s/cameralist.txt\n' "$documented_list" "$host_lists" | sed "s|^LISTS/|$host_lists/|")
"$x2" "$sky" --build "$build" >"$stage/log" || { cat "$stage/log"; exit 1; }
check_tree "$sky" "$expected"
if grep -q '^note:' "$stage/log"; then echo "a note for a plug-in folder that exists"; fail=1; fi
while IFS= read -r rel; do
  [ "${rel##*/}" = cameralist.txt ] && continue
  cmp -s "$build/plugin/${rel##*/}" "$sky/$rel" || { echo "$rel is not the built file"; fail=1; }
done <<<"$expected"
for so in libx2zelusb.so libx2zeleth.so; do
  [ -x "$sky/$plugin_folder/$so" ] || { echo "$so not executable"; fail=1; }
done

# The list file in the host's format.
list="$sky/$host_lists/cameralist Brelland Instruments.txt"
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
  [ -f "$sky/$plugin_folder/${field[5]}.so" ] ||
    { echo "list names ${field[5]}, which was not installed"; fail=1; }
done <"$list"
[ "$(printf '%s\n' "${listed[@]}" | sort | tr '\n' ' ')" = "libx2zeleth libx2zelusb " ] ||
  { echo "the list names ${listed[*]}, not both plug-ins"; fail=1; }

# Installing again changes nothing; uninstalling removes exactly the files,
# and leaves the host's own.
echo "keep me" >"$sky/$plugin_folder/other.ui"
"$x2" "$sky" --build "$build" >/dev/null
check_tree "$sky" "$(printf '%s\n%s/other.ui' "$expected" "$plugin_folder")"
"$x2" "$sky" --uninstall >/dev/null
check_tree "$sky" "$(printf '%s/other.ui\n%s/cameralist.txt' "$plugin_folder" "$host_lists")"

# Folders given by the user, outside the TheSkyX folder; the plug-in folder
# made where missing, with a note saying so.
mine="$stage/Mine"
"$x2" "$sky" --build "$build" --plugins "$mine/plugins" --lists "$mine/lists" >"$stage/log"
check_tree "$mine" "$(printf '%s\n' "$documented_list" | sed "s|^$plugin_folder/|plugins/|; s|^LISTS/|lists/|")"
grep -q "^note: $mine/plugins did not exist" "$stage/log" || { echo "no note for a new plug-in folder"; fail=1; }
"$x2" "$sky" --uninstall --plugins "$mine/plugins" --lists "$mine/lists" >/dev/null
check_tree "$mine" ""

# Refusals, with nothing installed: no folder, a folder that is not there, a
# build without plug-ins, a TheSkyX folder with no cameralist.txt or two.
if "$x2" >/dev/null 2>&1; then echo "no folder accepted"; fail=1; fi
if "$x2" "$stage/missing" --build "$build" >/dev/null 2>&1; then
  echo "a missing folder accepted"; fail=1
fi
mkdir -p "$stage/empty-build" "$stage/Third"
if "$x2" "$stage/Third" --build "$stage/empty-build" >/dev/null 2>&1; then
  echo "a build without plug-ins accepted"; fail=1
fi
check_tree "$stage/Third" ""
if "$x2" "$stage/Third" --build "$build" >/dev/null 2>"$stage/err"; then
  echo "installed with no cameralist.txt to put the list beside"; fail=1
fi
grep -q -- "--lists" "$stage/err" || { echo "the refusal does not name --lists: $(cat "$stage/err")"; fail=1; }
check_tree "$stage/Third" ""
mkdir -p "$stage/Third/a" "$stage/Third/b"
touch "$stage/Third/a/cameralist.txt" "$stage/Third/b/cameralist.txt"
if "$x2" "$stage/Third" --build "$build" >/dev/null 2>&1; then
  echo "installed with two cameralist.txt to choose from"; fail=1
fi
check_tree "$stage/Third" "$(printf 'a/cameralist.txt\nb/cameralist.txt')"
exit "$fail"
