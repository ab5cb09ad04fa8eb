#!/usr/bin/env bash
# Builds the Windows preset (MinGW-w64) and runs its tests under Wine, in a Wine prefix of its own
# under a temporary directory. Skips, saying why, where the toolchain or Wine is missing.
#   scripts/test-windows.sh            deps (cached), build, tests
# Every build and test run holds the shared build lock; -o keeps its descriptor from the commands,
# so that a Wine process that outlives them (wineserver, services.exe) cannot keep it held.
set -euo pipefail
cd "$(dirname "$0")/.."

LOCK=${TLX_BUILD_LOCK:-/work/.build.lock}
# A machine without the shared folder (a fresh CI machine) locks only against itself.
[ -d "$(dirname "$LOCK")" ] || LOCK=${TMPDIR:-/tmp}/telvarinox-build.lock
skip() {
  echo "test-windows: SKIPPED: $*"
  exit 0
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "x86_64-w64-mingw32-g++-posix missing (scripts/install-deps.sh)"
command -v wine >/dev/null || skip "wine missing (scripts/install-deps.sh)"

prefix=$(scripts/build-windows-deps.sh)
# restic.exe for the backup tests; without Go they skip, saying why.
restic_exe=$(scripts/build-windows-restic.sh) || restic_exe=
cmake --preset windows -DTLX_WINDEPS_PREFIX="$prefix" -DTLX_WINDOWS_RESTIC="$restic_exe" >/dev/null
flock -o "$LOCK" cmake --build --preset windows

work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The prefix is made whole first, and only then one wineserver kept for the whole run (each start
# would cost seconds otherwise). A server kept from before the prefix existed ends up with two
# service managers, each answering some of the calls: a service made through one is unknown to
# the other. The prefix's own processes get no descriptor of ours, so they cannot hold a pipe open.
mkdir -p "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
flock -o "$LOCK" ctest --preset windows "$@"
