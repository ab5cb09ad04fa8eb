#!/usr/bin/env bash
# End to end under Wine: the Windows agent's storage, CI runner and Gitea modules against the
# development platform. Wine has neither sh nor PowerShell: the tests' own stand-in stands on the
# search path as sh.exe and powershell.exe (it hands the command text to cmd.exe). Gitea is a
# gitea.exe of the tests' own, served by a loopback mirror with its published digest.
#   side_modules_wine_test.sh AGENT_EXE DEVPLATFORM SHELL_STANDIN_EXE GITEA_STANDIN_EXE
# Exit 77 (skipped) when wine or one of the programs is missing. Wants WINEPREFIX set up
# (scripts/test-windows.sh does that).
set -uo pipefail
exe=$1 dev=$2 shell_standin=$3 gitea_standin=$4
TEST_NAME=side_modules_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
trap 'stop_started; rm -rf "$work"' EXIT
need_wine "$exe" "$dev" "$shell_standin" "$gitea_standin"
command -v python3 >/dev/null || skip "python3 missing"
command -v curl >/dev/null || skip "curl missing"

win() { winepath -w "$1" 2>/dev/null; }
# A JSON text of a Windows path (its backslashes doubled).
jpath() { win "$1" | sed 's/\\/\\\\/g'; }

mkdir -p "$work/bin" "$work/mirror/gitea/1.22.6"
cp "$shell_standin" "$work/bin/sh.exe"
cp "$shell_standin" "$work/bin/powershell.exe"
rel=gitea-1.22.6-windows-4.0-amd64.exe
cp "$gitea_standin" "$work/mirror/gitea/1.22.6/$rel"
(cd "$work/mirror/gitea/1.22.6" && sha256sum "$rel" >"$rel.sha256")
(cd "$work/mirror" && exec python3 -c '
import http.server
s = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
print(s.server_address[1], flush=True)
s.serve_forever()' >"$work/mirror.port" 2>"$work/mirror.log") &
started+=($!)
seen_in "$work/mirror.port" '^[0-9]+$' 30 || exit 1
mirror=$(head -1 "$work/mirror.port")

start_platform "$dev" WIN-SIDE-CODE || exit 1
agent_copy "$exe"
(cd "$work/agent" && wine ./telvarinox-agent.exe --register WIN-SIDE-CODE >"$work/register.out" 2>&1)
check "--register exits 0" test "$?" = 0
touch "$work/gitea-standin.log"
# The Gitea mirror is read from the environment; WINEPATH comes before the prefix's search path.
(cd "$work/agent" && AGENT_GITEA_DOWNLOAD_URL="http://127.0.0.1:$mirror" WINEPATH="$(win "$work/bin")" \
  TLX_GITEA_STANDIN_LOG="$(win "$work/gitea-standin.log")" \
  exec wine ./telvarinox-agent.exe >"$work/agent.out" 2>&1) &
started+=($!)
check "connected" seen "<- heartbeat .*storage:stopped.*cirunner:|<- heartbeat " 90

# Storage: a data folder, its test, the mount that needs an account.
mkdir -p "$work/data"
echo 'install storage {"dataDir":"'"$(jpath "$work/data")"'\\storage"}' >&3
check "storage installed and running" seen '<- result [^ ]+ \{"success":true,"result":\{"state":"running","message":"storage ready on ' 30
echo "exec storage storage.info" >&3
check "storage.info: the folder exists" seen '<- result [^ ]+ .*"hasStorageBox":false,"exists":true,"isDir":true' 30
echo "exec storage storage.connectivity-test" >&3
check "storage.connectivity-test passed" seen '<- result [^ ]+ .*"mountPoint":"OK","writeTest":"OK","readTest":"OK","deleteTest":"OK".*"passed":true' 30
echo "exec storage storage.mount" >&3
check "storage.mount without an account" seen '"error":"[^"]*storage box credentials not configured"' 30

# CI runner: refused until installed; PowerShell by default (the stand-in checks its command
# line); sh; run ids Windows has no folder for.
echo 'exec cirunner cirunner.info' >&3
check "cirunner refused before it is installed" seen '"success":false,"error":"modul \\"cirunner\\" ist auf diesem Agent nicht aktiviert' 30
echo 'install cirunner {"workDir":"'"$(jpath "$work/data")"'\\ci"}' >&3
check "cirunner installed" seen '"message":"ready \(max 2 parallel\)"' 30
echo 'exec cirunner cirunner.info' >&3
check "cirunner.info: powershell on windows/amd64" seen '"shell":"powershell","os":"windows","arch":"amd64"' 30
echo 'exec cirunner cirunner.execute-step {"runId":"r1","stepName":"ps","command":"echo \"in powershell\" & exit /b 4"}' >&3
check "a PowerShell step, its text as one argument" seen '"exitCode":4,"stdout":"\\"in powershell\\" ?\\r\\n"' 60
echo 'configure cirunner {"shell":"sh"}' >&3
echo 'exec cirunner cirunner.execute-step {"runId":"r1","stepName":"where","command":"cd"}' >&3
check "an sh step in its run's folder" seen '"stepName":"where","exitCode":0,"stdout":"[^"]*\\\\ci\\\\runs\\\\r1\\r\\n"' 60
echo 'exec cirunner cirunner.execute-step {"runId":"CON","command":"cd"}' >&3
check "run id CON refused" seen '"error":"[^"]*runId \\"CON\\": no folder name on Windows \(reserved device name\)"' 30
echo 'exec cirunner cirunner.execute-step {"runId":"slow","command":"ping -n 60 127.0.0.1 >nul","timeout":1}' >&3
check "a step past its deadline is ended" seen '"exitCode":-1,.*"error":"step timed out after 1s"' 60
echo 'exec cirunner cirunner.cancel-run {"runId":"zz"}' >&3
check "cancel of an unknown run" seen '"error":"[^"]*run zz not found"' 30

# Gitea: downloaded from the mirror and checked, started, an administrator, a graceful stop.
gport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "exec gitea gitea.version" >&3
check "gitea.version" seen '"result":\{"version":"1.22.6"\}' 30
echo 'install gitea {"dataDir":"'"$(jpath "$work/data")"'\\gitea","port":'"$gport"'}' >&3
check "gitea installed and running" seen '"message":"running on port '"$gport"'"' 60
check "gitea.exe beside app.ini" test -f "$work/data/gitea/gitea.exe" -a -f "$work/data/gitea/custom/conf/app.ini"
check "Gitea answers on its port" bash -c "for i in \$(seq 50); do curl -fsS -o /dev/null http://127.0.0.1:$gport/ && exit 0; sleep 0.2; done; exit 1"
echo 'exec gitea gitea.create-admin {"username":"ops","password":"Wine-Admin-Pw-1"}' >&3
check "gitea.create-admin" seen '"result":\{"message":"admin user created","username":"ops","email":"admin@localhost"\}' 60
check "the administrator signs in" curl -fsS -o /dev/null -u ops:Wine-Admin-Pw-1 "http://127.0.0.1:$gport/api/v1/user"
# What the platform sent ("->") carries it; nothing the agent sent or logged does.
check "the password is in no log line" bash -c "! grep -v '^-> ' '$work/platform.out' | grep -q Wine-Admin-Pw-1 && ! grep -q Wine-Admin-Pw-1 '$work/agent.out' '$work/agent/telvarinox-agent.log'"
echo "remove gitea" >&3
check "gitea removed" seen '<- result [^ ]+ \{"success":true' 60
check "Gitea was stopped with Ctrl+C, not killed" seen_in "$work/gitea-standin.log" "stopped on Ctrl\+C" 10
check "its data folder is gone" test ! -e "$work/data/gitea"

check "nothing answers 'not available' for storage, cirunner, gitea" \
  bash -c "! grep -E '(storage|cirunner|gitea).*not available on this system' '$work/platform.out'"

finish "$work/agent.out"
