#!/usr/bin/env bash
# End to end under Wine: the Windows agent against the development platform (the Linux build),
# reached over 127.0.0.1. Version line, registration into a DPAPI-sealed credentials.dat, a second
# start that reads it, then on the link: authentication, "ping", the stub module, heartbeats with
# the system's figures and forwarded log lines. Prints the agent's memory once it idles.
#   agent_wine_test.sh AGENT_EXE DEVPLATFORM LINUX_AGENT
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2 linux_agent=$3
TEST_NAME=agent_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; rm -rf "$work"' EXIT
need_wine "$exe" "$dev" "$linux_agent"

start_platform "$dev" WIN-E2E-CODE || exit 1
agent_copy "$exe" AGENT_MODULES_ENABLED=stub
agent="$work/agent/telvarinox-agent.exe"

# 1. the version line, byte for byte as on Linux (Windows' CR LF aside)
win_version=$(wine "$agent" --version 2>&1 | tr -d '\r')
linux_version=$("$linux_agent" --version 2>&1)
check "version line equals the Linux build's ('$linux_version')" test "$win_version" = "$linux_version"

# 2. registration
(cd "$work/agent" && wine "$agent" --register WIN-E2E-CODE >"$work/register.out" 2>&1)
rc=$?
check "--register exits 0" test "$rc" = 0
check "platform saw the registration" seen "<- registration host=" 10
check "credentials.dat written" test -s "$work/agent/credentials.dat"
check "credentials.dat holds no clear text" bash -c "! grep -aq -e apiKey -e agentId '$work/agent/credentials.dat'"

# 3. the second start: reads the credentials, connects, answers
(cd "$work/agent" && exec wine "$agent" >"$work/agent.out" 2>&1) &
started+=($!)
check "connected: heartbeat with the stub and system figures" seen "<- heartbeat uptime=.* cpu=.*stub:" 90
check "forwarded log lines arrive" seen "<- log (info|debug): " 30
echo ping >&3
check "ping answered" seen '<- result [^ ]+ .*"pong":"ok"' 30
echo "exec stub hello" >&3
check "stub module answers" seen '"echo":"stub received command: hello"' 30
echo "exec backup backup.schedule-info" >&3
check "the backup module answers" seen '<- result [^ ]+ .*"schedule":"","lastRun":' 30
# System updates: Wine's powershell.exe is an empty stand-in, so the search has no result line.
echo "exec system-updates os_update_status" >&3
check "system-updates answers its status" seen '<- result [^ ]+ .*"running":false' 30
echo "exec system-updates check_os_updates" >&3
check "system-updates search without PowerShell fails clearly" seen "E-AP-34065: Windows-Update-Suche" 60

# 4. figures: the idle agent's memory as Linux sees the Wine process (PSS counts shared pages in part)
sleep 5
winpid=$(pgrep -f 'telvarinox-agent.exe$' | head -1)
if [ -n "$winpid" ] && [ -r "/proc/$winpid/smaps_rollup" ]; then
  awk -v p="$winpid" '/^(Rss|Pss|Private_Clean|Private_Dirty):/ {printf "%s %s kB  ", $1, $2} END {print "(wine process " p ")"}' "/proc/$winpid/smaps_rollup"
fi

finish "$work/agent.out"
