#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test,
# then a short fuzz run and the suite once more under sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
# Compiler cache entries that do not depend on where the tree is checked
# out, so that a fresh clone (as in CI) reuses earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=ON -DBRINDLEMAR_BUILD_BENCH=OFF
ctest --test-dir build --output-on-failure -j "$(nproc)"
# A short run of every fuzz target from its seed corpus (fuzz/run.sh 600 is
# the long run).
bash fuzz/run.sh "${BRINDLEMAR_FUZZ_SECONDS:-10}" build-fuzz
# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (-O1 with line tables: quicker to build, and what the sanitizers advise).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DBRINDLEMAR_SANITIZE=address,undefined -DBRINDLEMAR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
