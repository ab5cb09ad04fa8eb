#!/usr/bin/env bash
# The Windows agent's idle memory under Wine: connected to the development platform with every
# module registered, after a settling time; Windows' own counters (process_memory.exe) beside
# what Linux sees of the same process (smaps_rollup).
#   bench/windows/windows_idle_footprint.sh [SECONDS [AGENT_EXE]]
# Needs the windows preset (telvarinox-agent.exe, process_memory.exe) and the debug preset's
# development platform.
set -euo pipefail
cd "$(dirname "$0")/../.."
settle=${1:-60}
exe=${2:-build/windows/src/agent/telvarinox-agent.exe}
tool=build/windows/process_memory.exe
dev=build/debug/tools/devplatform/devplatform
for f in "$exe" "$tool" "$dev"; do [ -f "$f" ] || { echo "missing $f (build the windows and debug presets)" >&2; exit 1; }; done
work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
trap 'exec 3>&- 2>/dev/null; kill "${pids[@]}" 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$WINEPREFIX" "$work/agent"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkfifo "$work/cmd"
"$dev" --port "$port" --code BENCH <"$work/cmd" >"$work/platform.out" 2>&1 &
pids+=($!)
exec 3>"$work/cmd"
# As shipped: stripped.
x86_64-w64-mingw32-strip -o "$work/agent/telvarinox-agent.exe" "$exe"
printf 'AGENT_SERVER_URL=http://127.0.0.1:%s\n' "$port" >"$work/agent/.env"
sleep 1
(cd "$work/agent" && wine ./telvarinox-agent.exe --register BENCH >/dev/null 2>&1)
(cd "$work/agent" && exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
pids+=($!)
for _ in $(seq 90); do grep -q "<- heartbeat" "$work/platform.out" && break; sleep 1; done
grep -q "<- heartbeat" "$work/platform.out" || { echo "the agent did not connect" >&2; exit 1; }
sleep "$settle"
# This run's agent, not another prefix's: the one working in this agent directory.
pid=
for p in $(pgrep -f 'telvarinox-agent.exe$'); do
  [ "$(readlink "/proc/$p/cwd")" = "$work/agent" ] && pid=$p
done
[ -n "$pid" ] || { echo "the agent process is not to be found" >&2; exit 1; }
echo "stripped size: $(stat -c %s "$work/agent/telvarinox-agent.exe") bytes"
# Wine gives PrivateUsage as 0; its working set is the process's resident set.
echo "Windows counters: $(wine "$tool" telvarinox-agent.exe | tr -d '\r')"
echo "Linux view of the process: threads=$(ls "/proc/$pid/task" | wc -l) $(grep -E '^(Rss|Pss|Private_Dirty):' "/proc/$pid/smaps_rollup" | tr -s ' ' | tr '\n' ' ')"
