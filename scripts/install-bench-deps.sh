#!/usr/bin/env bash
# What the benchmarks need beyond the build: the reference agents of bench/footprint and perf.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

pkgs=(zabbix-agent zabbix-agent2 linux-perf)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Installing a package may start its service where systemd runs; the benchmarks start their own.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
