#!/usr/bin/env bash
# Installs the build into a temporary staging folder and checks that exactly
# the documented files arrive, that the udev rule grants the cameras to the
# user at the seat and to plugdev, that a program builds and runs against the
# installed header, library and zelcam.pc (shared, and static through
# pkg-config --static), that zelcam.pc follows the tree it lies in, that the
# service unit passes systemd-analyze, and that the install says what the
# loader needs after an install into a prefix it does not search.
#   check_install.sh BUILD_DIR PREFIX LIBDIR INCLUDEDIR DOCDIR PLUGIN_DIR LIST_DIR
#                    UDEV_DIR|- MANDIR COMPLETION_DIR UNIT_DIR SYSUSERS_DIR DEFAULT_DIR
#                    LOADER_NOTE_SCRIPT
set -euo pipefail
build=$1 prefix=$2 libdir=$3 includedir=$4 docdir=$5 plugindir=$6 listdir=$7 udevdir=$8
mandir=$9 completiondir=${10} unitdir=${11} sysusersdir=${12} defaultdir=${13} loader_note=${14}
version=$(sed -n 's/^Version: //p' "$build/zelcam.pc")
major=${version%%.*}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# A temporary prefix, and DESTDIR on top so that an absolute host folder
# (ZELCAM_HOST_PLUGIN_DIR=$HOME/TheSkyX/...) lands in the stage, not in the
# user's real one.
root="$stage/root"
tmpprefix="$stage/prefix"
DESTDIR="$root" cmake --install "$build" --prefix "$tmpprefix" >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; exit 1; }

# A destination as cmake --install resolves it: relative ones under the prefix.
at() { case "$1" in /*) echo "$root$1" ;; *) echo "$root$tmpprefix/$1" ;; esac; }

expected=(
  "$(at "$includedir")/zelcam.h"
  "$(at "$libdir")/libzelcam.a"
  "$(at "$libdir")/libzelcam.so"
  "$(at "$libdir")/libzelcam.so.$major"
  "$(at "$libdir")/libzelcam.so.$version"
  "$(at "$libdir")/pkgconfig/zelcam.pc"
  "$(at "$libdir")/cmake/zelcam/zelcamConfig.cmake"
  "$(at "$libdir")/cmake/zelcam/zelcamConfigVersion.cmake"
  "$(at "$libdir")/cmake/zelcam/zelcamTargets.cmake"
  "$(at "$libdir")/cmake/zelcam/zelcamTargets-<config>.cmake"
  "$(at "$plugindir")/libx2zelusb.so"
  "$(at "$plugindir")/libx2zeleth.so"
  "$(at "$plugindir")/x2zelusb.ui"
  "$(at "$plugindir")/x2zeleth.ui"
  "$(at "$listdir")/cameralist Brelland Instruments.txt"
  "$(at "$docdir")/zelcam.ini"
  "$(at bin)/zelcam-sim"
  "$(at bin)/zelcam"
  "$(at bin)/zelcam-install-x2"
  "$(at "$mandir")/man1/zelcam.1"
  "$(at "$mandir")/man1/zelcam-sim.1"
  "$(at "$mandir")/man1/zelcam-install-x2.1"
  "$(at "$mandir")/man5/zelcam.ini.5"
  "$(at "$completiondir")/zelcam"
)
if [ "$udevdir" != "-" ]; then expected+=("$(at "$udevdir")/60-zelcam.rules"); fi
# The Alpaca server, built where cpp-httplib and nlohmann-json are present.
if [ -x "$build/tools/zelcam-alpaca/zelcam-alpaca" ]; then
  expected+=("$(at bin)/zelcam-alpaca" "$(at "$mandir")/man1/zelcam-alpaca.1"
             "$(at "$unitdir")/zelcam-alpaca.service" "$(at "$defaultdir")/zelcam-alpaca"
             "$(at "$sysusersdir")/zelcam-alpaca.conf")
fi
# The INDI driver, built where libindi-dev is present.
if [ -x "$build/indi/indi_zelcam_ccd" ]; then
  expected+=("$(at bin)/indi_zelcam_ccd" "$(at share/indi)/indi_zelcam.xml"
             "$(at "$mandir")/man1/indi_zelcam_ccd.1" "$(at "$unitdir")/indi-zelcam.service"
             "$(at "$defaultdir")/indi-zelcam" "$(at "$sysusersdir")/indi-zelcam.conf")
fi

fail=0
diff -u <(printf '%s\n' "${expected[@]}" | sed "s|^$root||" | sort) \
        <(find "$root" \( -type f -o -type l \) | sed "s|^$root||" |
          sed 's|zelcamTargets-[a-z]*\.cmake$|zelcamTargets-<config>.cmake|' | sort) ||
  { echo "installed files differ from the documented ones (- documented, + installed)"; fail=1; }

if [ "$udevdir" != "-" ]; then
  rule="$(at "$udevdir")/60-zelcam.rules"
  # The producers' output is taken whole first: `a | grep -q` under pipefail
  # fails when grep stops early and the producer dies of SIGPIPE.
  rule_lines=$(grep -v '^#' "$rule")
  grep -q 'ATTR{idVendor}=="1347"' <<<"$rule_lines" || { echo "rule does not match vendor 1347"; fail=1; }
  grep -q 'TAG+="uaccess"' <<<"$rule_lines" || { echo "rule does not tag uaccess"; fail=1; }
  grep -q 'GROUP="plugdev"' <<<"$rule_lines" || { echo "rule does not give the cameras to plugdev"; fail=1; }
  grep -q 'MODE="0660"' <<<"$rule_lines" || { echo "rule does not set MODE 0660"; fail=1; }
  if grep -Eq 'MODE="0?[0-7][0-7][1-7]"' <<<"$rule_lines"; then
    echo "rule opens the cameras to everyone"; fail=1
  fi
fi
if grep -q '^note: ' "$stage/install.log"; then
  echo "a staged install (DESTDIR) printed a loader note:"; grep '^note: ' "$stage/install.log"; fail=1
fi

# The installed library is usable: a program built with the installed
# zelcam.pc links and runs. The stage is not the configured prefix: the .pc
# file finds its tree from where it lies.
pcdir="$(at "$libdir")/pkgconfig"
if [ "$prefix" != /usr ]; then
  pc_libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir zelcam)
  [ "$(realpath -m "$pc_libdir")" = "$(realpath -m "$(at "$libdir")")" ] ||
    { echo "zelcam.pc names $pc_libdir, not the tree it lies in ($(at "$libdir"))"; fail=1; }
fi
cat >"$stage/use.c" <<'C'
#include <stdio.h>
#include <zelcam.h>
static int seen;
static void count(int id) { (void)id; ++seen; }
int main(void) {
  zelcam_configure(NULL);
  zelcam_configure_eth("127.0.0.1", 1); /* nothing listens: no cameras */
  zelcam_enumerate_eth(count);
  printf("%d\n", seen);
  return seen == 0 ? 0 : 1;
}
C
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zelcam)
# shellcheck disable=SC2086
cc -Wall -Wextra -Werror -o "$stage/use" "$stage/use.c" $flags 2>&1 || { echo "cannot build against the installed zelcam"; fail=1; }
if [ -x "$stage/use" ]; then
  out=$(LD_LIBRARY_PATH="$(at "$libdir")" "$stage/use" 2>/dev/null) || { echo "program against installed zelcam failed"; fail=1; }
  loaded=$(LD_LIBRARY_PATH="$(at "$libdir")" ldd "$stage/use")
  grep -q "$(at "$libdir")/libzelcam.so.$major" <<<"$loaded" ||
    { echo "program did not load the installed libzelcam"; ldd "$stage/use"; fail=1; }
  [ "${out:-}" = "0" ] || { echo "unexpected output: ${out:-}"; fail=1; }
fi
# Linked statically as the README says: the archive named for -lzelcam, and
# what it needs from pkg-config --static (libusb and its libudev included).
if ! nm "$(at "$libdir")/libzelcam.a" 2>/dev/null | grep -E ' U __(a|t)san_' >/dev/null; then
  static_flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs zelcam | sed 's/-lzelcam\b/-l:libzelcam.a/')
  # shellcheck disable=SC2086
  if cc -Wall -Wextra -Werror -o "$stage/use-static" "$stage/use.c" $static_flags >"$stage/static.log" 2>&1; then
    if ldd "$stage/use-static" | grep -q libzelcam; then echo "the static program loads libzelcam.so"; fail=1; fi
    out=$("$stage/use-static" 2>/dev/null) || { echo "the static program failed"; fail=1; }
    [ "${out:-}" = "0" ] || { echo "unexpected output of the static program: ${out:-}"; fail=1; }
  else
    cat "$stage/static.log"; echo "cannot link statically with pkg-config --static"; fail=1
  fi
fi

# The service unit as systemd reads it (its man page from the stage).
unit="$(at "$unitdir")/indi-zelcam.service"
if [ -f "$unit" ] && command -v systemd-analyze >/dev/null && [ -x /usr/bin/indiserver ]; then
  MANPATH="$(at "$mandir"):" systemd-analyze verify "$unit" >"$stage/verify.log" 2>&1 ||
    { cat "$stage/verify.log"; echo "systemd-analyze verify fails on the unit"; fail=1; }
  grep -q "^EnvironmentFile=-.*/default/indi-zelcam$" "$unit" || { echo "the unit reads no default file"; fail=1; }
fi
# The Alpaca server's unit starts the program itself: verified with its
# ExecStart pointed at the staged copy (the configured prefix holds none).
unit="$(at "$unitdir")/zelcam-alpaca.service"
if [ -f "$unit" ] && command -v systemd-analyze >/dev/null; then
  grep -q "^EnvironmentFile=-.*/default/zelcam-alpaca$" "$unit" || { echo "the Alpaca unit reads no default file"; fail=1; }
  grep -q "^ExecStart=$prefix/bin/zelcam-alpaca " "$unit" || { echo "the Alpaca unit starts no $prefix/bin/zelcam-alpaca"; fail=1; }
  sed "s|^ExecStart=$prefix/bin/|ExecStart=$(at bin)/|" "$unit" >"$stage/zelcam-alpaca.service"
  MANPATH="$(at "$mandir"):" systemd-analyze verify "$stage/zelcam-alpaca.service" >"$stage/verify.log" 2>&1 ||
    { cat "$stage/verify.log"; echo "systemd-analyze verify fails on the Alpaca unit"; fail=1; }
fi

# After an install into a prefix that the loader does not search, the
# install says how programs find the library.
note=$(cmake -Dzelcam_libdir="$(at "$libdir")" -Dzelcam_ldconfig="$(command -v ldconfig || echo /sbin/ldconfig)" \
         -P "$loader_note" 2>&1)
grep -q "LD_LIBRARY_PATH=$(realpath "$(at "$libdir")")" <<<"$note" ||
  { echo "no loader note for a prefix the loader does not search: $note"; fail=1; }

# The same program through the CMake package: find_package(zelcam), linked
# statically (the archive and what it needs come from the package), or to
# the shared library when the archive is a sanitizer build's, which a plain
# program cannot link.
target=zelcam::zelcam
if nm "$(at "$libdir")/libzelcam.a" 2>/dev/null | grep -E ' U __(a|t)san_' >/dev/null; then
  target=zelcam::zelcam_shared
fi
mkdir -p "$stage/cmake-use"
cp "$stage/use.c" "$stage/cmake-use/use.c"
cat >"$stage/cmake-use/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(use_zelcam C)
find_package(zelcam 0 REQUIRED)
add_executable(use use.c)
target_link_libraries(use PRIVATE $target)
CM
if cmake -S "$stage/cmake-use" -B "$stage/cmake-use/build" -DCMAKE_PREFIX_PATH="$root$tmpprefix" \
     >"$stage/cmake-use.log" 2>&1 &&
   cmake --build "$stage/cmake-use/build" >>"$stage/cmake-use.log" 2>&1; then
  out=$(LD_LIBRARY_PATH="$(at "$libdir")" "$stage/cmake-use/build/use" 2>/dev/null) ||
    { echo "program built with find_package failed"; fail=1; }
  [ "${out:-}" = "0" ] || { echo "unexpected output through find_package: ${out:-}"; fail=1; }
else
  cat "$stage/cmake-use.log"; echo "cannot build with find_package(zelcam)"; fail=1
fi

# The plug-ins carry the host's two entry points.
for p in libx2zelusb.so libx2zeleth.so; do
  for sym in sbPlugInName2 sbPlugInFactory2; do
    grep -qw "$sym" <<<"$(nm -D --defined-only "$(at "$plugindir")/$p")" || { echo "$p lacks $sym"; fail=1; }
  done
done
exit "$fail"
