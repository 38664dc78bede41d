#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test,
# then a short fuzz run, the suite once more under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the tests that run threads under
# ThreadSanitizer. BRINDLEMAR_TSAN=0 leaves the last pass out.
#
# The tests spend most of their time waiting for servers, child processes
# and deadlines, so the builds of the later passes (sanitizers, fuzz
# targets) run in the background, at a lower priority than the tests,
# while the earlier passes' tests run; each pass's tests start once its
# build is done.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
# Compiler cache entries that do not depend on where the tree is checked
# out, so that a fresh clone (as in CI) reuses earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
tsan=${BRINDLEMAR_TSAN:-1}
# The code under test at the release optimisation, with line tables only
# (-g1): full debug information is most of what its compilation costs.
# Every source file as clang-format (the root .clang-format) writes it.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
# Warnings are errors in every build of the test command.
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=ON -DBRINDLEMAR_BUILD_BENCH=OFF -DBRINDLEMAR_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# The sanitizer builds: -O1 with line tables, quicker to build and what the
# sanitizers advise (the test code itself is built at -O0, tests/support.cmake).
# The AddressSanitizer + UndefinedBehaviorSanitizer build is made with clang
# and holds the fuzz targets as well (fuzz/build.sh configures it, with the
# tests): one build of the code for both, where two would differ only in the
# fuzzer's coverage counters.
bash fuzz/build.sh build-asan "$jobs" --configure-only -DBRINDLEMAR_BUILD_TESTS=ON -DBRINDLEMAR_WERROR=ON
if [ "$tsan" != 0 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DBRINDLEMAR_SANITIZE=thread -DBRINDLEMAR_BUILD_BENCH=OFF -DBRINDLEMAR_WERROR=ON >/dev/null
fi

# The background builds, in order: AddressSanitizer with the fuzz targets,
# ThreadSanitizer (only what its tests need: the executable and the two
# test executables that hold the code that runs threads). Each writes a
# file to $state when done; a failure writes "failed". The builds run in a
# process group of their own, ended if this script ends first.
state=$(mktemp -d)
background=
cleanup() {
  if [ -n "$background" ]; then kill -- -"$background" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT
later_builds() {
  nice -n 10 cmake --build build-asan -j "$jobs" && touch "$state/asan" "$state/fuzz" &&
    if [ "$tsan" != 0 ]; then
      nice -n 10 cmake --build build-tsan -j "$jobs" --target brindlemar server_tests app_tests
    fi && touch "$state/tsan"
}
set -m
(later_builds >"$state/log" 2>&1 || touch "$state/failed") &
background=$!
set +m
# Waits until the background build named $1 is done; shows its output and
# fails if a build failed.
wait_for() {
  until [ -e "$state/$1" ]; do
    if [ -e "$state/failed" ]; then
      cat "$state/log" >&2
      echo "tools/test.sh: a background build failed (above)" >&2
      exit 1
    fi
    sleep 2
  done
}

ctest --test-dir build --output-on-failure -j "$jobs"

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Each test runs once, as in the first pass: a test that allows for an
# instrumented build does so with longer deadlines (BRINDLEMAR_SANITIZED).
wait_for asan
# clang's sanitizer runtime names functions in its reports (and matches the
# leak suppressions by them) through llvm-symbolizer.
symbolizer=$(command -v llvm-symbolizer || true)
env ${symbolizer:+ASAN_SYMBOLIZER_PATH="$symbolizer"} \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# A short run of every fuzz target from its seed corpus (fuzz/run.sh 600 is
# the long run).
wait_for fuzz
bash fuzz/run.sh "${BRINDLEMAR_FUZZ_SECONDS:-10}" build-asan

# The tests whose code runs threads, under ThreadSanitizer: the listener
# and the connection engine (its loops and pool, every kind of client), the
# headless server end to end, MCP servers and HTTP clients in contention,
# and the desktop application's refresh.
wait_for tsan
if [ "$tsan" != 0 ]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
    -R '^(Listener|Engine|ConnectionOwner|HeadlessHttp|Contention|DesktopAppTest)\.'
fi
