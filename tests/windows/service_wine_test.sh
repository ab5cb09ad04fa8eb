#!/usr/bin/env bash
# The Windows service end to end under Wine, against the development platform (the Linux build):
# --install makes the service as it must be, the service manager starts it and it connects, a
# stop through the service manager is refused, --freigabe with the exit password opens the window
# and the stop then goes through, and --uninstall with the password removes the service.
#   service_wine_test.sh AGENT_EXE DEVPLATFORM
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that); the service it makes there is removed again.
set -uo pipefail
exe=$1 dev=$2
name=telvarinox-agent

TEST_NAME=service_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
need_wine "$exe" "$dev"

password="Win-Exit-$RANDOM$RANDOM"
svc_key="HKLM\\System\\CurrentControlSet\\Services\\$name"
# Wine's own tools take no input and must not hold our output open.
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
# the service's process, told apart from other agents by its folder
service_pid() { pgrep -f "$(basename "$work")\\\\agent\\\\telvarinox-agent.exe\$" | head -1; }
cleanup() {
  # Whatever happened, no service stays behind in the prefix.
  if w reg query "$svc_key" >/dev/null 2>&1 && [ -f "$work/agent/telvarinox-agent.exe" ]; then
    (cd "$work/agent" && TLX_EXIT_PASSWORD=$password wine ./telvarinox-agent.exe --freigabe </dev/null >/dev/null 2>&1)
    w sc stop "$name" >/dev/null
    (cd "$work/agent" && TLX_EXIT_PASSWORD=$password wine ./telvarinox-agent.exe --uninstall </dev/null >/dev/null 2>&1)
  fi
  local pid
  pid=$(service_pid)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

# waits up to $1 seconds for the service's process to be gone
ended() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    [ -z "$(service_pid)" ] && return 0
    sleep 0.2
  done
  return 1
}
registry_has() { w reg query "$svc_key" | grep -qE "$1"; }

if w reg query "$svc_key" >/dev/null 2>&1; then
  echo "service_wine_test: a service $name already exists in $WINEPREFIX; not touching it"
  exit 1
fi

start_platform "$dev" WIN-SVC-CODE --exit-password "$password" || exit 1
agent_copy "$exe" AGENT_MODULES_ENABLED=stub
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-SVC-CODE </dev/null >"$work/register.out" 2>&1)
check "--register exits 0" test $? = 0

# 1. the definition
(cd "$work/agent" && wine ./telvarinox-agent.exe --install </dev/null >"$work/install.out" 2>&1)
check "--install exits 0" test $? = 0
check "installed: quoted path of the executable" registry_has 'ImagePath +REG_SZ +"Z:.*\\telvarinox-agent.exe"$'
check "installed: starts with the system" registry_has 'Start +REG_DWORD +0x2$'
check "installed: runs as local system" registry_has 'ObjectName +REG_SZ +LocalSystem$'
check "installed: display name" registry_has 'DisplayName +REG_SZ +telvarinox Agent$'

# 2. started by the service manager, it connects and answers
w sc start "$name" >/dev/null
check "service started: heartbeat reaches the platform" seen "<- heartbeat uptime=.*stub:" 90
check "the service's process runs" test -n "$(service_pid)"
check "no module failed to start (one this system cannot run is left alone)" \
  bash -c "! grep -E 'failed to (auto-)?start' '$work/agent/telvarinox-agent.log'"

# 3. a stop outside the release window is refused, and the agent goes on
out=$(w sc stop "$name")
check "stop outside the window refused by the service manager (got: ${out:-nothing})" test -n "$(service_pid)"
echo ping >&3
check "after the refused stop the agent still answers" seen '<- result [^ ]+ .*"pong":"ok"' 30
out=$(cd "$work/agent" && wine ./telvarinox-agent.exe --freigabe --password wrong-password </dev/null 2>&1 | tr -d '\r')
check "--freigabe with a wrong password refused" bash -c "grep -q Abgelehnt <<<'$out'"
check "the wrong password did not end the agent" test -n "$(service_pid)"

# 4. with the exit password the window opens, and the stop goes through
out=$(cd "$work/agent" && TLX_EXIT_PASSWORD=$password wine ./telvarinox-agent.exe --freigabe </dev/null 2>&1 | tr -d '\r')
check "--freigabe with the exit password accepted (got: ${out:-nothing})" test -z "$(grep Abgelehnt <<<"$out")"
w sc stop "$name" >/dev/null
check "the stop inside the window ends the service" ended 30
check "the run ended cleanly (run marker)" grep -q '"sauber": true' "$work/agent/laufmarke.json"

# 5. removal needs the password
out=$(cd "$work/agent" && wine ./telvarinox-agent.exe --uninstall --password wrong-password </dev/null 2>&1 | tr -d '\r')
check "--uninstall with a wrong password refused" registry_has 'ImagePath'
(cd "$work/agent" && TLX_EXIT_PASSWORD=$password wine ./telvarinox-agent.exe --uninstall </dev/null >"$work/uninstall.out" 2>&1)
check "--uninstall with the password exits 0" test $? = 0
check "--uninstall removed the service" bash -c "! wine reg query '$svc_key' </dev/null >/dev/null 2>&1"
check "no password in the agent's output or log" bash -c "! grep -qF -- '$password' '$work/register.out' '$work/install.out' '$work/uninstall.out' '$work/agent/telvarinox-agent.log'"

finish "$work/agent/telvarinox-agent.log"
