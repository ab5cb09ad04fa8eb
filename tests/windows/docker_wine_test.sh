#!/usr/bin/env bash
# End to end under Wine: the Windows agent answers the platform's Docker inventory command from
# the engine's named pipe, served by a stand-in engine (fake_docker_engine.exe).
#   docker_wine_test.sh AGENT_EXE FAKE_ENGINE_EXE DEVPLATFORM
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 engine=$2 dev=$3

TEST_NAME=docker_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'exec 4>&- 2>/dev/null; stop_started; rm -rf "$work"' EXIT
need_wine "$exe" "$engine" "$dev"

# The engine's standard pipe, in the test run's own Wine prefix: the agent finds it unasked.
mkfifo "$work/engine-in"
wine "$engine" <"$work/engine-in" >"$work/engine.out" 2>&1 &
started+=($!)
exec 4>"$work/engine-in"
seen_in "$work/engine.out" "fake_docker_engine: serving" 60 || exit 1

start_platform "$dev" WIN-DOCKER-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-DOCKER-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

(cd "$work/agent" && exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
started+=($!)
check "connected" seen "<- heartbeat " 90
echo "docker inventory" >&3
check "inventory from the pipe" seen '<- result [^ ]+ .*"containerId":"wine0001"' 60
check "the pipe is reported as the engine's endpoint" seen '"socketPath":"\\\\\\\\\.\\\\pipe\\\\docker_engine"' 5

finish "$work/agent.out"
