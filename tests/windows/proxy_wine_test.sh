#!/usr/bin/env bash
# End to end under Wine: with no proxy in the environment, the Windows agent registers and keeps
# its link through the WinHTTP default proxy (a real tinyproxy on loopback), as a Windows server
# set up with `netsh winhttp set proxy` would. In a Wine prefix of its own: the setting is
# machine-wide and would take the other tests' connections along.
#   proxy_wine_test.sh AGENT_EXE WINHTTP_PROXY_EXE DEVPLATFORM
set -uo pipefail
exe=$1 tool=$2 dev=$3

TEST_NAME=proxy_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
need_wine "$exe" "$tool" "$dev"
command -v tinyproxy >/dev/null || skip "tinyproxy missing (scripts/install-deps.sh)"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

export WINEPREFIX=$work/wine
mkdir -p "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w

pport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# No ConnectPort line: CONNECT to any port, as the link to a platform on a high port needs.
cat >"$work/tinyproxy.conf" <<CONF
Port $pport
Listen 127.0.0.1
Timeout 120
LogFile "$work/tinyproxy.log"
LogLevel Info
PidFile "$work/tinyproxy.pid"
MaxClients 20
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
started+=($!)

start_platform "$dev" WIN-PROXY-CODE || exit 1
out=$(wine "$tool" "127.0.0.1:$pport" "*.intranet.example" 127.0.0.1 "$port" 2>&1 | tr -d '\r')
check "the agent's policy reads the WinHTTP setting" test "$out" = "proxy for 127.0.0.1:$port: http://127.0.0.1:$pport"
[ "$out" = "proxy for 127.0.0.1:$port: http://127.0.0.1:$pport" ] || echo "  | $out"

agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-PROXY-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0
check "the registration went through the proxy" \
  seen_in "$work/tinyproxy.log" "Request .*: POST http://127.0.0.1:$port/" 10

(cd "$work/agent" && exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
started+=($!)
check "connected" seen "<- heartbeat " 90
check "the link is tunnelled through the proxy" seen_in "$work/tinyproxy.log" "CONNECT 127.0.0.1:$port" 10

finish "$work/agent.out"
