#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test,
# then a short fuzz run, the suite once more under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the tests that run threads under
# ThreadSanitizer. BRINDLEMAR_TSAN=0 leaves the last pass out.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
# Compiler cache entries that do not depend on where the tree is checked
# out, so that a fresh clone (as in CI) reuses earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=ON -DBRINDLEMAR_BUILD_BENCH=OFF
ctest --test-dir build --output-on-failure -j "$jobs"
# A short run of every fuzz target from its seed corpus (fuzz/run.sh 600 is
# the long run).
bash fuzz/run.sh "${BRINDLEMAR_FUZZ_SECONDS:-10}" build-fuzz
# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (-O1 with line tables: quicker to build, and what the sanitizers advise).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DBRINDLEMAR_SANITIZE=address,undefined -DBRINDLEMAR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# Instrumented, a desktop application or a server under a busy machine can
# miss a test's deadline; such a test is run once more.
ctest --test-dir build-asan --output-on-failure -j "$jobs" --repeat until-pass:2
# The tests whose code runs threads, under ThreadSanitizer: the listener
# and its slow-client watcher, the headless server end to end, MCP servers
# and HTTP clients in contention, and the desktop application's refresh.
# Instrumented, the desktop session can be slow enough to start that a test
# gives up on it; such a test is run once more.
if [ "${BRINDLEMAR_TSAN:-1}" != 0 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DBRINDLEMAR_SANITIZE=thread -DBRINDLEMAR_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target brindlemar http_listener_test http_e2e_test \
    contention_test app_desktop_test
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --repeat until-pass:2 \
    -R '^(Listener|ConnectionOwner|HeadlessHttp|Contention|DesktopAppTest)\.'
fi
