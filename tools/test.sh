#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test,
# then a short fuzz run and the suite once more under sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
# A short run of every fuzz target from its seed corpus (fuzz/run.sh 600 is
# the long run).
bash fuzz/run.sh "${BRINDLEMAR_FUZZ_SECONDS:-10}" build-fuzz
# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRINDLEMAR_SANITIZE=address,undefined -DBRINDLEMAR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
