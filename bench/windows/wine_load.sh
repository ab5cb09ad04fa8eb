#!/usr/bin/env bash
# A load tool of the Linux build against telvarinox-agent.exe under Wine, in a prefix of its own,
# through bench/windows/wine_agent.sh in place of the agent binary:
#   bench/windows/wine_load.sh TOOL [ARGS after the agent binary...]
#   bench/windows/wine_load.sh ping_roundtrip 20000 64
#   bench/windows/wine_load.sh idle_footprint 60
# TLX_WINE_AGENT (default build/windows/src/agent/telvarinox-agent.exe) is stripped first, as
# shipped; the tools come from TLX_LINUX_BUILD (default build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 TOOL [ARGS...]" >&2; exit 2; }
tool=$1
shift
exe=${TLX_WINE_AGENT:-build/windows/src/agent/telvarinox-agent.exe}
B=${TLX_LINUX_BUILD:-build/release}
for f in "$exe" "$B/bench/$tool"; do [ -f "$f" ] || { echo "missing $f (build the windows and release presets)" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
. bench/windows/wine_prefix.sh
x86_64-w64-mingw32-strip -o "$work/telvarinox-agent.exe" "$exe"
echo "telvarinox-agent.exe under Wine $(wine --version 2>/dev/null), stripped: $(stat -c %s "$work/telvarinox-agent.exe") bytes"
before=$([ -n "$server" ] && ticks "$server" || echo 0)
rc=0
TLX_WINE_AGENT=$work/telvarinox-agent.exe "$B/bench/$tool" "$PWD/bench/windows/wine_agent.sh" "$@" || rc=$?
# The socket and wait calls of a Windows program are partly served there: not in the agent's CPU.
if [ -n "$server" ]; then
  awk -v t=$(($(ticks "$server") - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "wineserver CPU over the whole run (Wine and agent start, every phase): %.2f s\n", t / hz }'
else
  echo "wineserver: not found, its CPU time not measured"
fi
exit $rc
