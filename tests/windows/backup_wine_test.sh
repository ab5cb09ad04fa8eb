#!/usr/bin/env bash
# End to end under Wine: the Windows agent's backup module with a real restic.exe, against the
# development platform. First run, without restic on the search path: restic.exe is provisioned
# from a loopback download area (a ZIP of the test restic.exe, its digest checked), then the
# platform-described repositories (one on C:\, one on Z:\): test, scheduled run with progress,
# snapshot list, copy, restore to a folder and to the snapshot's own paths, a wrong password.
# Second run, restic.exe on the search path: the module's own repository (install, run, snapshots,
# restore, check, prune), the self-test and fs-browse. No password may reach the agent's output,
# its log or anything it sends.
#   backup_wine_test.sh AGENT_EXE DEVPLATFORM RESTIC_EXE
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2 restic=$3
TEST_NAME=backup_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; rm -rf "$work"' EXIT
[ -n "$restic" ] && [ -f "$restic" ] || skip "restic.exe missing (scripts/build-windows-restic.sh builds it)"
need_wine "$exe" "$dev"
command -v python3 >/dev/null || skip "python3 missing"
command -v winepath >/dev/null || skip "winepath missing"

PW_C=c-repo-Secret-4711 PW_Z=z-repo-Secret-0815 PW_OWN=own-repo-Secret-42
win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
jstr() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

# ask LABEL PATTERN TIMEOUT COMMAND: sends COMMAND and waits for a result after it matching PATTERN
ask() {
  local label=$1 pattern=$2 timeout=$3 cmd=$4 from
  from=$(($(wc -l <"$work/platform.out") + 1))
  echo "$cmd" >&3
  local i
  for ((i = 0; i < timeout * 5; i++)); do
    if tail -n "+$from" "$work/platform.out" | grep -E '^<- result ' | grep -qE "$pattern"; then
      echo "PASS $label"
      last=$(tail -n "+$from" "$work/platform.out" | grep -E '^<- result ' | grep -E "$pattern" | head -1)
      return 0
    fi
    sleep 0.2
  done
  echo "FAIL $label"
  echo "  (no result matching '$pattern'; since the command:)"
  tail -n "+$from" "$work/platform.out" | grep -E '^<- (result|log)' | tail -n 5 | cut -c1-1500 | sed 's/^/  | /'
  failures=$((failures + 1))
  last=
  return 1
}

# The source: a few files, one in a subfolder, and a name outside ASCII.
src=$work/src
mkdir -p "$src/sub" "$src/docs"
echo "alpha" >"$src/a.txt"
head -c 300000 /dev/urandom >"$src/sub/random.bin"
echo "umlaut" >"$src/docs/$(printf '\xc3\xa4rger').txt"
src_w=$(win "$src")

# A download area with the release archive: a ZIP (deflated) of the test restic.exe.
mkdir -p "$work/www/restic/restic/releases/download/v0.18.1"
zip_file=$work/www/restic/restic/releases/download/v0.18.1/restic_0.18.1_windows_amd64.zip
python3 - "$restic" "$zip_file" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("LICENSE.txt", "BSD-2-Clause\n")
    z.write(sys.argv[1], "restic_0.18.1_windows_amd64.exe")
EOF
zip_sha=$(sha256sum "$zip_file" | cut -d' ' -f1)
(cd "$work/www" && exec python3 -c '
import http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): print("GET", self.path, file=sys.stderr, flush=True)
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()' >"$work/web.port" 2>"$work/web.log") &
started+=($!)
seen_in "$work/web.port" '^[0-9]+$' 30 || exit 1
web=$(head -1 "$work/web.port")

start_platform "$dev" WIN-BACKUP-CODE || exit 1
agent_copy "$exe"
# Wine sets LOCALAPPDATA itself, to a folder of its prefix: an installation left there by an
# earlier run would spare the download.
appdata=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r')
[ -n "$appdata" ] && [ -d "$appdata" ] || skip "no LOCALAPPDATA in the Wine prefix"
rm -rf "$appdata/telvarinox-agent"
# So are the C: repository and restore folders of an earlier run in the same prefix.
c_drive=$(winepath -u 'C:\' 2>/dev/null | tr -d '\r')
[ -n "$c_drive" ] && rm -rf "$c_drive/tlx-wine-backup-nas" "$c_drive/telvarinox-restore-tmp"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-BACKUP-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0

start_agent() {  # start_agent OUTFILE [VAR=VALUE...]
  local out=$1
  shift
  (cd "$work/agent" && exec env RESTIC_CACHE_DIR="$(win "$work/restic-cache")" "$@" wine ./telvarinox-agent.exe \
    >"$out" 2>&1) &
  agent_pid=$!
  started+=($agent_pid)
}
stop_agent() {
  kill "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  # Reaped: its number may go to another process, which the exit trap must not hit.
  local kept=() pid
  for pid in "${started[@]}"; do [ "$pid" = "$agent_pid" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}

# --- first run: no restic.exe on the search path --------------------------------------------------
start_agent "$work/agent1.out" "AGENT_RESTIC_DOWNLOAD_URL=http://127.0.0.1:$web" "AGENT_RESTIC_TEST_SHA256=$zip_sha"
check "backup is a module of the running agent" seen "<- heartbeat .*backup:" 90

repo_c_dir='C:\tlx-wine-backup-nas'
repo_z_dir=$(win "$work/nas-z")
mkdir -p "$work/nas-z"
repo() {  # repo ID FOLDER PASSWORD
  printf '{"repoId":%s,"backendType":"local","backendConfig":{"path":%s},"password":%s}' "$1" "$(jstr "$2")" "$(jstr "$3")"
}
REPO_C=$(repo 1 "$repo_c_dir" "$PW_C")
REPO_Z=$(repo 2 "$repo_z_dir" "$PW_Z")

ask "test-repo initialises the empty C: repository (restic.exe provisioned first)" \
  '"success":true,"message":"Repo neu initialisiert"' 180 "exec backup backup.test-repo $REPO_C"
check "restic.exe fetched once from the download area" test "$(grep -c 'GET /restic/restic/releases/download/v0.18.1/restic_0.18.1_windows_amd64.zip' "$work/web.log")" = 1
installed="$appdata/telvarinox-agent/bin/restic.exe"
check "installed below LOCALAPPDATA\\telvarinox-agent\\bin, byte for byte" cmp -s "$installed" "$restic"
check "the installation is logged" seen "<- log info: backup: restic erfolgreich installiert" 10
c_unix=$(winepath -u "$repo_c_dir" 2>/dev/null | tr -d '\r')
check "the container's README beside the repository on C:" test -s "$c_unix/TELVARINOX-BACKUP-README.txt"
check "the repository in its subfolder" test -f "$c_unix/telvarinox-backup/config"
ask "test-repo of the Z: repository" '"success":true,"message":"Repo neu initialisiert"' 120 "exec backup backup.test-repo $REPO_Z"
ask "a second test finds the repository" '"success":true,"message":"Verbindung OK .{1,6} 0 Snapshots im Repo"' 120 "exec backup backup.test-repo $REPO_C"
ask "a wrong password fails the connection test" '"success":false,"message":"Verbindung fehlgeschlagen: exit status 1"' 120 \
  "exec backup backup.test-repo $(repo 1 "$repo_c_dir" wrong-password)"

ask "run-schedule backs up into the C: repository" '"runLogId":5,"scheduleId":9,"repoId":1,.*"success":true,"status":"completed","snapshotId":"[0-9a-f]{8}","filesNew":3' 180 \
  "exec backup backup.run-schedule {\"runLogId\":5,\"scheduleId\":9,\"paths\":[$(jstr "$src_w")],\"tags\":\"a, ,b\",\"retainDaily\":7,\"repo\":$REPO_C}"
snap=$(sed -E 's/.*"snapshotId":"([0-9a-f]{8})".*/\1/' <<<"$last")
check "the run's report lists its snapshot with tags" grep -qE "\"snapshotId\":\"$snap\",.*\"tags\":\"a,b\"" <<<"$last"
check "progress of run 5 reached the platform" grep -q "<~ progress run 5" "$work/platform.out"
ask "list-snapshots-for-repo" "\"repoId\":1,\"snapshots\":\\[\\{\"snapshotId\":\"$snap\".*\"paths\":\\[\"$(sed 's/\\/\\\\\\\\/g' <<<"$src_w")\"\\]" 120 \
  "exec backup backup.list-snapshots-for-repo $REPO_C"
ask "copy-snapshot from C: to Z:" '"sourceRepoId":1,"targetRepoId":2,.*"success":true,"status":"completed"' 180 \
  "exec backup backup.copy-snapshot {\"runLogId\":6,\"snapshotId\":\"$snap\",\"sourceRepo\":$REPO_C,\"targetRepo\":$REPO_Z}"
ask "the copy is in the Z: repository" '"repoId":2,"snapshots":\[\{"snapshotId":"[0-9a-f]{8}"' 120 "exec backup backup.list-snapshots-for-repo $REPO_Z"

out_w=$(win "$work/restored")
ask "restore-snapshot into a folder" '"runLogId":7,.*"success":true,"status":"completed"' 180 \
  "exec backup backup.restore-snapshot {\"runLogId\":7,\"snapshotId\":\"$snap\",\"target\":$(jstr "$out_w"),\"repo\":$REPO_C}"
check "the folder holds the snapshot below Z\\... (byte for byte)" diff -r "$src" "$work/restored/Z$src"

mv "$src" "$work/src.orig"
mkdir -p "$src/sub" && echo "changed" >"$src/a.txt"
ask "restore-snapshot to the snapshot's own paths" '"runLogId":8,.*"success":true,"status":"completed"' 180 \
  "exec backup backup.restore-snapshot {\"runLogId\":8,\"snapshotId\":\"$snap\",\"target\":\"\",\"repo\":$REPO_C}"
check "... says it went back to the original paths, per drive" \
  grep -qE '"output":"Ziel-Pfad: Original \(automatisch an die Snapshot-Pfade zurueckverschoben\).*Wiederhergestellt auf Z:\\\\: [0-9]+ Dateien' <<<"$last"
check "... and the files are back where they were" diff -r "$work/src.orig" "$src"
tmp_base=$(winepath -u 'C:\telvarinox-restore-tmp' 2>/dev/null | tr -d '\r')
check "... through a temporary folder on the system drive, removed afterwards" \
  bash -c "[ -d '$tmp_base' ] && [ -z \"\$(ls -A '$tmp_base')\" ]"
rm -rf "$work/src.orig"
stop_agent

# --- second run: restic.exe on the search path, the module's own repository ----------------------
mkdir -p "$work/bin" && cp "$restic" "$work/bin/restic.exe"
from=$(($(wc -l <"$work/platform.out") + 1))
start_agent "$work/agent2.out" WINEPATH="$(win "$work/bin")"
check "connected again" bash -c "for i in \$(seq 450); do tail -n +$from '$work/platform.out' | grep -q '<- heartbeat .*backup:' && exit 0; sleep 0.2; done; exit 1"
own_w=$(win "$work/own-repo")
echo "install backup {\"repoPath\":$(jstr "$own_w"),\"password\":\"$PW_OWN\",\"paths\":[$(jstr "$src_w")]}" >&3
check "install initialises the own repository" bash -c "for i in \$(seq 150); do [ -f '$work/own-repo/config' ] && exit 0; sleep 0.4; done; exit 1"
ask "backup.run" '"type":"backup","status":"completed"' 180 'exec backup backup.run {"runLogId":11}'
ask "backup.snapshots" "\"paths\":\\[\"$(sed 's/\\/\\\\\\\\/g' <<<"$src_w")\"\\]" 60 'exec backup backup.snapshots'
ask "backup.restore into the repository's restore folder" '"status":"restored","target":".*own-repo\\\\restore","snapshot":"latest"' 120 'exec backup backup.restore'
check "... byte for byte" diff -r "$src" "$work/own-repo/restore/Z$src"
ask "backup.check" '"status":"ok"' 120 'exec backup backup.check'
ask "backup.prune" '"status":"pruned"' 120 'exec backup backup.prune'
ask "backup.self-test" '"resticFound":true,"repoCheck":"OK","testFileCreated":true,"backupTest":"OK","restoreTest":"OK .{1,6} content verified","passed":true' 180 'exec backup backup.self-test'
ask "fs-browse lists the drives" '"path":"","parent":"","entries":\[\{"name":"C:","path":"C:\\\\","isDir":true\}.*\{"name":"Z:","path":"Z:\\\\","isDir":true\}\],"os":"windows"' 30 'exec backup backup.fs-browse'
ask "fs-browse of C:\\ has no parent" '"path":"C:\\\\","parent":"","entries":\[' 30 'exec backup backup.fs-browse {"path":"C:\\"}'
ask "fs-browse of a folder: its parent, folders first" "\"path\":$(jstr "$src_w" | sed 's/\\/\\\\/g'),\"parent\":\"[^\"]+\",\"entries\":\\[\\{\"name\":\"docs\".*\\{\"name\":\"a.txt\"" 30 \
  "exec backup backup.fs-browse {\"path\":$(jstr "$src_w")}"
ask "a file is no folder" 'not a directory: ' 30 "exec backup backup.fs-browse {\"path\":$(jstr "$src_w\\a.txt")}"
ask "schedule-info" '"schedule":"","lastRun":"0001-01-01T00:00:00Z"' 30 'exec backup backup.schedule-info'
ask "set-schedule" '"status":"applied","schedule":"6h"' 30 'exec backup backup.set-schedule {"schedule":"6h"}'
check "running with the schedule" seen "<- heartbeat .*backup:running" 60
stop_agent

check "nothing answered 'not available' for backup" bash -c "! grep -q 'backup.*not available on this system' '$work/platform.out'"
for pw in "$PW_C" "$PW_Z" "$PW_OWN"; do
  check "password ${pw%%-*} nowhere in what the agent printed, logged or sent" bash -c \
    "! grep -aq -- '$pw' '$work/agent1.out' '$work/agent2.out' '$work/agent/telvarinox-agent.log' 2>/dev/null && ! grep -E '^<[-~=]' '$work/platform.out' | grep -q -- '$pw'"
done
finish "$work/agent2.out"
