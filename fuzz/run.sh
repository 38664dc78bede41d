#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs each for the given number of seconds, starting from
# the seed corpus in fuzz/corpus/<target>. New inputs go to a scratch folder;
# a crash leaves its input in fuzz/findings/ and makes the script fail.
# Usage: fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
dir=${2:-build-fuzz}
CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRINDLEMAR_FUZZ=ON -DBRINDLEMAR_SANITIZE=address,undefined \
  -DBRINDLEMAR_BUILD_TESTS=OFF -DBRINDLEMAR_BUILD_BENCH=OFF >/dev/null
targets=$(sed -n 's/^brindlemar_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
cmake --build "$dir" -j 2 --target $targets >/dev/null

mkdir -p fuzz/findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in $targets; do
  seeds=fuzz/corpus/${t#fuzz_}
  mkdir -p "$work/$t"
  if "$dir/fuzz/$t" "$work/$t" "$seeds" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix=fuzz/findings/"$t"- -print_final_stats=1 \
      >"$work/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    echo "fuzz: $t ok, $runs executions in ${seconds}s"
  else
    echo "fuzz: $t FAILED"
    tail -n 40 "$work/$t.log"
    status=1
  fi
done
exit $status
