#!/bin/sh
# The real snmpd for tests: on a loopback UDP port, with a v2c community and a v3 authPriv user
# (SHA, AES-128), every file under the test's directory DIR, stopped by its PID.
#   snmpd_peer.sh conf DIR PORT    writes DIR/snmpd.conf (for a caller that starts snmpd itself:
#                                  snmpd -f -C -c DIR/snmpd.conf -Lf DIR/snmpd.log, with MIBS= and
#                                  SNMP_PERSISTENT_DIR=DIR/persist)
#   snmpd_peer.sh start DIR PORT   that, and snmpd started in a session of its own; prints its PID
#                                  once it serves, exits 1 when it ended first (the port was taken
#                                  meanwhile: try another)
#   snmpd_peer.sh stop PID
# SNMPD_COMMUNITY, SNMPD_USER, SNMPD_AUTH_PASS and SNMPD_PRIV_PASS override the defaults below.
# This host's processor rows appear only about a minute after snmpd starts, and not at index 1:
# SNMPD_CPU_LOAD (default 37; empty: none) stands in for the first processor's load.
set -eu
cmd=$1

snmpd_bin() {
  for p in /usr/sbin/snmpd /usr/local/sbin/snmpd; do
    if [ -x "$p" ]; then echo "$p"; return; fi
  done
  command -v snmpd
}

if [ "$cmd" = stop ]; then
  pid=$2
  kill "$pid" 2>/dev/null || exit 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$pid" 2>/dev/null || true
  exit 0
fi

B=$2 port=$3
mkdir -p "$B/persist"
cpu=${SNMPD_CPU_LOAD-37}
umask 077
{
  echo "agentAddress udp:127.0.0.1:$port"
  echo "rocommunity ${SNMPD_COMMUNITY:-public} 127.0.0.1"
  echo "createUser ${SNMPD_USER:-testuser} SHA \"${SNMPD_AUTH_PASS:-testAuthPass123}\" AES \"${SNMPD_PRIV_PASS:-testPrivPass123}\""
  echo "rouser ${SNMPD_USER:-testuser} priv"
  echo "sysName test-snmpd"
  if [ -n "$cpu" ]; then echo "override .1.3.6.1.2.1.25.3.3.1.2.1 integer $cpu"; fi
} >"$B/snmpd.conf"
[ "$cmd" = conf ] && exit 0

bin=$(snmpd_bin) || { echo "snmpd is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
rm -f "$B/snmpd.log"
MIBS= SNMP_PERSISTENT_DIR="$B/persist" setsid "$bin" -f -C -c "$B/snmpd.conf" -Lf "$B/snmpd.log" \
  </dev/null >"$B/snmpd.out" 2>&1 &
pid=$!
# Ready once it has bound its port and said so.
i=0
while [ $i -lt 100 ]; do
  if grep -q "NET-SNMP version" "$B/snmpd.log" 2>/dev/null; then echo "$pid"; exit 0; fi
  kill -0 "$pid" 2>/dev/null || exit 1
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
exit 1
