#!/usr/bin/env bash
# Stands in for the Linux agent binary in the load tools (ping_roundtrip, idle_footprint,
# footprint): copied into the tool's agent directory as telvarinox-agent, it runs
# telvarinox-agent.exe ($TLX_WINE_AGENT) from that directory under Wine, in $WINEPREFIX (made
# and served beforehand: bench/windows/wine_load.sh). The process keeps this one's PID, so the
# tool's figures are the Windows agent's own; wineserver's share is not in them.
set -euo pipefail
d=$(cd "$(dirname "$0")" && pwd)
[ -n "${TLX_WINE_AGENT:-}" ] && [ -n "${WINEPREFIX:-}" ] || { echo "TLX_WINE_AGENT and WINEPREFIX must be set" >&2; exit 2; }
cp "$TLX_WINE_AGENT" "$d/telvarinox-agent.exe"
# The tool's credentials.dat is in the Linux store's form. The same identity (bench/agent_sandbox.h)
# goes through .env, from where the agent moves it into its own store at start.
rm -f "$d/credentials.dat"
printf 'AGENT_ID=agent-load\nAGENT_API_KEY=sk-load-key\n' >>"$d/.env"
cd "$d"
exec wine "$d/telvarinox-agent.exe"
