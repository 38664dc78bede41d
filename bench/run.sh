#!/usr/bin/env bash
# Builds the benchmark programs (Release) and prints their figures as a table.
# Usage: bench/run.sh [build-dir]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target brindlemar mcp_bench redact_bench tray_memory_bench >/dev/null

printf '%-32s %12s  %s\n' "figure" "value" "unit"
{ "$dir/bench/mcp_bench"; "$dir/bench/redact_bench"; "$dir/bench/tray_memory_bench" 2>/dev/null; } |
  while read -r name value unit; do printf '%-32s %12s  %s\n' "$name" "$value" "$unit"; done
