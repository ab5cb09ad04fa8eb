#!/usr/bin/env bash
# One monitoring cycle with N TCP checks on Linux beside the same under Wine (bench/monitoring_cycle):
# wall and CPU time per cycle, and under Wine also the CPU time wineserver spent meanwhile (the
# socket calls of a Windows program are partly served there), per cycle.
#   monitoring_cycle_wine.sh LINUX_EXE WINDOWS_EXE [CHECKS [ROUNDS]]
#   e.g. bench/monitoring_cycle_wine.sh build/release/bench/monitoring_cycle build/windows/monitoring_cycle.exe
# Uses a Wine prefix of its own under a temporary directory.
set -euo pipefail
linux=$1 windows=$2 checks=${3:-200} rounds=${4:-20}

"$linux" "$checks" "$rounds"

work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/windows/wine_prefix.sh"
wine cmd /c exit </dev/null >/dev/null 2>&1
hz=$(getconf CLK_TCK)
before=$( [ -n "$server" ] && ticks "$server" || echo 0)
start=$(date +%s%N)
wine "$windows" "$checks" "$rounds"
end=$(date +%s%N)
after=$( [ -n "$server" ] && ticks "$server" || echo 0)
if [ -n "$server" ]; then
  # The warm-up cycle and Wine's start are in this span too: an upper bound per cycle.
  awk -v t=$((after - before)) -v hz="$hz" -v n=$((rounds + 1)) -v w=$(((end - start) / 1000000)) \
    'BEGIN { printf "wineserver: %.1f ms CPU per cycle at most (%.0f ms over the %d ms run of %d cycles and Wine'"'"'s start)\n", t * 1000 / hz / n, t * 1000 / hz, w, n }'
else
  echo "wineserver: not found, its CPU time not measured"
fi
