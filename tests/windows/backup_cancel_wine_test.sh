#!/usr/bin/env bash
# Under Wine, with a real restic.exe through telvarinox-agent.exe and the development platform: a
# backup cancelled while restic works leaves no lock in its repository. restic is asked to end
# with Ctrl+C on its console, removes its lock and exits; only one that does not is killed.
# - The module's own repository: a scheduled run, cancelled by a new schedule, is a failed job
#   with the cancellation as its error; the next backup runs.
# - A repository the platform describes: the agent is stopped (Ctrl+C on its console) during a
#   scheduled run; it exits 0, restic.exe ends with it, and after a restart the next run works.
# The source is one large sparse file, so that restic is still reading when the cancel comes.
#   backup_cancel_wine_test.sh AGENT_EXE DEVPLATFORM RESTIC_EXE
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2 restic=$3
TEST_NAME=backup_cancel_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; rm -rf "$work"' EXIT
[ -n "$restic" ] && [ -f "$restic" ] || skip "restic.exe missing (scripts/build-windows-restic.sh builds it)"
need_wine "$exe" "$dev"
command -v python3 >/dev/null || skip "python3 missing"
command -v winepath >/dev/null || skip "winepath missing"

PW_OWN=own-cancel-Secret-31 PW_NAS=nas-cancel-Secret-77
win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
jstr() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

# ask LABEL PATTERN TIMEOUT COMMAND: sends COMMAND and waits for a result after it matching PATTERN
ask() {
  local label=$1 pattern=$2 timeout=$3 cmd=$4 from i
  from=$(($(wc -l <"$work/platform.out") + 1))
  echo "$cmd" >&3
  for ((i = 0; i < timeout * 5; i++)); do
    last=$(tail -n "+$from" "$work/platform.out" | grep -E '^<- result ' | grep -E "$pattern" | head -1)
    if [ -n "$last" ]; then
      echo "PASS $label"
      return 0
    fi
    sleep 0.2
  done
  echo "FAIL $label"
  echo "  (no result matching '$pattern'; since the command:)"
  tail -n "+$from" "$work/platform.out" | grep -E '^<- (result|log)' | tail -n 5 | cut -c1-1500 | sed 's/^/  | /'
  failures=$((failures + 1))
  return 1
}

# Lock files of a repository folder (restic keeps one per running command in locks/).
locks_in() { find "$1/locks" -type f 2>/dev/null | wc -l; }
# waits up to $2 seconds until repository folder $1 holds a lock
lock_appears() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(locks_in "$1")" -gt 0 ] && return 0
    sleep 0.1
  done
  return 1
}
# restic.exe's own view: "list locks" of repository $1 (Windows path) with password $2 prints nothing
no_locks_listed() {
  local out
  out=$(RESTIC_REPOSITORY=$1 RESTIC_PASSWORD=$2 RESTIC_CACHE_DIR="$(win "$work/restic-cache")" \
    wine "$work/bin/restic.exe" list locks --no-lock 2>&1 | tr -d '\r')
  local rc=$?
  [ $rc = 0 ] && [ -z "$out" ] || { echo "  (list locks: exit $rc: $out)"; return 1; }
}
# no restic.exe of this test runs: none whose command line names the test's folder
no_restic_running() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qi "restic.exe.*$(basename "$work")" && return 1
  done
  return 0
}
# job_is STATUS ERROR [OUTPUT]: the only job in the backup.jobs result in $last has that status and
# error, and its output holds OUTPUT
job_is() {
  python3 -c '
import json, sys
jobs = json.loads(sys.argv[1].split(" ", 3)[3])["result"]
job = list(jobs.values())[0] if len(jobs) == 1 else {}
ok = job.get("status") == sys.argv[2] and job.get("error") == sys.argv[3] and sys.argv[4] in job.get("output", "")
print("  (jobs: %s)" % json.dumps(jobs)[:1500]) if not ok else None
sys.exit(0 if ok else 1)' "$last" "$1" "$2" "${3:-}"
}
# the result in $last holds a snapshot list of exactly N snapshots
snapshots_listed() {
  python3 -c 'import json,sys; r=json.loads(sys.argv[1].split(" ",3)[3]); sys.exit(len(r["result"]["snapshots"]["snapshots"]) != int(sys.argv[2]))' "$last" "$1"
}

# The large source: 64 GiB of holes, read by restic at the speed of its chunker. The small one for
# the runs that must complete.
big=$work/big small=$work/small
mkdir -p "$big" "$small" "$work/bin"
truncate -s 64G "$big/disk.img"
echo "alpha" >"$small/a.txt"
cp "$restic" "$work/bin/restic.exe"

start_platform "$dev" WIN-CANCEL-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-CANCEL-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

start_agent() {  # start_agent OUTFILE
  (cd "$work/agent" && exec env RESTIC_CACHE_DIR="$(win "$work/restic-cache")" WINEPATH="$(win "$work/bin")" \
    wine ./telvarinox-agent.exe >"$1" 2>&1) &
  agent_pid=$!
  started+=($agent_pid)
}
forget_agent() {  # reaped: its number may go to another process, which the exit trap must not hit
  local kept=() pid
  for pid in "${started[@]}"; do [ "$pid" = "$agent_pid" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}
connected_after() {  # connected_after LINE: a heartbeat with the backup module after that line
  local i
  for ((i = 0; i < 450; i++)); do
    tail -n "+$1" "$work/platform.out" | grep -q '<- heartbeat .*backup:' && return 0
    sleep 0.2
  done
  return 1
}

# --- the own repository: a scheduled run, cancelled by a new schedule ---------------------------
start_agent "$work/agent1.out"
check "connected" connected_after 1
own=$work/own-repo
echo "install backup {\"repoPath\":$(jstr "$(win "$own")"),\"password\":\"$PW_OWN\",\"paths\":[$(jstr "$(win "$big")")]}" >&3
check "install initialises the own repository" bash -c "for i in \$(seq 150); do [ -f '$own/config' ] && exit 0; sleep 0.4; done; exit 1"
ask "a schedule of one minute" '"status":"applied","schedule":"1m"' 30 'exec backup backup.set-schedule {"schedule":"1m"}'
check "the scheduled run takes the repository's lock" lock_appears "$own" 120
sleep 2  # restic is reading the large file by now
check "... and is still running" test "$(locks_in "$own")" -gt 0
ask "a new schedule, which ends the running one" '"status":"applied","schedule":"6h"' 30 \
  'exec backup backup.set-schedule {"schedule":"6h"}'
ask "backup.jobs" '^<- result [^ ]+ \{"success":true' 30 'exec backup backup.jobs'
check "the scheduled run is a failed job with the cancellation as its error" job_is failed 'run restic.exe: context canceled'
check "... restic was asked to end, not killed" job_is failed 'run restic.exe: context canceled' 'signal interrupt received, cleaning up'

check "no lock file left in the own repository" test "$(locks_in "$own")" = 0
check "restic.exe lists no lock in it" no_locks_listed "$(win "$own")" "$PW_OWN"
check "restic.exe ended" no_restic_running
echo "configure backup {\"paths\":[$(jstr "$(win "$small")")]}" >&3
ask "the next backup runs" '"type":"backup","status":"completed"' 180 'exec backup backup.run'

# --- a platform repository: the agent stopped during a run ----------------------------------------
nas=$work/nas
mkdir -p "$nas"
REPO=$(printf '{"repoId":3,"backendType":"local","backendConfig":{"path":%s},"password":%s}' "$(jstr "$(win "$nas")")" "$(jstr "$PW_NAS")")
echo "exec backup backup.run-schedule {\"runLogId\":31,\"scheduleId\":4,\"paths\":[$(jstr "$(win "$big")")],\"repo\":$REPO}" >&3
check "the run's backup takes the repository's lock" lock_appears "$nas/telvarinox-backup" 180
check "progress of run 31 reaches the platform" seen '<~ progress run 31' 60
kill -INT "$agent_pid"
t0=$(date +%s)
wait "$agent_pid"
rc=$?
forget_agent
check "the agent, stopped with Ctrl+C, exits 0 (exit $rc)" test "$rc" = 0
check "... within 30 s" test $(($(date +%s) - t0)) -le 30
check "... and says so" grep -q 'agent stopped' "$work/agent/telvarinox-agent.log"
check "restic.exe ended with it" no_restic_running
check "no lock file left in the platform's repository" test "$(locks_in "$nas/telvarinox-backup")" = 0
check "restic.exe lists no lock in it" no_locks_listed "$(win "$nas")\\telvarinox-backup" "$PW_NAS"

from=$(($(wc -l <"$work/platform.out") + 1))
start_agent "$work/agent2.out"
check "connected again" connected_after "$from"
ask "the next run into that repository completes" '"runLogId":32,.*"success":true,"status":"completed"' 180 \
  "exec backup backup.run-schedule {\"runLogId\":32,\"scheduleId\":4,\"paths\":[$(jstr "$(win "$small")")],\"repo\":$REPO}"
check "... its snapshot the only one: the cancelled run left none" snapshots_listed 1
kill -INT "$agent_pid"
wait "$agent_pid"
forget_agent

for pw in "$PW_OWN" "$PW_NAS"; do
  check "password ${pw%%-*} nowhere in what the agent printed, logged or sent" bash -c \
    "! grep -aq -- '$pw' '$work/agent1.out' '$work/agent2.out' '$work/agent/telvarinox-agent.log' 2>/dev/null && ! grep -E '^<[-~=]' '$work/platform.out' | grep -q -- '$pw'"
done
finish "$work/agent2.out"
