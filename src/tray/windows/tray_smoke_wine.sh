#!/usr/bin/env bash
# The Windows tray under Wine on a virtual display: it comes up with its icon, refuses arguments,
# and ends cleanly when asked (taskkill without /F, as at the end of a session); the agent's
# --tray runs it and ends with it, and says so when the tray file is missing.
#   tray_smoke_wine.sh TRAY_EXE AGENT_EXE
# Exit 77 (skipped) where wine or xvfb-run is missing. Runs in the Wine prefix of the caller
# (scripts/test-windows.sh sets one up).
set -uo pipefail
tray=$1 agent=$2
skip() {
  echo "tray_smoke_wine: SKIPPED: $*"
  exit 77
}
for p in wine xvfb-run; do
  command -v "$p" >/dev/null 2>&1 || skip "$p missing (scripts/install-deps.sh installs it)"
done
[ -f "$tray" ] || skip "$tray missing (the windows preset builds it)"
[ -f "$agent" ] || skip "$agent missing (the windows preset builds it)"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mit" "$work/ohne"
cp "$tray" "$work/mit/telvarinox-agent-tray.exe"
# The agent is large with its debug information: linked where the file system allows.
for d in mit ohne; do ln "$agent" "$work/$d/telvarinox-agent.exe" 2>/dev/null || cp "$agent" "$work/$d/telvarinox-agent.exe"; done
printf '{\n  "agentId": "smoke-agent-0123456789",\n  "serverUrl": "https://platform.example/api"\n}' > "$work/mit/tray-info.json"

cat > "$work/inner.sh" <<'INNER'
#!/usr/bin/env bash
set -uo pipefail
w=$1
failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "PASS $name (${SECONDS}s)"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
# waits for the tray to say it is ready (a cold Wine prefix takes its time); false if it ended
bereit() {  # bereit ERRFILE PID
  local i
  for ((i = 0; i < 900; i++)); do
    grep -q '^tray: bereit' "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
ende() {  # ende PID: waits up to 60 s for its end; its exit code, 124 when it did not end
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.2
  done
  kill -KILL "$1" 2>/dev/null
  return 124
}
cd "$w/mit"

wine ./telvarinox-agent-tray.exe --irgendwas 2> "$w/args.err"
check "arguments refused with exit 2" test $? -eq 2
check "arguments refused with the usage line" grep -q '^usage: telvarinox-agent-tray.exe' "$w/args.err"

wine ./telvarinox-agent-tray.exe 2> "$w/tray.err" &
pid=$!
check "comes up" bereit "$w/tray.err" $pid
check "its icon is in the notification area" bash -c "! grep -q 'kein Infobereich' '$w/tray.err'"
sleep 1
check "keeps running" kill -0 $pid
wine taskkill /im telvarinox-agent-tray.exe > "$w/taskkill.out" 2>&1
ende $pid
check "ends with exit 0 when asked" test $? -eq 0
check "ends cleanly" grep -q '^tray: beendet' "$w/tray.err"
cat "$w/tray.err"

# The agent's --tray: the tray runs as its child, and the agent ends with it.
wine ./telvarinox-agent.exe --tray 2> "$w/agent.err" &
apid=$!
check "--tray starts the tray" bereit "$w/agent.err" $apid
wine taskkill /im telvarinox-agent-tray.exe > "$w/taskkill.out" 2>&1
ende $apid
check "--tray ends with the tray's exit code 0" test $? -eq 0

cd "$w/ohne"
wine ./telvarinox-agent.exe --tray 2> "$w/ohne.err"
check "--tray without the tray file fails" test $? -eq 1
check "--tray without the tray file says so" grep -q 'telvarinox-agent-tray.exe fehlt neben dem Programm' "$w/ohne.err"
[ $failures -eq 0 ] && echo OK
exit $((failures > 0))
INNER
chmod +x "$work/inner.sh"
xvfb-run -a "$work/inner.sh" "$work"
