#!/usr/bin/env bash
# The size of each shipped executable as shipped (stripped as scripts/package-deb.sh and
# scripts/package-msi.sh strip them), from the release and windows builds that exist:
#   bench/executable_sizes.sh [linux-build=build/release] [windows-build=build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
L=${1:-build/release}
W=${2:-build/windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
row() {  # row <file> <strip command...>
  local f=$1
  shift
  [ -f "$f" ] || { printf '%-55s %12s\n' "$f" "not built"; return; }
  "$@" -o "$work/x" "$f"
  printf '%-55s %12s bytes stripped (%s unstripped)\n' "$f" "$(stat -c %s "$work/x")" "$(stat -c %s "$f")"
}
lstrip() { strip --strip-unneeded --remove-section=.comment --remove-section=.note "$@"; }
row "$L/src/agent/telvarinox-agent" lstrip
row "$L/src/tray/telvarinox-agent-tray" lstrip
for f in src/agent/telvarinox-agent.exe src/tray/telvarinox-agent-tray.exe packaging/msi/telvarinox-msi-actions.dll; do
  row "$W/$f" x86_64-w64-mingw32-strip
done
