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

skip() {
  echo "agent_wine_test: SKIPPED: $*"
  exit 77
}
command -v wine >/dev/null || skip "wine missing (scripts/install-deps.sh)"
[ -f "$exe" ] || skip "$exe missing (the windows preset builds it)"
[ -x "$dev" ] || skip "$dev missing (the debug preset builds the development platform)"
[ -x "$linux_agent" ] || skip "$linux_agent missing (the debug preset builds it)"

work=$(mktemp -d)
dev_pid= agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -n "$dev_pid" ] && kill "$dev_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
# waits up to $2 seconds for a line of the platform's output that matches $1
seen() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    grep -qE "$1" "$work/platform.out" && return 0
    sleep 0.2
  done
  echo "  (no line matching '$1'; platform output:)" && tail -n 20 "$work/platform.out" | sed 's/^/  | /'
  return 1
}

mkdir -p "$work/agent"
# As shipped: stripped (unstripped, Wine maps well over 100 MiB of debug sections into the process).
if command -v x86_64-w64-mingw32-strip >/dev/null; then
  x86_64-w64-mingw32-strip -o "$work/agent/telvarinox-agent.exe" "$exe"
else
  cp "$exe" "$work/agent/telvarinox-agent.exe"
fi
agent="$work/agent/telvarinox-agent.exe"

# 1. the version line, byte for byte as on Linux (Windows' CR LF aside)
win_version=$(wine "$agent" --version 2>&1 | tr -d '\r')
linux_version=$("$linux_agent" --version 2>&1)
check "version line equals the Linux build's ('$linux_version')" test "$win_version" = "$linux_version"

# 2. the platform on a free loopback port, its commands through a FIFO
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkfifo "$work/cmd"
"$dev" --port "$port" --code WIN-E2E-CODE <"$work/cmd" >"$work/platform.out" 2>&1 &
dev_pid=$!
exec 3>"$work/cmd"
seen "devplatform listening" 30 || exit 1
printf 'AGENT_SERVER_URL=http://127.0.0.1:%s\nAGENT_LOG_LEVEL=debug\nAGENT_MODULES_ENABLED=stub\n' "$port" >"$work/agent/.env"

# 3. registration
(cd "$work/agent" && wine "$agent" --register WIN-E2E-CODE >"$work/register.out" 2>&1)
rc=$?
check "--register exits 0" test "$rc" = 0
check "platform saw the registration" seen "<- registration host=" 10
check "credentials.dat written" test -s "$work/agent/credentials.dat"
check "credentials.dat holds no clear text" bash -c "! grep -aq -e apiKey -e agentId '$work/agent/credentials.dat'"

# 4. the second start: reads the credentials, connects, answers
(cd "$work/agent" && exec wine "$agent" >"$work/agent.out" 2>&1) &
agent_pid=$!
check "connected: heartbeat with the stub and system figures" seen "<- heartbeat uptime=.* cpu=.*stub:" 90
check "forwarded log lines arrive" seen "<- log (info|debug): " 30
echo ping >&3
check "ping answered" seen '<- result [^ ]+ .*"pong":"ok"' 30
echo "exec stub hello" >&3
check "stub module answers" seen '"echo":"stub received command: hello"' 30
echo "exec backup status" >&3
check "a module without its Windows side says so" seen "not available on this system" 30
# System updates: Wine's powershell.exe is an empty stand-in, so the search has no result line.
echo "exec system-updates os_update_status" >&3
check "system-updates answers its status" seen '<- result [^ ]+ .*"running":false' 30
echo "exec system-updates check_os_updates" >&3
check "system-updates search without PowerShell fails clearly" seen "E-AP-34065: Windows-Update-Suche" 60

# 5. figures: the idle agent's memory as Linux sees the Wine process (PSS counts shared pages in part)
sleep 5
winpid=$(pgrep -f 'telvarinox-agent.exe$' | head -1)
if [ -n "$winpid" ] && [ -r "/proc/$winpid/smaps_rollup" ]; then
  awk -v p="$winpid" '/^(Rss|Pss|Private_Clean|Private_Dirty):/ {printf "%s %s kB  ", $1, $2} END {print "(wine process " p ")"}' "/proc/$winpid/smaps_rollup"
fi

echo quit >&3
if [ "$failures" -ne 0 ]; then
  echo "agent_wine_test: $failures check(s) failed; agent output:"
  tail -n 40 "$work/agent.out" | sed 's/^/  | /'
  exit 1
fi
echo "agent_wine_test: all checks passed"
