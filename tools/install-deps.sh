#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test Brindlemar.
# Usage: tools/install-deps.sh [build|test|bench]   (default: test)
set -euo pipefail

what=${1:-test}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

build_pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld
  nlohmann-json3-dev libsimdjson-dev libre2-dev libcurl4-openssl-dev libfmt-dev libssl-dev libuv1-dev
  libtomlplusplus-dev libnats-dev
  libgtk-3-dev libayatana-appindicator3-dev libavahi-client-dev libavahi-glib-dev
  librsvg2-common
)
test_pkgs=(
  libgtest-dev libgmock-dev
  xvfb xauth dbus-daemon trayer xdotool xclip imagemagick iproute2 avahi-daemon
  desktop-file-utils man-db chromium
  clang-19 libclang-rt-19-dev llvm clang-format git python3 nodejs curl
  nats-server
)
# bench/run.sh: the references it measures against; tools/startup-layout.sh:
# valgrind.
bench_pkgs=(nginx wrk curl valgrind)

# npm: Debian's package, unless a Node.js that bundles its own is installed
# (such builds conflict with Debian's npm).
if ! command -v npm >/dev/null; then test_pkgs+=(npm); fi

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ]; then pkgs+=("${test_pkgs[@]}"); fi
if [ "$what" = bench ]; then pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The agent hosts the setup tests register with (their `mcp add` / `mcp
# list` work offline), from npm into a cache folder, not globally. The tests
# skip with the reason when they are missing; a failed download is not fatal.
if [ "$what" != build ]; then
  hosts_dir="${XDG_CACHE_HOME:-$HOME/.cache}/brindlemar/agent-hosts"
  hosts=()
  for h in claude:@anthropic-ai/claude-code codex:@openai/codex gemini:@google/gemini-cli; do
    [ -x "$hosts_dir/node_modules/.bin/${h%%:*}" ] || hosts+=("${h#*:}")
  done
  if [ ${#hosts[@]} -gt 0 ]; then
    mkdir -p "$hosts_dir"
    npm install --prefix "$hosts_dir" --no-audit --no-fund --loglevel=error \
      "${hosts[@]}" >/dev/null ||
      echo "install-deps: the agent hosts could not be installed from npm; their tests will skip" >&2
  fi
fi
