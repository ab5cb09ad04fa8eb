#!/usr/bin/env bash
# The MSI package under Wine's msiexec, against the development platform: two packages made by
# scripts/package-msi.sh and signed with a test certificate (the second from a later build), their
# tables, a failed registration that fails the install and leaves nothing, an install that
# registers, installs and starts the service, which connects; an upgrade that keeps
# credentials.dat byte for byte and that the running service follows onto the new executable;
# a removal without (and with a wrong) exit password that fails and leaves the service; and one
# with it, after which nothing is left.
#   msi_wine_test.sh AGENT_EXE NEXT_AGENT_EXE NEXT_VERSION TRAY_EXE ACTIONS_DLL DEVPLATFORM
# Exit 77 (skipped) when wine, msitools or one of the programs is missing. Wants WINEPREFIX set
# up (scripts/test-windows.sh does that); what it installs there is removed again.
set -uo pipefail
exe=$1 next=$2 next_version=$3 tray=$4 actions=$5 dev=$6
repo=$(cd "$(dirname "$0")/../.." && pwd)
name=telvarinox-agent
upgrade_code='{C05258B3-CA43-43EB-B3D7-D1EC175A540C}'

TEST_NAME=msi_wine_test
source "$(dirname "$0")/wine_test_lib.sh"
need_wine "$exe" "$next" "$tray" "$actions" "$dev"
for tool in wixl msibuild msiinfo osslsigncode openssl; do
  command -v "$tool" >/dev/null || skip "$tool missing (scripts/install-deps.sh)"
done

password="Msi-Exit-$RANDOM$RANDOM"
svc_key="HKLM\\System\\CurrentControlSet\\Services\\$name"
dir="$WINEPREFIX/drive_c/Program Files/$name"
win_dir="C:\\Program Files\\$name"
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
# msiexec ARGS...: its exit code in $rc (Wine passes on the low byte: 1603 is 67). Files are named
# by their Windows paths: a Unix path would read as an option.
msiexec() {
  local a args=()
  for a in "$@"; do
    if [[ $a == "$work"/* ]]; then args+=("$(winepath -w "$a")"); else args+=("$a"); fi
  done
  env -u TLX_EXIT_PASSWORD wine msiexec "${args[@]}" </dev/null >/dev/null 2>&1
  rc=$?
}
service_pid() { pgrep -f "Program Files.$name.$name.exe" | head -1; }
# seen_after LINE REGEX SECONDS: like seen, for the platform's lines after line LINE
seen_after() {
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    tail -n +"$(($1 + 1))" "$work/platform.out" | grep -qE "$2" && return 0
    sleep 0.2
  done
  echo "  (no line matching '$2' after line $1)"
  return 1
}
lines() { wc -l <"$work/platform.out"; }
service_registered() { wine reg query "$svc_key" </dev/null >/dev/null 2>&1; }
product_registered() {  # product_registered PRODUCTCODE
  wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" </dev/null >/dev/null 2>&1
}
cleanup() {
  # Whatever happened, nothing of the package stays behind in the prefix.
  if service_registered && [ -f "$dir/$name.exe" ]; then
    (cd "$dir" && TLX_EXIT_PASSWORD=$password wine "./$name.exe" --uninstall </dev/null >/dev/null 2>&1)
  fi
  local pid
  pid=$(service_pid)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for code in "${product_codes[@]}"; do
    product_registered "$code" && EXIT_PASSWORD= wine msiexec /x "$code" /qn </dev/null >/dev/null 2>&1
  done
  rm -rf "$dir"
  stop_started
  rm -rf "$work"
}
product_codes=()
trap cleanup EXIT

if service_registered || [ -e "$dir" ]; then
  echo "$TEST_NAME: $WINEPREFIX already has $name; not touching it"
  exit 1
fi

# ---- two signed packages ---------------------------------------------------------------------
version=$(w "$exe" --version | awk '{print $2}')
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=telvarinox test signer/O=Telvarinox Test Code Signing Org" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
package() {  # package OUT AGENT VERSION
  TLX_MSI_SKIP_BUILD=1 TLX_MSI_AGENT=$2 TLX_MSI_TRAY=$tray TLX_MSI_ACTIONS=$actions TLX_MSI_VERSION=$3 \
    TLX_SIGN_CERT=$work/cert.pem TLX_SIGN_KEY=$work/key.pem bash "$repo/scripts/package-msi.sh" "$1" 2>"$work/package.err"
}
msi1=$(package "$work/v1" "$exe" "$version")
check "package-msi.sh builds telvarinox-agent-$version-x64.msi" test "$msi1" = "$work/v1/$name-$version-x64.msi" -a -s "$msi1"
msi2=$(package "$work/v2" "$next" "$next_version")
check "and the later build's package ($next_version)" test -s "$msi2"
[ -s "$msi1" ] && [ -s "$msi2" ] || { cat "$work/package.err"; exit 1; }

table() { msiinfo export "$1" "$2" | tr -d '\r'; }
prop() { table "$1" Property | awk -F'\t' -v p="$2" '$1 == p {print $2}'; }
ca_type() { table "$1" CustomAction | awk -F'\t' -v a="$2" '$1 == a {print $2}'; }
code1=$(prop "$msi1" ProductCode) code2=$(prop "$msi2" ProductCode)
product_codes=("$code1" "$code2")
check "tables: one upgrade code for both builds" test "$(prop "$msi1" UpgradeCode)" = "$upgrade_code" -a "$(prop "$msi2" UpgradeCode)" = "$upgrade_code"
check "tables: a product code of its own per build" test -n "$code1" -a "$code1" != "$code2"
check "tables: product version is the agent's" test "$(prop "$msi1" ProductVersion)" = "$version"
hidden=$(prop "$msi1" MsiHiddenProperties)
check "tables: EXIT_PASSWORD and the removal's action data are hidden ($hidden)" \
  bash -c "grep -qw EXIT_PASSWORD <<<'$hidden' && grep -qw AgentEntfernen <<<'$hidden' && grep -qw REGISTRATION_CODE <<<'$hidden'"
secure=$(prop "$msi1" SecureCustomProperties)
check "tables: the three properties reach the installer's service ($secure)" \
  bash -c "for p in REGISTRATION_CODE SERVER_URL EXIT_PASSWORD WIX_UPGRADE_DETECTED; do grep -qw \$p <<<'$secure' || exit 1; done"
check "tables: an upgrade also over a build of the same first three version fields" \
  bash -c "table() { msiinfo export \"\$1\" Upgrade | tr -d '\r'; }; table '$msi2' | grep -qP '^\Q$upgrade_code\E\t$next_version\t$next_version\t\t769\t'"
for a in AgentEinrichten AgentEntfernen; do
  t=$(ca_type "$msi1" "$a")
  # DLL (1), deferred (0x400), as the system (0x800), target kept out of the log (0x2000)
  check "tables: $a deferred, as the system, hidden (type $t)" test "$((t & 0x2c3f))" = "$((0x2c01))"
done
t=$(ca_type "$msi1" AgentDatenEntfernen)
check "tables: the data go in a commit action (type $t)" test "$((t & 0xe3f))" = "$((0xe01))"
check "tables: both executables in the package" \
  bash -c "msiinfo export '$msi1' File | grep -q 'telvarinox-agent.exe' && msiinfo export '$msi1' File | grep -q 'telvarinox-agent-tray.exe'"
signed() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" 2>&1 | grep -q 'Signature verification: ok'; }
check "the package is signed" signed "$msi1"

start_platform "$dev" MSI-CODE --exit-password "$password" || exit 1
url=http://127.0.0.1:$port

# ---- a failed registration fails the install ---------------------------------------------------
msiexec /i "$msi1" REGISTRATION_CODE=WRONG-CODE SERVER_URL="$url" /qn /l*v "$work/fail.log"
check "a wrong code fails the install (rc $rc)" test "$rc" -ne 0
check "with the agent's message in the installer's log" grep -aq "Registrierung fehlgeschlagen: server: " "$work/fail.log"
check "and nothing left: no folder" test ! -e "$dir"
check "no service" bash -c "! wine reg query '$svc_key' </dev/null >/dev/null 2>&1"
check "no product" bash -c "! wine reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code1' </dev/null >/dev/null 2>&1"

# ---- install: registered, the service installed, running and connected ---------------------------
msiexec /i "$msi1" REGISTRATION_CODE=MSI-CODE SERVER_URL="$url" /qn /l*v "$work/install.log"
check "install exits 0 (rc $rc)" test "$rc" = 0
check "files in place" test -f "$dir/$name.exe" -a -f "$dir/$name-tray.exe"
check "registered: credentials.dat" test -s "$dir/credentials.dat"
check "registered: .env names the platform" grep -q "AGENT_SERVER_URL=$url" "$dir/.env"
check "the platform saw the registration" seen "<- registration host=" 10
check "the service runs the installed executable" \
  bash -c "wine reg query '$svc_key' </dev/null | tr -d '\r' | grep -qF 'ImagePath' && wine reg query '$svc_key' </dev/null | tr -d '\r' | grep -qiF '$win_dir\\$name.exe'"
check "the service connects: heartbeat" seen "<- heartbeat uptime=" 90
check "its process runs" test -n "$(service_pid)"
check "the installed executables carry the test signature" bash -c "$(declare -f signed); work='$work'; signed '$dir/$name.exe' && signed '$dir/$name-tray.exe'"
check "signed by the test organisation" \
  bash -c "osslsigncode verify -CAfile '$work/cert.pem' -in '$dir/$name.exe' 2>&1 | grep -q 'O=Telvarinox Test Code Signing Org'"

# ---- upgrade to the later build -------------------------------------------------------------------
kept() { cd "$dir" && sha256sum credentials.dat .env; }
before=$(kept)
pid_before=$(service_pid)
mark=$(lines)
msiexec /i "$msi2" /qn /l*v "$work/upgrade.log"
check "upgrade exits 0 (rc $rc)" test "$rc" = 0
check "credentials.dat and .env kept byte for byte" test "$(kept)" = "$before"
check "the log kept" grep -q "agent starting" "$dir/$name.log"
check "the new executable in place" test "$(w "$dir/$name.exe" --version | awk '{print $2}')" = "$next_version"
check "the later product replaces the first" bash -c "$(declare -f product_registered); product_registered '$code2' && ! product_registered '$code1'"
check "the running service moves onto the new executable" seen_in "$dir/$name.log" "agent starting.*version=$next_version" 120
check "and connects again" seen_after "$mark" "<- heartbeat uptime=" 60
check "in a new process" test -n "$(service_pid)" -a "$(service_pid)" != "$pid_before"

# ---- removal needs the exit password --------------------------------------------------------------
msiexec /x "$msi2" /qn /l*v "$work/remove-without.log"
check "removal without the password fails (rc $rc)" test "$rc" -ne 0
check "says why and how" bash -c "grep -aq 'Deinstallation abgelehnt' '$work/remove-without.log' && grep -aq 'EXIT_PASSWORD=<password>' '$work/remove-without.log'"
check "the service stays" service_registered
check "and runs" test -n "$(service_pid)"
check "the files stay" test -f "$dir/$name.exe" -a -s "$dir/credentials.dat"
msiexec /x "$msi2" EXIT_PASSWORD=wrong-password /qn /l*v "$work/remove-wrong.log"
check "removal with a wrong password fails (rc $rc)" test "$rc" -ne 0 -a -f "$dir/$name.exe"
check "the service still runs" test -n "$(service_pid)"

cp "$dir/$name.log" "$work/agent.log"
msiexec /x "$msi2" EXIT_PASSWORD="$password" /qn /l*v "$work/remove.log"
check "removal with the password exits 0 (rc $rc)" test "$rc" = 0
check "the service is gone" bash -c "! wine reg query '$svc_key' </dev/null >/dev/null 2>&1"
# ended SECONDS: the service's process is gone within that time (otherwise says what still runs)
ended() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    [ -z "$(service_pid)" ] && return 0
    sleep 0.2
  done
  pgrep -af "Program Files.$name" | sed 's/^/  | /'
  return 1
}
check "its process ended" ended 30
check "the folder is gone, credentials and all" test ! -e "$dir"
check "the product is gone" bash -c "$(declare -f product_registered); ! product_registered '$code2'"
# Wine's msiexec writes every property into its log, hidden or not (Windows leaves out those in
# MsiHiddenProperties); none of the package's own lines may carry the password.
check "the package's own log lines never hold the password" \
  bash -c "! grep -ahF -- '$password' '$work'/*.log | grep -v '^Property(' | grep -q ."

finish "$work/agent.log"
