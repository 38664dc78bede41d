#!/usr/bin/env bash
# The long forms of the reliability tests that CTest runs briefly: many
# more SIGKILL rounds, a longer contention run and a long fuzz run.
# Usage: tests/soak.sh [crash-rounds] [contention-seconds] [fuzz-seconds-per-target] [build-dir]
#   (defaults: 2000, 120, 600, build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-2000}
seconds=${2:-120}
fuzz_seconds=${3:-600}
dir=${4:-build}
cmake --build "$dir" -j 2 --target brindlemar machines_tests server_tests >/dev/null
BRINDLEMAR_CRASH_ROUNDS=$rounds "$dir/tests/machines_tests" --gtest_filter='CrashSafety.*'
BRINDLEMAR_CONTENTION_SECONDS=$seconds "$dir/tests/server_tests" --gtest_filter='Contention.*'
bash fuzz/run.sh "$fuzz_seconds"
