#!/usr/bin/env bash
# Builds the agent and the development platform, then runs both: the platform registers the
# agent (from build/run, its agent directory) with a one-time code and starts it. Type commands
# into the platform ("help" lists them); Ctrl+D or "quit" stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target telvarinox-agent devplatform
run=build/run
mkdir -p "$run"
cp build/release/src/agent/telvarinox-agent "$run/"
echo "agent directory: $run (log: $run/telvarinox-agent.log); exit password: dev-exit-password"
exec build/release/tools/devplatform/devplatform --port "${TLX_DEV_PORT:-5000}" --code DEV-CODE \
  --exit-password dev-exit-password --agent "$run/telvarinox-agent"
