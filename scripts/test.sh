#!/usr/bin/env bash
# Builds everything with ASan+UBSan and runs every test through CTest. Exits non-zero on any failure.
# Uses the machine's cores (TLX_JOBS overrides); compile jobs are also bounded by memory, since one
# sanitizer compile takes up to about 1.5 GB.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cores=$(nproc)
mem_jobs=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1500000 ))
[ "$mem_jobs" -ge 1 ] || mem_jobs=1
jobs=${TLX_JOBS:-$(( cores < mem_jobs ? cores : mem_jobs ))}
export TLX_JOBS=$jobs
# The tests must leave the machine as they found it: system-wide places the agent writes are listed
# before and after, and any change fails the run.
snapshot() {
  for d in /etc/xdg/autostart /run/systemd /etc/systemd/system /var/lib; do
    echo "== $d"
    ls -A "$d" 2>/dev/null || echo "(absent)"
  done
}
before=$(snapshot)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "${TLX_TEST_JOBS:-$cores}" "$@"
# The Debian package in a throw-away root (release build of the agent and the platform).
bash scripts/test-package-deb.sh
# The Windows executable (MinGW-w64) and its tests under Wine; skips, saying why, without them.
bash scripts/test-windows.sh
after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "test.sh: the tests changed the machine outside their temporary directories:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
