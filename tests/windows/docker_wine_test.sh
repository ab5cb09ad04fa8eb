#!/usr/bin/env bash
# End to end under Wine: the Windows agent's Docker module against a real engine (dockerd or
# Podman, isolated as in the Linux tests), reached through the engine's named pipe: pipe_relay.exe
# serves \\.\pipe\docker_engine in the test's Wine prefix and socat hands each connection on to the
# engine's unix socket.
#   docker_wine_test.sh AGENT_EXE PIPE_RELAY_EXE DEVPLATFORM docker|podman
# Exit 77 (skipped) when wine, socat, the engine or one of the programs is missing. Wants
# WINEPREFIX set up (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 relay=$2 dev=$3 kind=$4

TEST_NAME="docker_wine_test ($kind)"
source "$(dirname "$0")/wine_test_lib.sh"
engine_sh="$(cd "$(dirname "$0")/.." && pwd)/support/container_engine.sh"
B=$work/engine
engine_pid=
cleanup() {
  exec 4>&- 2>/dev/null
  stop_started
  [ -n "$engine_pid" ] && sh "$engine_sh" stop "$kind" "$B" "$engine_pid"
  rm -rf "$work"
}
trap cleanup EXIT
need_wine "$exe" "$relay" "$dev"
command -v socat >/dev/null || skip "socat missing (scripts/install-deps.sh)"
case $kind in
  docker) [ -x /usr/sbin/dockerd ] || skip "dockerd missing" ;;
  podman) [ -x /usr/bin/podman ] || skip "podman missing" ;;
esac
[ "$(id -u)" = 0 ] || skip "the engine needs root for its mount namespace"

mkdir -p "$B"
engine_pid=$(sh "$engine_sh" start "$kind" "$B") || { echo "FAIL the $kind engine did not start"; exit 1; }
api() { curl -sf --max-time 60 --unix-socket "$B/$kind.sock" "$@"; }
name=wine-web-$kind
id=$(api -X POST -H 'Content-Type: application/json' \
  -d '{"Image":"test/busybox:latest","Cmd":["sh","-c","i=0; while true; do echo tick$i; i=$((i+1)); sleep 0.1; done"]}' \
  "http://x/v1.41/containers/create?name=$name" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Id"])')
api -X POST "http://x/v1.41/containers/$id/start" >/dev/null || { echo "FAIL container did not start"; exit 1; }

tcp=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
socat "TCP-LISTEN:$tcp,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$B/$kind.sock" 2>"$work/socat.err" &
started+=($!)
mkfifo "$work/relay-in"
wine "$relay" "$tcp" <"$work/relay-in" >"$work/relay.out" 2>&1 &
started+=($!)
exec 4>"$work/relay-in"
seen_in "$work/relay.out" "pipe_relay: .* -> 127.0.0.1:$tcp" 60 || exit 1

start_platform "$dev" WIN-DOCKER-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-DOCKER-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

(cd "$work/agent" && exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
started+=($!)
check "connected" seen "<- heartbeat " 90
# The module finds the engine's standard pipe unasked.
echo "docker inventory" >&3
check "inventory of the real engine" seen "<- result [^ ]+ .*\"containerId\":\"$id\"" 60
check "the pipe is reported as the engine's endpoint" seen '"socketPath":"\\\\\\\\\.\\\\pipe\\\\docker_engine"' 5
check "stats of the running container" seen "<- docker_stats .*\"containerId\":\"$id\"" 60
echo "docker df" >&3
check "images of the engine" seen '<- result [^ ]+ .*"images":\[[^]]*test/busybox' 60
# Logs and actions only once the platform allows them.
n=$(grep -c '^<- result ' "$work/platform.out")
echo 'configure docker {"actionsEnabled":true}' >&3
for ((i = 0; i < 150; i++)); do
  [ "$(grep -c '^<- result ' "$work/platform.out")" -gt "$n" ] && break
  sleep 0.2
done
check "actions allowed" test "$(grep '^<- result ' "$work/platform.out" | sed -n "$((n + 1))p" | grep -c '"success":true')" = 1
echo "docker logs $id 3" >&3
check "the last log lines" seen '<- result [^ ]+ .*"lines":\[.*tick' 30
echo "docker follow $id win-live 1" >&3
check "a live log session" seen '<= stream win-live \[[a-z]*\] tick' 30
echo "close win-live" >&3
# Ended by the closed stream's read or by the next write into it, whichever comes first.
check "the session ends when the platform closes it" \
  seen_in "$work/agent/telvarinox-agent.log" "Live-Log-Sitzung beendet\" session=win-live" 30
before=$(api "http://x/v1.41/containers/$id/json" | python3 -c 'import json,sys; print(json.load(sys.stdin)["State"]["StartedAt"])')
echo "docker restart $name 1" >&3
check "restart through the engine" seen "<- result [^ ]+ .*\"action\":\"restart\".*\"engineStatus\":204" 60
after=$(api "http://x/v1.41/containers/$id/json" | python3 -c 'import json,sys; print(json.load(sys.stdin)["State"]["StartedAt"])')
check "the engine started the container again" test "$after" != "$before"

finish "$work/agent.out"
