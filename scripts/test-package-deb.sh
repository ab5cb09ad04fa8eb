#!/usr/bin/env bash
# Takes the Debian package through its life in a throw-away root: an overlay of this machine's /
# in private mount, PID and network namespaces (only loopback), entered with chroot. Nothing of
# the machine changes; every process it started ends with its PID namespace.
#
# Inside, against a development platform on loopback: the library packages the agent needs are
# taken away first (where apt has their .deb), so that installing brings them back only through
# Depends; install with a registration code in one step, files, modes and owners, the agent runs
# and connects; upgrade to a second build (credentials.dat, .env and the logs kept), removal and
# purge; a failed registration fails; install without a code, register later, and remove a
# protected agent without, with a wrong and with the right exit password (unattended).
#   scripts/test-package-deb.sh        (as root; builds the release agent and platform if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "test-package-deb: run as root" >&2; exit 1; }

if [ "${1:-}" = --inside ]; then
  shift
  inside=1
else
  inside=
fi

if [ -z "$inside" ]; then
  if [ -z "${TLX_DEB_SKIP_BUILD:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release ${TLX_JOBS:+-j "$TLX_JOBS"} --target telvarinox-agent devplatform
    cmake --build --preset release ${TLX_JOBS:+-j "$TLX_JOBS"} --target telvarinox-agent-tray >/dev/null 2>&1 || true
  fi
  dev=build/release/tools/devplatform/devplatform
  [ -x "$dev" ] || { echo "$dev is missing" >&2; exit 1; }
  work=$(mktemp -d /tmp/tlx-deb-test.XXXXXX)
  trap 'umount -R "$work/root" 2>/dev/null || true; rm -rf "$work"' EXIT
  share=$work/share
  mkdir -p "$share" "$work/upper" "$work/ovl" "$work/root"
  TLX_DEB_SKIP_BUILD=1 TLX_DEB_REVISION=1 scripts/package-deb.sh "$share/r1" >/dev/null
  TLX_DEB_SKIP_BUILD=1 TLX_DEB_REVISION=2 scripts/package-deb.sh "$share/r2" >/dev/null
  cp "$dev" "$share/devplatform"
  cp "$0" "$share/test-package-deb.sh"
  # The overlay's upper layer takes every write; /dev is the machine's, /proc the new PID
  # namespace's, /run and /tmp fresh (no systemd runs in there).
  W=$work unshare --mount --propagation private --pid --net --fork -- bash -ec '
    mount -t overlay overlay -o "lowerdir=/,upperdir=$W/upper,workdir=$W/ovl" "$W/root"
    mount -t proc proc "$W/root/proc"
    mount --rbind /dev "$W/root/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$W/root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$W/root/tmp"
    mkdir -p "$W/root/tlx-test"
    mount --bind "$W/share" "$W/root/tlx-test"
    ip link set lo up
    exec chroot "$W/root" /bin/bash /tlx-test/test-package-deb.sh --inside'
  exit $?
fi

# ---- inside the throw-away root ----------------------------------------------------------------
# Each step's outcome is checked and counted, not fatal.
set +e
share=/tlx-test
dev=$share/devplatform
work=$(mktemp -d)
devpid=
pass=0 fail=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass=$((pass + 1)); echo "ok   $what"; else fail=$((fail + 1)); echo "FAIL $what"; fi
}
apt_() { DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Use-Pty=0 "$@" 2>&1 | tee -a "$work/apt.log"; return "${PIPESTATUS[0]}"; }
stat_is() { [ "$(stat -c '%a %U:%G' "$1")" = "$2" ] || { echo "  $1: $(stat -c '%a %U:%G' "$1"), expected $2"; return 1; }; }
installed() { dpkg-query -W -f='${Status}' telvarinox-agent 2>/dev/null | grep -q 'install ok installed'; }
not_installed() { ! installed; }
deb1=$(ls "$share"/r1/telvarinox-agent_*.deb) deb2=$(ls "$share"/r2/telvarinox-agent_*.deb)
tray1=$(ls "$share"/r1/telvarinox-agent-tray_*.deb 2>/dev/null || true)
bin=/opt/telvarinox-agent/telvarinox-agent
echo "built $(basename "$deb1") and $(basename "$deb2")"

if installed || [ -e /opt/telvarinox-agent ]; then
  echo "this root already has the agent: the overlay did not start from a clean machine" >&2
  exit 1
fi

echo "--- dependencies"
depends=$(dpkg-deb -f "$deb1" Depends)
echo "Depends: $depends"
# Every library the executable maps (NEEDED) or opens by name (dlopen) must come from a package
# that Depends names.
x=$work/x
dpkg-deb -x "$deb1" "$x"
libs=$( { objdump -p "$x$bin" | awk '/NEEDED/ {print $2}'; strings "$x$bin" | grep -oE 'lib[a-z0-9_+-]+\.so\.[0-9]+$'; } | sort -u)
missing=
for lib in $libs; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x32|AArch64/ {print $NF; exit}')
  [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  [ -n "$path" ] || { missing="$missing $lib(not-found)"; continue; }
  pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
  sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$pkg" || missing="$missing $lib($pkg)"
done
echo "libraries: $(echo $libs)"
check "Depends names the package of every library mapped or opened:${missing:- all}" test -z "$missing"
if [ -n "$tray1" ]; then
  check "the tray package depends on libc and the agent" bash -c "dpkg-deb -f '$tray1' Depends | grep -q 'libc6' && dpkg-deb -f '$tray1' Depends | grep -q 'telvarinox-agent (='"
fi

# Take away the agent's library packages whose .deb apt has: dpkg must then refuse the package
# for each of them, which shows that Depends names it. They come back from apt's cache.
taken=()
for p in libcurl4 libarchive13 libsnmp40 libdate-tz3; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  [ -n "$v" ] || continue
  f=$(ls /var/cache/apt/archives/"${p}_${v//:/%3a}"_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || continue
  dpkg --purge --force-depends "$p" >/dev/null 2>&1 && taken+=("$f")
done
if [ ${#taken[@]} -gt 0 ]; then
  dpkg -i "$deb1" >"$work/dpkg-nodeps.log" 2>&1
  check "without its libraries the package does not configure" not_installed
  for f in "${taken[@]}"; do
    p=$(basename "$f" | cut -d_ -f1)
    check "dpkg names the missing $p" grep -q "depends on $p" "$work/dpkg-nodeps.log"
  done
  dpkg --purge telvarinox-agent >/dev/null 2>&1
  dpkg -i "${taken[@]}" >/dev/null 2>&1
  check "libraries back" dpkg --audit
else
  echo "no library .deb in the apt cache: Depends is checked through the libraries alone"
fi

start_platform() {  # start_platform [--exit-password PW]
  if [ -n "$devpid" ]; then kill "$devpid" 2>/dev/null || true; wait "$devpid" 2>/dev/null || true; fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  tail -f /dev/null | "$dev" --port "$port" --code DEB-CODE "$@" >"$work/devplatform.log" 2>&1 &
  devpid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; sleep 0.1; done
  echo "the development platform did not start" >&2; return 1
}

echo "--- lintian"
lintian "$deb1" ${tray1:+"$tray1"} 2>&1 | tee "$work/lintian.log"
# The three tags the README explains stay on purpose; any other is a fault.
grep -E '^[EW]: ' "$work/lintian.log" | grep -vE ' (dir-or-file-in-opt|maintainer-script-calls-systemctl|initial-upload-closes-no-bugs) ' >"$work/lintian.other"
check "lintian: no tags but the three kept on purpose" test ! -s "$work/lintian.other"

echo "--- a failed registration fails the install"
start_platform
out=$(TLX_REGISTRATION_CODE=WRONG-CODE TLX_SERVER_URL=http://127.0.0.1:$port apt_ install -y "$deb1" 2>&1)
rc=$?
check "apt install with a wrong code exits non-zero" test "$rc" -ne 0
check "not registered" test ! -e /opt/telvarinox-agent/credentials.dat
check "says how to try again" grep -q "dpkg --configure telvarinox-agent" <<<"$out"
apt_ purge -y telvarinox-agent >/dev/null 2>&1 || dpkg --purge telvarinox-agent >/dev/null 2>&1 || true

echo "--- install with a code: registers in one step"
out=$(TLX_REGISTRATION_CODE=DEB-CODE TLX_SERVER_URL=http://127.0.0.1:$port apt_ install -y "$deb1" 2>&1 || true)
check "installed" installed
check "registered: credentials.dat 0600 root" stat_is /opt/telvarinox-agent/credentials.dat "600 root:root"
check ".env names the platform" grep -q "AGENT_SERVER_URL=http://127.0.0.1:$port" /opt/telvarinox-agent/.env
check "executable 0755 root" stat_is "$bin" "755 root:root"
check "folder 0755 root" stat_is /opt/telvarinox-agent "755 root:root"
check "doc files" test -s /usr/share/doc/telvarinox-agent/copyright
check "no systemd here: said so" grep -q "systemd is not running" <<<"$out"
check "no unit written without systemd" test ! -e /etc/systemd/system/telvarinox-agent.service

echo "--- the agent runs by hand and connects"
(cd / && exec "$bin" >"$work/agent.out" 2>&1) &
apid=$!
for _ in $(seq 100); do grep -q "websocket connected" /opt/telvarinox-agent/telvarinox-agent.log 2>/dev/null && break; sleep 0.1; done
check "agent connected" grep -q "websocket connected" /opt/telvarinox-agent/telvarinox-agent.log
# Started from this script (PID 1 of its namespace), it is still a console run: SIGTERM ends it.
kill -TERM "$apid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
check "a console run ends on SIGTERM" bash -c "! kill -0 $apid 2>/dev/null"
kill -KILL "$apid" 2>/dev/null || true
wait "$apid" 2>/dev/null || true
before=$(cd /opt/telvarinox-agent && sha256sum credentials.dat .env telvarinox-agent.log)

echo "--- upgrade to the second build"
apt_ install -y "$deb2" >/dev/null 2>&1 || true
check "upgraded" test "$(dpkg-query -W -f='${Version}' telvarinox-agent)" = "$(dpkg-deb -f "$deb2" Version)"
check "credentials.dat, .env and log kept" test "$(cd /opt/telvarinox-agent && sha256sum credentials.dat .env telvarinox-agent.log)" = "$before"

echo "--- remove (not protected), then purge"
apt_ remove -y telvarinox-agent >/dev/null 2>&1 || true
check "removed" not_installed
check "executable gone" test ! -e "$bin"
check "credentials kept after remove" test -e /opt/telvarinox-agent/credentials.dat
apt_ purge -y telvarinox-agent >/dev/null 2>&1 || true
check "purged: folder gone" test ! -e /opt/telvarinox-agent

echo "--- install without a code, register later; a protected agent"
start_platform --exit-password deb-exit-pw
out=$(apt_ install -y "$deb1" 2>&1 || true)
check "installed without a code" installed
check "says the one command that registers" grep -q "TLX_REGISTRATION_CODE=<code>.*dpkg-reconfigure telvarinox-agent" <<<"$out"
check "not registered" test ! -e /opt/telvarinox-agent/credentials.dat
TLX_REGISTRATION_CODE=WRONG-CODE TLX_SERVER_URL=http://127.0.0.1:$port dpkg-reconfigure telvarinox-agent >"$work/reconf0.log" 2>&1
check "dpkg-reconfigure with a wrong code exits non-zero" test $? -ne 0
check "its hint names dpkg-reconfigure" grep -q "dpkg-reconfigure telvarinox-agent" "$work/reconf0.log"
TLX_REGISTRATION_CODE=DEB-CODE TLX_SERVER_URL=http://127.0.0.1:$port dpkg-reconfigure telvarinox-agent >"$work/reconf.log" 2>&1
check "registered by dpkg-reconfigure (exit 0)" bash -c "[ $? -eq 0 ] && test -s /opt/telvarinox-agent/credentials.dat"
apt_ remove -y telvarinox-agent </dev/null >"$work/rm1.log" 2>&1 || true
check "unattended remove without the exit password refused" installed
check "the refusal says why and names TLX_EXIT_PASSWORD" bash -c "grep -q 'protected by its exit password' '$work/rm1.log' && grep -q TLX_EXIT_PASSWORD '$work/rm1.log'"
TLX_EXIT_PASSWORD=wrong-pw apt_ remove -y telvarinox-agent </dev/null >"$work/rm2.log" 2>&1 || true
check "remove with a wrong exit password refused" installed
check "credentials untouched" test -s /opt/telvarinox-agent/credentials.dat
TLX_EXIT_PASSWORD=deb-exit-pw apt_ purge -y telvarinox-agent </dev/null >"$work/rm3.log" 2>&1 || true
check "unattended purge with TLX_EXIT_PASSWORD removes everything" bash -c '! dpkg-query -W -f="\${Status}" telvarinox-agent 2>/dev/null | grep -q "install ok" && test ! -e /opt/telvarinox-agent'
if grep -q "deb-exit-pw" "$work"/rm*.log "$work/apt.log"; then check "password never printed" false; else check "password never printed" true; fi

if [ "$fail" -ne 0 ]; then echo "--- apt's output"; cat "$work/apt.log"; fi
echo "package: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
