#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer and the fuzzer's coverage instrumentation).
# A build directory already configured for fuzzing is only built, so the
# test command's sanitizer build (which holds the fuzz targets too) is used
# as it is. Further arguments go to the first configuration.
# --configure-only stops before building.
# Usage: fuzz/build.sh [build-dir] [jobs] [--configure-only] [cmake-arguments...]
#   (defaults: build-fuzz, 2)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
jobs=${2:-2}
shift $(($# < 2 ? $# : 2))
configure_only=false
if [ "${1:-}" = --configure-only ]; then
  configure_only=true
  shift
fi
if ! grep -qs '^BRINDLEMAR_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt"; then
  # Configured before for another compiler or purpose: start afresh.
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  # -O1 with line tables: what libFuzzer's own documentation builds with,
  # and a good deal quicker to compile than -O2 -g.
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DBRINDLEMAR_FUZZ=ON -DBRINDLEMAR_SANITIZE=address,undefined \
    -DBRINDLEMAR_BUILD_TESTS=OFF -DBRINDLEMAR_BUILD_BENCH=OFF "$@" >/dev/null
fi
if $configure_only; then exit 0; fi
targets=$(sed -n 's/^brindlemar_fuzzer(\([a-z_]*\).*)$/\1/p' fuzz/CMakeLists.txt)
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $targets >/dev/null
