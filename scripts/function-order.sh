#!/usr/bin/env bash
# Writes src/agent/agent.order: the functions that the release agent runs while it idles, linked
# to a local development platform, in the order they first run then, followed by those that only
# its start runs. lld lays them out in that order at the front of the executable
# (TLX_FUNCTION_ORDER of the release preset). At its first heartbeat the agent drops the pages
# it maps from files and never wrote (core::release_mapped_file_pages); what it runs afterwards
# comes back from a few pages at the front instead of from all over its image. Run it after changes that move much of the
# start or the idle path; a stale list only costs memory, never behaviour.
#
#   scripts/function-order.sh [seconds=100]
#
# The idle part (from the first heartbeat, after 30 s) then covers two more heartbeats, the first
# disk-version check and the modules' rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-100}
B=build/release
LOCK=${TLX_BUILD_LOCK:-/work/.build.lock}
[ -d "$(dirname "$LOCK")" ] || LOCK=${TMPDIR:-/tmp}/telvarinox-build.lock
cmake --preset release >/dev/null
flock -o "$LOCK" cmake --build --preset release -j8 --target telvarinox-agent idle_footprint function_order_trace
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
agent=$work/telvarinox-agent
cp "$B/src/agent/telvarinox-agent" "$agent"
# Every function's address; aliases share one breakpoint.
nm --defined-only "$agent" | awk '$2 ~ /^[tTwW]$/ {print $1}' | sort -u >"$work/functions"
# The idle part starts where the start's pages are dropped.
mark=$(nm --defined-only "$agent" | awk '$3 == "_ZN3tlx4core25release_mapped_file_pagesEv" {print $1}')
[ -n "$mark" ] || { echo "no core::release_mapped_file_pages in $agent" >&2; exit 1; }
TLX_TRACE_BIN=$agent TLX_TRACE_FUNCTIONS=$work/functions TLX_TRACE_OUT=$work/hits TLX_TRACE_MARK=$mark \
  "$B/bench/idle_footprint" "$B/tools/function-order/function_order_trace" "$seconds" >"$work/bench.txt" ||
  { cat "$work/bench.txt" >&2; exit 1; }
# Addresses to names: the idle ones in the order they ran, then the rest of the start's (every
# name at an address).
nm --defined-only "$agent" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' | sort -k1,1 >"$work/names"
awk '!seen[$1]++' "$work/hits.again" "$work/hits" >"$work/order"
awk 'NR == FNR { n[$1] = n[$1] ? n[$1] "\n" $2 : $2; next }
     { a = sprintf("%016s", $1); gsub(/ /, "0", a); if (a in n) print n[a] }' "$work/names" "$work/order" \
  >src/agent/agent.order
echo "src/agent/agent.order: $(wc -l <"$work/order") functions of $(wc -l <"$work/functions"), $(wc -l <"$work/hits.again") of them idle"
flock -o "$LOCK" cmake --build --preset release --target telvarinox-agent >/dev/null
