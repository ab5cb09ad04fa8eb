#!/usr/bin/env bash
# Runs a Windows test executable under Wine beside a real snmpd on a loopback port (the tests'
# starter, tests/support/snmpd_peer.sh), which it finds through TLX_TEST_SNMPD_PORT and the
# TLX_TEST_SNMPD_* credentials. Without snmpd the executable runs alone and skips those tests.
#   with_snmpd.sh EXE [ARG...]
set -uo pipefail
exe=$1
shift
peer=$(dirname "$0")/../support/snmpd_peer.sh
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then sh "$peer" stop "$pid"; fi
  rm -rf "$dir"
}
trap cleanup EXIT

export SNMPD_COMMUNITY=public SNMPD_USER=testuser SNMPD_AUTH_PASS=testAuthPass123 SNMPD_PRIV_PASS=testPrivPass123
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
if command -v python3 >/dev/null; then
  for _ in 1 2 3 4 5; do
    port=$(free_udp_port)
    if pid=$(sh "$peer" start "$dir" "$port" 2>>"$dir/starter.log"); then
      export TLX_TEST_SNMPD_PORT=$port TLX_TEST_SNMPD_COMMUNITY=$SNMPD_COMMUNITY TLX_TEST_SNMPD_USER=$SNMPD_USER \
        TLX_TEST_SNMPD_AUTH_PASS=$SNMPD_AUTH_PASS TLX_TEST_SNMPD_PRIV_PASS=$SNMPD_PRIV_PASS
      break
    fi
    pid=
  done
fi
[ -n "$pid" ] || echo "with_snmpd: no snmpd ($(tail -n 1 "$dir/starter.log" 2>/dev/null)); its tests skip"
wine "$exe" "$@"
