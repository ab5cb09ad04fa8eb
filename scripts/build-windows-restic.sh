#!/usr/bin/env bash
# Builds restic.exe (windows/amd64) from Debian's restic source with Debian's Go, offline, for the
# Windows tests only: the agent itself finds or downloads restic as it does on a customer's machine.
#
# Built once per machine and source version into $TLX_WINDEPS_CACHE/restic-<version>-windows-amd64
# (outside the checkout); a .done file marks a finished build. Prints the path of restic.exe.
#
# Debian's Go packages carry everything but two pieces, taken care of here:
# - golang.org/x/sys/windows, which Debian's -dev package leaves out: from the source of
#   golang-golang-x-sys, in a GOPATH overlay before /usr/share/gocode;
# - github.com/go-ole/go-ole (not in Debian), used only by the volume shadow copy code: that file
#   is removed and restic builds its stub instead (only --use-fs-snapshot is lost).
# The build dependencies come from scripts/install-deps.sh; deb-src entries from
# scripts/build-windows-deps.sh, which runs first.
set -euo pipefail

CACHE=${TLX_WINDEPS_CACHE:-/var/cache/telvarinox-windeps}
LOCK=${TLX_BUILD_LOCK:-/work/.build.lock}
[ -d "$(dirname "$LOCK")" ] || LOCK=${TMPDIR:-/tmp}/telvarinox-build.lock

log() { printf 'build-windows-restic: %s\n' "$*" >&2; }

command -v go >/dev/null || { log "go is missing (scripts/install-deps.sh installs golang-any)"; exit 1; }

# The source of the restic that Debian ships here: the same version as the Linux peer.
ver() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -Vr | head -1; }
RESTIC_VER=$(ver restic)
SYS_VER=$(ver golang-golang-x-sys)
if [ -z "$RESTIC_VER" ] || [ -z "$SYS_VER" ]; then
  log "no deb-src entries for restic (scripts/build-windows-deps.sh adds them)"
  exit 1
fi
OUT=$CACHE/restic-$RESTIC_VER-xsys-$SYS_VER-windows-amd64
if [ -f "$OUT/.done" ]; then
  echo "$OUT/restic.exe"
  exit 0
fi

log "building restic.exe $RESTIC_VER into $OUT"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unpack() {  # unpack PKG VERSION DIR: Debian's source with its patches
  (cd "$work" && apt-get source -qq --download-only --only-source "$1=$2" >/dev/null 2>&1) ||
    { log "the source of $1 $2 cannot be downloaded"; return 1; }
  mkdir -p "$(dirname "$3")"
  dpkg-source -x "$work/${1}_${2#*:}.dsc" "$3" >/dev/null 2>&1 || { log "the source of $1 $2 does not unpack"; return 1; }
}
unpack restic "$RESTIC_VER" "$work/gopath/src/github.com/restic/restic"
unpack golang-golang-x-sys "$SYS_VER" "$work/gopath/src/golang.org/x/sys"
src=$work/gopath/src/github.com/restic/restic
rm -f "$src/internal/fs/vss_windows.go"
sed -i '/^\/\/go:build !windows$/d; /^\/\/ +build !windows$/d' "$src/internal/fs/vss.go"

mkdir -p "$OUT"
(cd "$src" &&
  flock -o "$LOCK" env GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" GOCACHE="$work/gocache" \
    GOFLAGS= GOOS=windows GOARCH=amd64 CGO_ENABLED=0 \
    go build -trimpath -ldflags '-s -w' -o "$OUT/restic.exe" ./cmd/restic) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; log "restic.exe failed to build"; exit 1; }
touch "$OUT/.done"
echo "$OUT/restic.exe"
