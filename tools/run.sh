#!/usr/bin/env bash
# Installs what Brindlemar needs, builds it and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh build
tools/build.sh -DBRINDLEMAR_BUILD_TESTS=OFF -DBRINDLEMAR_BUILD_BENCH=OFF
exec build/brindlemar "$@"
