#!/usr/bin/env bash
# End to end under Wine: the Windows agent answers the platform's Docker inventory command from
# the engine's named pipe, served by a stand-in engine (fake_docker_engine.exe).
#   docker_wine_test.sh AGENT_EXE FAKE_ENGINE_EXE DEVPLATFORM
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 engine=$2 dev=$3

skip() {
  echo "docker_wine_test: SKIPPED: $*"
  exit 77
}
command -v wine >/dev/null || skip "wine missing (scripts/install-deps.sh)"
[ -f "$exe" ] || skip "$exe missing (the windows preset builds it)"
[ -f "$engine" ] || skip "$engine missing (the windows preset builds it)"
[ -x "$dev" ] || skip "$dev missing (the debug preset builds the development platform)"

work=$(mktemp -d)
dev_pid= agent_pid= engine_pid=
cleanup() {
  exec 4>&- 2>/dev/null
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -n "$dev_pid" ] && kill "$dev_pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null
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
# waits up to $3 seconds for a line of file $1 that matches $2
seen_in() {
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    grep -qE "$2" "$1" && return 0
    sleep 0.2
  done
  echo "  (no line matching '$2'; output:)" && tail -n 20 "$1" | sed 's/^/  | /'
  return 1
}
seen() { seen_in "$work/platform.out" "$1" "$2"; }

mkdir -p "$work/agent"
# The engine's standard pipe, in the test run's own Wine prefix: the agent finds it unasked.
mkfifo "$work/engine-in"
wine "$engine" <"$work/engine-in" >"$work/engine.out" 2>&1 &
engine_pid=$!
exec 4>"$work/engine-in"
seen_in "$work/engine.out" "fake_docker_engine: serving" 60 || exit 1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkfifo "$work/cmd"
"$dev" --port "$port" --code WIN-DOCKER-CODE <"$work/cmd" >"$work/platform.out" 2>&1 &
dev_pid=$!
exec 3>"$work/cmd"
seen "devplatform listening" 30 || exit 1
printf 'AGENT_SERVER_URL=http://127.0.0.1:%s\nAGENT_LOG_LEVEL=debug\n' "$port" >"$work/agent/.env"
(cd "$work/agent" && wine "$exe" --register WIN-DOCKER-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

(cd "$work/agent" && exec wine "$exe" >"$work/agent.out" 2>&1) &
agent_pid=$!
check "connected" seen "<- heartbeat " 90
echo "docker inventory" >&3
check "inventory from the pipe" seen '<- result [^ ]+ .*"containerId":"wine0001"' 60
check "the pipe is reported as the engine's endpoint" seen '"socketPath":"\\\\\\\\\.\\\\pipe\\\\docker_engine"' 5

echo quit >&3
if [ "$failures" -ne 0 ]; then
  echo "docker_wine_test: $failures check(s) failed; agent output:"
  tail -n 40 "$work/agent.out" | sed 's/^/  | /'
  exit 1
fi
echo "docker_wine_test: all checks passed"
