#!/usr/bin/env bash
# A backup through the agent beside restic run directly, on Linux and under Wine, in one run
# (bench/backup_agent_overhead): wall and CPU time of both sides, and the agent's overhead.
#   bench/windows/backup_overhead_wine.sh [ROUNDS [MIB [FILES]]]
# Needs the release preset (the Linux agent and the tool; an ASan build would measure the
# sanitizer), the windows preset (telvarinox-agent.exe), restic on PATH and restic.exe from
# scripts/build-windows-restic.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3} mib=${2:-200} files=${3:-2000}
tool=build/release/bench/backup_agent_overhead
agent=build/release/src/agent/telvarinox-agent
exe=build/windows/src/agent/telvarinox-agent.exe
for f in "$tool" "$agent" "$exe"; do [ -f "$f" ] || { echo "missing $f (build the release and windows presets)" >&2; exit 1; }; done
restic_exe=$(scripts/build-windows-restic.sh)
echo "restic: $(restic version | head -1); restic.exe: $restic_exe; $(wine --version 2>/dev/null)"
exec "$tool" --agent "$agent" --wine-agent "$exe" --restic-exe "$restic_exe" --rounds "$rounds" --mib "$mib" --files "$files" --by-process
