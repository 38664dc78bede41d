#!/usr/bin/env bash
# Builds the fuzz targets with clang (fuzz/build.sh: AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for the given number of
# seconds, starting from the seed corpus in fuzz/corpus/<target>. New inputs
# go to a scratch folder; a crash leaves its input in fuzz/findings/ and
# makes the script fail.
# Usage: fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
dir=${2:-build-fuzz}
bash fuzz/build.sh "$dir"
targets=$(sed -n 's/^brindlemar_fuzzer(\([a-z_]*\).*)$/\1/p' fuzz/CMakeLists.txt)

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
