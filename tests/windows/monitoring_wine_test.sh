#!/usr/bin/env bash
# End to end under Wine: the Windows agent's monitoring module against the development platform.
# It runs from the start (heartbeat "running"), collects the system's figures, and runs an HTTP
# check against a loopback server, a TCP check, a ping of 127.0.0.1 with Windows' ping, a disk
# check on C: and a process check (Wine's tasklist lists nothing, so that one is "critical").
#   monitoring_wine_test.sh AGENT_EXE DEVPLATFORM
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2
TEST_NAME=monitoring_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; rm -rf "$work"' EXIT
need_wine "$exe" "$dev"
command -v python3 >/dev/null || skip "python3 missing"

# A loopback web server on a port of its own choosing; its port also serves the TCP check.
mkdir -p "$work/www" && echo ok >"$work/www/health"
(cd "$work/www" && exec python3 -c '
import http.server, sys
s = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
print(s.server_address[1], flush=True)
s.serve_forever()' >"$work/web.port" 2>"$work/web.log") &
started+=($!)
seen_in "$work/web.port" '^[0-9]+$' 30 || exit 1
web=$(head -1 "$work/web.port")

start_platform "$dev" WIN-MON-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-MON-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

(cd "$work/agent" && TLX_DEV_MONITORING_PERIOD_MS=3000 exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
started+=($!)
check "monitoring runs from the start" seen "<- heartbeat .*monitoring:running" 90
check "a cycle reports the system's figures" seen "<- metrics cpu=[0-9.]+% ram=[0-9.]+% disk=[0-9.]+%" 30

echo 'checks [{"type":"http","name":"web","url":"http://127.0.0.1:'"$web"'/health"},{"type":"tcp","name":"port","host":"127.0.0.1","port":'"$web"'},{"type":"ping","name":"lo","host":"127.0.0.1","timeout":2},{"type":"disk","name":"c","mountpoint":"C:","threshold":100},{"type":"process","name":"proc","processName":"telvarinox-agent.exe"}]' >&3
check "checks configured" seen '"status":"checks updated","count":"5"' 30

# A check whose run from the cycle is still out is skipped by run_checks: asked again then.
want_all='"name":"lo","type":"ping","status":"ok".*"name":"proc","type":"process"'
for _ in 1 2 3 4 5; do
  echo run_checks >&3
  seen_in "$work/platform.out" "<- result [^ ]+ .*$want_all" 20 >/dev/null && break
done
check "run_checks: HTTP ok" seen '<- result [^ ]+ .*"name":"web","type":"http","status":"ok","message":"HTTP 200 ' 60
check "run_checks: TCP ok" seen '"name":"port","type":"tcp","status":"ok","message":"connected to 127.0.0.1:'"$web"' ' 5
check "run_checks: ping of 127.0.0.1 with Windows ping ok" seen '"name":"lo","type":"ping","status":"ok","message":"Ping ok' 5
check "run_checks: disk C: read" seen '"name":"c","type":"disk","status":"(ok|warning|critical)","message":"[0-9.]+% used \(' 5
check "run_checks: process through tasklist (Wine: no rows)" seen '"name":"proc","type":"process","status":"critical","message":"process '"'"'telvarinox-agent.exe'"'"' not found"' 5

check "a cycle runs the configured checks" seen '^ +ok +web \[http\] HTTP 200 ' 60
echo metrics >&3
check "get_metrics: memory, C: and its drives" seen '<- result [^ ]+ .*"ramTotal":[1-9][0-9]*.*"diskTotal":[1-9][0-9]*.*"diskMounts":\[\{"mountpoint":"C:' 30
check "get_metrics: the checks of the last cycle" seen '<- result [^ ]+ .*"checks":\[[^]]*"name":"web","type":"http"' 5
check "nothing answers 'not available' for monitoring" bash -c "! grep -q 'monitoring.*not available on this system' '$work/platform.out'"

finish "$work/agent.out"
