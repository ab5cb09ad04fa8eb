#!/usr/bin/env bash
# End to end under Wine: the Windows agent's monitoring module against the development platform.
# It runs from the start (heartbeat "running"), collects the system's figures, and runs an HTTP
# check against a loopback server, a TCP check, a ping of 127.0.0.1 with Windows' ping, a disk
# check on C:, a process check (Wine's tasklist lists nothing, so that one is "critical"), and
# SNMP v2c and v3 checks against a real snmpd. Devices (SNMP v3, a DSM stand-in) report from the
# collection cycle; websites with a keyword over HTTP and over HTTPS (a test CA in the prefix's
# machine root store) from the website loop; reports made while the link is down arrive after it.
#   monitoring_wine_test.sh AGENT_EXE DEVPLATFORM TRUST_TEST_CA_EXE LINUX_STANDINS
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2 trust=$3 standins=$4
TEST_NAME=monitoring_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
snmpd_peer=$(dirname "$0")/../support/snmpd_peer.sh
ca_trusted=
cleanup() {
  stop_started
  if [ -n "$ca_trusted" ]; then wine "$trust" remove "Z:$work/test-ca.pem" >/dev/null 2>&1; fi
  if [ -n "${snmpd_pid:-}" ]; then sh "$snmpd_peer" stop "$snmpd_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
need_wine "$exe" "$dev" "$trust" "$standins"
command -v python3 >/dev/null || skip "python3 missing"
command -v snmpd >/dev/null || [ -x /usr/sbin/snmpd ] || skip "snmpd missing (scripts/install-deps.sh)"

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

# The real snmpd, the DSM stand-in and the two websites.
mkdir -p "$work/snmpd"
for _ in 1 2 3 4 5; do
  snmp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  snmpd_pid=$(sh "$snmpd_peer" start "$work/snmpd" "$snmp") && break
  snmpd_pid=
done
[ -n "$snmpd_pid" ] || { echo "FAIL snmpd did not start"; tail -n 5 "$work/snmpd/snmpd.log"; exit 1; }
"$standins" "$work" >"$work/standins.out" 2>&1 &
started+=($!)
seen_in "$work/standins.out" '^tls [0-9]+$' 30 || exit 1
dsm=$(awk '$1 == "dsm" {print $2}' "$work/standins.out")
site=$(awk '$1 == "web" {print $2}' "$work/standins.out")
tls=$(awk '$1 == "tls" {print $2}' "$work/standins.out")
wine "$trust" add "Z:$work/test-ca.pem" >"$work/trust.out" 2>&1
check "the test CA is in the machine root store" test "$?" = 0 && ca_trusted=1

start_platform "$dev" WIN-MON-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-MON-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

(cd "$work/agent" && TLX_DEV_MONITORING_PERIOD_MS=1000 TLX_DEV_DSM_REPORT_DELAY_MS=0 TLX_DEV_DSM_REPORT_PERIOD_MS=2000 exec wine ./telvarinox-agent.exe \
  >"$work/agent.out" 2>&1) &
started+=($!)
check "monitoring runs from the start" seen "<- heartbeat .*monitoring:running" 90
check "a cycle reports the system's figures" seen "<- metrics cpu=[0-9.]+% ram=[0-9.]+% disk=[0-9.]+%" 30

# Websites first: the website loop picks them up at its next round, up to 30 s later.
echo 'websites [{"websiteId":1,"name":"kw","url":"http://127.0.0.1:'"$site"'/status","keywordMatch":"Alles in Ordnung","intervalSec":30},{"websiteId":2,"name":"kw-missing","url":"http://127.0.0.1:'"$site"'/status","keywordMatch":"Wartungsarbeiten"},{"websiteId":3,"name":"tls","url":"https://127.0.0.1:'"$tls"'/status","keywordMatch":"Alles in Ordnung"},{"websiteId":4,"name":"self-signed","url":"https://127.0.0.1:'"$dsm"'/"}]' >&3
check "websites configured" seen '"status":"websites updated","count":"4"' 30

v2c='"host":"127.0.0.1","port":'"$snmp"',"timeout":2,"snmpVersion":"v2c","community":"public"'
v3='"host":"127.0.0.1","port":'"$snmp"',"timeout":2,"snmpVersion":"v3","snmpV3User":"testuser","snmpV3PrivPass":"testPrivPass123"'
echo 'checks [{"type":"http","name":"web","url":"http://127.0.0.1:'"$web"'/health"},{"type":"tcp","name":"port","host":"127.0.0.1","port":'"$web"'},{"type":"ping","name":"lo","host":"127.0.0.1","timeout":2},{"type":"disk","name":"c","mountpoint":"C:","threshold":100},{"type":"process","name":"proc","processName":"telvarinox-agent.exe"},{"type":"snmp","name":"sw2c",'"$v2c"'},{"type":"snmp","name":"nas3",'"$v3"',"snmpV3AuthPass":"testAuthPass123"},{"type":"snmp","name":"bad3",'"$v3"',"snmpV3AuthPass":"wrongAuthPass1"}]' >&3
check "checks configured" seen '"status":"checks updated","count":"8"' 30

# A check whose run from the cycle is still out is skipped by run_checks: asked again then.
want_all='"name":"lo","type":"ping","status":"ok".*"name":"proc","type":"process".*"name":"bad3","type":"snmp"'
for _ in 1 2 3 4 5; do
  echo run_checks >&3
  seen_in "$work/platform.out" "<- result [^ ]+ .*$want_all" 20 >/dev/null && break
done
check "run_checks: HTTP ok" seen '<- result [^ ]+ .*"name":"web","type":"http","status":"ok","message":"HTTP 200 ' 60
check "run_checks: TCP ok" seen '"name":"port","type":"tcp","status":"ok","message":"connected to 127.0.0.1:'"$web"' ' 5
check "run_checks: ping of 127.0.0.1 with Windows ping ok" seen '"name":"lo","type":"ping","status":"ok","message":"Ping ok' 5
check "run_checks: disk C: read" seen '"name":"c","type":"disk","status":"(ok|warning|critical)","message":"[0-9.]+% used \(' 5
check "run_checks: process through tasklist (Wine: no rows)" seen '"name":"proc","type":"process","status":"critical","message":"process '"'"'telvarinox-agent.exe'"'"' not found"' 5
check "run_checks: SNMP v2c ok" seen '"name":"sw2c","type":"snmp","status":"ok","message":"SNMP ok \(test-snmpd, ' 5
check "run_checks: SNMP v3 authPriv ok" seen '"name":"nas3","type":"snmp","status":"ok","message":"SNMP ok \(test-snmpd, ' 5
check "run_checks: SNMP v3 with a wrong passphrase" seen '"name":"bad3","type":"snmp","status":"critical","message":"E-AP-21011: snmp get: Authentication failure' 5

check "a cycle runs the configured checks" seen '^ +ok +web \[http\] HTTP 200 ' 60
echo metrics >&3
check "get_metrics: memory, C: and its drives" seen '<- result [^ ]+ .*"ramTotal":[1-9][0-9]*.*"diskTotal":[1-9][0-9]*.*"diskMounts":\[\{"mountpoint":"C:' 30
check "get_metrics: the checks of the last cycle" seen '<- result [^ ]+ .*"checks":\[[^]]*"name":"web","type":"http"' 5

# Devices: SNMP v3 and the DSM stand-in over HTTPS, reported by the cycle with their metrics.
echo 'exec monitoring configure_devices [{"deviceId":101,"name":"router","ipAddress":"127.0.0.1","port":'"$snmp"',"pollingMethod":"snmp","snmpVersion":"v3","snmpV3User":"testuser","snmpV3AuthPass":"testAuthPass123","snmpV3PrivPass":"testPrivPass123","intervalSec":60},{"deviceId":103,"name":"nas","ipAddress":"127.0.0.1","port":'"$dsm"',"pollingMethod":"dsm_api","dsmUsername":"admin","dsmPassword":"Nas-Secret&Pass 1","dsmUseHttps":true,"intervalSec":60}]' >&3
check "devices configured" seen '"status":"devices updated","count":"2"' 30
check "device SNMP v3: its metrics" seen '^ +device 101 ok SNMP ok \(test-snmpd, [0-9]+ms\) latency_ms=[0-9.]+ms uptime_seconds=[0-9.]+s cpu_percent=37%' 30
check "device DSM: version and metrics" seen '^ +device 103 ok Synology DSM DSM 7.2.1-69057 \([0-9]+ms\) response_ms=' 30
echo 'exec monitoring get_dsm_info {"type":"synology_dsm","host":"127.0.0.1","port":'"$dsm"',"dsmUsername":"admin","dsmPassword":"Nas-Secret&Pass 1","dsmUseHttps":true}' >&3
check "get_dsm_info" seen '<- result [^ ]+ .*"version":"DSM 7.2.1-69057"' 30
check "the DSM report" seen '<- dsm_info_report .*"deviceId":103,"version":"DSM 7.2.1-69057","updateAvailable":false' 30

check "website: keyword found" seen '^ +site 1 ok HTTP 200 ' 45
check "website: keyword missing" seen "^ +site 2 warning HTTP 200 .* -- Keyword 'Wartungsarbeiten' nicht im Response-Body gefunden \(HTTP 200\)" 5
check "website: TLS with a certificate of the trusted test CA" seen '^ +site 3 ok HTTP 200 ' 5
check "website: a self-signed certificate is not trusted" seen '^ +site 4 warning HTTP 404 .* -- E-AP-21108: TLS-Zertifikat stammt von einer nicht vertrauenswürdigen Stelle' 5

# The outbox: reports of the cycles while the link is down are held and arrive after it. Four
# drops in a row, each as soon as the link is back: every reconnection waits at least as long as
# the one before (1, 1, 2, 4 s).
log=$work/agent/telvarinox-agent.log
drops=4
base_collected=$(grep -c 'monitoring: collected' "$log")
base_received=$(grep -c '^<- metrics ' "$work/platform.out")
base_lines=$(wc -l <"$log")
for ((n = 0; n < drops; n++)); do
  connected=$(grep -c 'websocket connected' "$log")
  echo drop >&3
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -c 'websocket connected' "$log")" -gt "$connected" ] && break
    sleep 0.1
  done
done
check "the link is back after the drops" test "$(grep -c 'websocket connected' "$log")" -gt "$connected"
sleep 3
# Held while down: the outbox's largest length in each outage, added up.
held=$(tail -n +"$((base_lines + 1))" "$log" | awk '
  /wartend=/ { if (match($0, /wartend=[0-9]+/)) { n = substr($0, RSTART + 8, RLENGTH - 8) + 0; if (n > max) max = n } }
  /websocket connected/ { sum += max; max = 0 }
  END { print sum + max }')
collected=$(($(grep -c 'monitoring: collected' "$log") - base_collected))
received=$(($(grep -c '^<- metrics ' "$work/platform.out") - base_received))
echo "  (during the drops: cycles $collected, metrics received $received, held while down $held)"
check "reports were held while the link was down" test "$held" -ge 7
# A cycle may be on its way at either end of the count, and each drop may take the report that
# had just gone into the connection as it closed (the link has no acknowledgements).
check "the held reports arrived" test "$received" -ge $((collected - drops - 2))

check "nothing answers 'not available' for monitoring" bash -c "! grep -q 'monitoring.*not available on this system' '$work/platform.out'"
check "the SNMP library's folder is the agent's own" test -d "$work/agent/snmp"
check "no SNMP or DSM secret in the agent's log" bash -c "! grep -qE 'testAuthPass123|testPrivPass123|Nas-Secret|SIDx9Q7' '$log' '$work/agent.out'"

finish "$work/agent.out"
