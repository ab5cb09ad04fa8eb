#!/usr/bin/env bash
# Runs one fuzz target of the fuzz preset: scripts/fuzz.sh <target> [seconds]; with TLX_FUZZ_RUNS=N
# it stops after N executions instead (whichever comes first).
# New inputs go to build/fuzz/work/<target>, crashes to build/fuzz/artifacts/; the checked-in corpus
# is only read. Minimise a crash with -minimize_crash=1 and add it to the corpus as crash-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-600}
case "$target" in
  message) exe=src/connection/message_fuzz; corpus=src/connection/fuzz/message; max_len=65536 ;;
  dotenv) exe=src/config/dotenv_fuzz; corpus=src/config/fuzz/dotenv; max_len=16384 ;;
  proc) exe=src/platform/proc_fuzz; corpus=src/platform/linux/fuzz/proc; max_len=16384 ;;
  registration) exe=src/agent/registration_fuzz; corpus=src/agent/fuzz/registration; max_len=16384 ;;
  anfrage) exe=src/beendeschutz/anfrage_fuzz; corpus=src/beendeschutz/fuzz/anfrage; max_len=8192 ;;
  laufmarke) exe=src/beendeschutz/laufmarke_fuzz; corpus=src/beendeschutz/fuzz/laufmarke; max_len=4096 ;;
  secrets) exe=src/secrets/secrets_fuzz; corpus=src/secrets/fuzz/secrets; max_len=4096 ;;
  dsm) exe=src/modules/monitoring/dsm_fuzz; corpus=src/modules/monitoring/fuzz/dsm; max_len=65536 ;;
  # Its modules are made once and keep state across inputs, so every input would look like a leak
  # and start a full leak scan; leaks are caught at the end of the replay and unit tests instead.
  system_updates) exe=src/modules/system_updates/system_updates_fuzz; corpus=src/modules/system_updates/fuzz; max_len=65536; extra=-detect_leaks=0 ;;
  manifest) exe=src/updater/manifest_fuzz; corpus=src/updater/fuzz/manifest; max_len=65536 ;;
  pe) exe=src/updater/pe_fuzz; corpus=src/updater/fuzz/pe; max_len=65536 ;;
  restic) exe=src/modules/backup/restic_fuzz; corpus=src/modules/backup/fuzz/restic; max_len=65536 ;;
  docker) exe=src/modules/docker/docker_fuzz; corpus=src/modules/docker/fuzz; max_len=65536 ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac

extra=${extra:-}
mkdir -p "build/fuzz/work/$target" build/fuzz/artifacts
exec "build/fuzz/$exe" "build/fuzz/work/$target" "$corpus" \
  -max_total_time="$seconds" ${TLX_FUZZ_RUNS:+-runs="$TLX_FUZZ_RUNS"} -max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=1 $extra \
  -artifact_prefix="build/fuzz/artifacts/$target-"
