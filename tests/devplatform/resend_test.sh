#!/usr/bin/env bash
# The development platform tells an agent that restarted what it had been told to install and
# configure (the agent keeps module settings in memory only), and leaves an agent whose link only
# dropped alone.
#   resend_test.sh DEVPLATFORM AGENT
set -uo pipefail
dev=$1 agent_src=$2
B=$(mktemp -d /tmp/tlx-devplatform-test.XXXXXX)
devpid= apid=
cleanup() {
  [ -n "$apid" ] && kill -KILL "$apid" 2>/dev/null
  [ -n "$devpid" ] && kill "$devpid" 2>/dev/null
  exec 3>&- 2>/dev/null
  wait 2>/dev/null
  rm -rf "$B"
}
trap cleanup EXIT
pass=0 fail=0
check() { if "${@:2}"; then pass=$((pass + 1)); echo "ok   $1"; else fail=$((fail + 1)); echo "FAIL $1"; fi; }
waitfor() {  # waitfor <seconds> <pattern> <file>
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt "$end" ]; do grep -q -- "$2" "$3" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
mkdir -p "$B/agent"
cp "$agent_src" "$B/agent/telvarinox-agent"
mkfifo "$B/in"
"$dev" --port 0 <"$B/in" >"$B/dev.out" 2>&1 &
devpid=$!
exec 3>"$B/in"
waitfor 20 "listening on" "$B/dev.out" || { echo "devplatform did not start"; cat "$B/dev.out"; exit 1; }
url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$B/dev.out" | head -1)
start_agent() {
  (cd "$B/agent" && exec env -u INVOCATION_ID AGENT_SERVER_URL="$url" ./telvarinox-agent >>"$B/agent.out" 2>&1) &
  apid=$!
}
(cd "$B/agent" && AGENT_SERVER_URL="$url" ./telvarinox-agent --register DEV-CODE >"$B/reg.out" 2>&1)
check "registered" grep -q "registration host=" "$B/dev.out"
start_agent
waitfor 60 "heartbeat uptime" "$B/dev.out"
check "first heartbeat" grep -q "heartbeat uptime" "$B/dev.out"
echo 'install stub {"greeting":"hallo"}' >&3
echo 'exec system-updates configure_window {"window":{"days":[1],"time":"03:00","durationMin":60,"timezone":"Europe/Berlin"}}' >&3
waitfor 20 '"success":true' "$B/dev.out"
check "stub installed" grep -q '"success":true' "$B/dev.out"

# A dropped link is no restart: nothing is sent again.
echo drop >&3
hb=$(grep -c "heartbeat uptime" "$B/dev.out")
for _ in $(seq 400); do [ "$(grep -c "heartbeat uptime" "$B/dev.out")" -gt "$hb" ] && break; sleep 0.2; done
check "after a drop: nothing sent again" bash -c "! grep -q 'the agent restarted' '$B/dev.out'"

# A new agent process: told again, in order, with the configuration.
kill -TERM "$apid"; wait "$apid" 2>/dev/null; apid=
start_agent
waitfor 80 "the agent restarted: sending again" "$B/dev.out"
check "after a restart: said so" grep -q "the agent restarted: sending again" "$B/dev.out"
sleep 2
resent=$(sed -n '/the agent restarted/,$p' "$B/dev.out")
check "install_module sent again with its config" grep -q '"command":"install_module","payload":{"module":"stub","config":{"greeting":"hallo"}}' <<<"$resent"
check "configure_window sent again" grep -q '"name":"configure_window"' <<<"$resent"
check "the agent accepted it" grep -q '"success":true' <<<"$resent"
echo "devplatform: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
