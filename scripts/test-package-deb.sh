#!/usr/bin/env bash
# Installs the Debian package on THIS machine and takes it through its life, against a
# development platform on loopback: install with a registration code in one step, files, modes
# and owners, upgrade to a second build (credentials.dat, .env and the logs kept), removal and
# purge; then install without a code, register later, and try to remove a protected agent
# without, with a wrong and with the right exit password. Leaves the machine without the package.
# Run by hand, as root, after the release build:
#   scripts/test-package-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
dev=build/release/tools/devplatform/devplatform
[ -x "$dev" ] || { echo "$dev is missing: cmake --build --preset release --target devplatform" >&2; exit 1; }
if dpkg-query -W -f='${Status}' telvarinox-agent 2>/dev/null | grep -q installed; then
  echo "telvarinox-agent is already installed on this machine: not touching it" >&2
  exit 1
fi
[ ! -e /opt/telvarinox-agent ] || { echo "/opt/telvarinox-agent exists: not touching it" >&2; exit 1; }

work=$(mktemp -d)
devpid=
# The agent's uninstall also removes the tray's autostart entry: whatever was there comes back.
autostart=/etc/xdg/autostart/telvarinox-agent-tray.desktop
[ -e "$autostart" ] && cp -p "$autostart" "$work/autostart.saved"
cleanup() {
  [ -n "$devpid" ] && kill "$devpid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' telvarinox-agent 2>/dev/null | grep -q installed; then
    TLX_EXIT_PASSWORD=deb-exit-pw DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq telvarinox-agent >/dev/null 2>&1 || true
  fi
  [ -e "$work/autostart.saved" ] && cp -p "$work/autostart.saved" "$autostart"
  rm -rf "$work"
}
trap cleanup EXIT
pass=0 fail=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); echo "ok   $what"; else fail=$((fail + 1)); echo "FAIL $what"; fi
}
apt_() { DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 | tee -a "$work/apt.log"; return "${PIPESTATUS[0]}"; }
stat_is() { [ "$(stat -c '%a %U:%G' "$1")" = "$2" ] || { echo "  $1: $(stat -c '%a %U:%G' "$1"), expected $2"; return 1; }; }
installed() { dpkg-query -W -f='${Status}' telvarinox-agent 2>/dev/null | grep -q 'install ok installed'; }

TLX_DEB_SKIP_BUILD=1 TLX_DEB_REVISION=1 scripts/package-deb.sh "$work/r1" >/dev/null
TLX_DEB_SKIP_BUILD=1 TLX_DEB_REVISION=2 scripts/package-deb.sh "$work/r2" >/dev/null
deb1=$(ls "$work"/r1/telvarinox-agent_*.deb) deb2=$(ls "$work"/r2/telvarinox-agent_*.deb)
echo "built $(basename "$deb1") and $(basename "$deb2")"
echo "--- lintian"
lintian --info "$deb1" || true

start_platform() {  # start_platform [--exit-password PW]
  [ -n "$devpid" ] && kill "$devpid" 2>/dev/null && wait "$devpid" 2>/dev/null || true
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  tail -f /dev/null | "$dev" --port "$port" --code DEB-CODE "$@" >"$work/devplatform.log" 2>&1 &
  devpid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  echo "the development platform did not start" >&2; return 1
}

echo "--- install with a code: registers in one step"
start_platform
out=$(TLX_REGISTRATION_CODE=DEB-CODE TLX_SERVER_URL=http://127.0.0.1:$port apt_ install -y "$deb1" 2>&1 || true)
check "installed" installed
check "registered: credentials.dat 0600 root" stat_is /opt/telvarinox-agent/credentials.dat "600 root:root"
check ".env names the platform" grep -q "AGENT_SERVER_URL=http://127.0.0.1:$port" /opt/telvarinox-agent/.env
check "executable 0755 root" stat_is /opt/telvarinox-agent/telvarinox-agent "755 root:root"
check "folder 0755 root" stat_is /opt/telvarinox-agent "755 root:root"
check "doc files" test -s /usr/share/doc/telvarinox-agent/copyright
check "no systemd here: said so" grep -q "systemd is not running" <<<"$out"
check "no unit written without systemd" test ! -e /etc/systemd/system/telvarinox-agent.service

echo "--- the agent runs by hand and connects"
(cd / && /opt/telvarinox-agent/telvarinox-agent >"$work/agent.out" 2>&1 &) ; sleep 3
check "agent connected" grep -q "websocket connected" /opt/telvarinox-agent/telvarinox-agent.log
apid=$(pgrep -f '^/opt/telvarinox-agent/telvarinox-agent$' || true)
[ -n "$apid" ] && kill -TERM "$apid" && sleep 2
before=$(cd /opt/telvarinox-agent && sha256sum credentials.dat .env telvarinox-agent.log)

echo "--- upgrade to the second build"
apt_ install -y "$deb2" >/dev/null 2>&1 || true
check "upgraded" test "$(dpkg-query -W -f='${Version}' telvarinox-agent)" = "$(dpkg-deb -f "$deb2" Version)"
check "credentials.dat, .env and log kept" test "$(cd /opt/telvarinox-agent && sha256sum credentials.dat .env telvarinox-agent.log)" = "$before"

echo "--- remove (not protected), then purge"
apt_ remove -y telvarinox-agent >/dev/null 2>&1 || true
check "removed" bash -c '! dpkg-query -W -f="\${Status}" telvarinox-agent | grep -q "install ok installed"'
check "executable gone" test ! -e /opt/telvarinox-agent/telvarinox-agent
check "credentials kept after remove" test -e /opt/telvarinox-agent/credentials.dat
apt_ purge -y telvarinox-agent >/dev/null 2>&1 || true
check "purged: folder gone" test ! -e /opt/telvarinox-agent

echo "--- install without a code, register later; a protected agent"
start_platform --exit-password deb-exit-pw
out=$(apt_ install -y "$deb1" 2>&1 || true)
check "installed without a code" installed
check "says the one command that registers" grep -q "TLX_REGISTRATION_CODE=<code>.*dpkg-reconfigure telvarinox-agent" <<<"$out"
check "not registered" test ! -e /opt/telvarinox-agent/credentials.dat
TLX_REGISTRATION_CODE=DEB-CODE TLX_SERVER_URL=http://127.0.0.1:$port dpkg-reconfigure telvarinox-agent >"$work/reconf.log" 2>&1 || true
check "registered by dpkg-reconfigure" test -s /opt/telvarinox-agent/credentials.dat
apt_ remove -y telvarinox-agent </dev/null >"$work/rm1.log" 2>&1 || true
check "remove without the exit password refused" installed
check "the refusal says why" grep -q "protected by its exit password" "$work/rm1.log"
TLX_EXIT_PASSWORD=wrong-pw apt_ remove -y telvarinox-agent </dev/null >"$work/rm2.log" 2>&1 || true
check "remove with a wrong exit password refused" installed
check "credentials untouched" test -s /opt/telvarinox-agent/credentials.dat
TLX_EXIT_PASSWORD=deb-exit-pw apt_ purge -y telvarinox-agent </dev/null >"$work/rm3.log" 2>&1 || true
check "purge with the exit password removes everything" bash -c '! dpkg-query -W -f="\${Status}" telvarinox-agent 2>/dev/null | grep -q "install ok" && test ! -e /opt/telvarinox-agent'
if grep -q "deb-exit-pw" "$work"/rm*.log "$work/apt.log"; then check "password never printed" false; else check "password never printed" true; fi

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
