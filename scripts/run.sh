#!/usr/bin/env bash
# Builds the agent and runs it in the console from build/run (its agent directory).
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target telvarinox-agent
run=build/run
mkdir -p "$run"
cp build/release/src/agent/telvarinox-agent "$run/"
if [ ! -f "$run/.env" ]; then
  cat > "$run/.env" <<ENV
AGENT_SERVER_URL=http://127.0.0.1:5000
AGENT_ID=dev-agent
AGENT_API_KEY=dev-key-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
AGENT_LOG_LEVEL=debug
ENV
fi
echo "agent directory: $run (log: $run/telvarinox-agent.log)"
exec "$run/telvarinox-agent" "$@"
