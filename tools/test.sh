#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
