#!/usr/bin/env bash
# Builds everything with ASan+UBSan and runs every test through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset debug
cmake --build --preset debug
ctest --preset debug "$@"
# The Windows executable (MinGW-w64) and its tests under Wine; skips, saying why, without them.
bash scripts/test-windows.sh
