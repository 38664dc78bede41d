#!/usr/bin/env bash
# Builds the benchmark programs (Release) and prints all their figures as
# one table: each of ours beside its reference measured in the same run
# (the reference MCP server of the official TypeScript SDK under Node,
# /bin/true, nginx, a memchr scan, the paired link over plain HTTP), the
# ratio, and the goal.
# Usage: bench/run.sh [build-dir] [http-seconds-per-round]
#   (defaults: build-bench, 5). Needs node and npm (the reference server is
#   installed into the build directory on first use), wrk, nginx and openssl; the
#   tray figures need Xvfb, dbus-daemon and trayer and are left out
#   without them; the team hub's figures need nats-server
#   (TEAM_OUTAGE_SECONDS=10 shortens its stopped hub from a minute). Loads
#   run on loopback only, inside a network namespace of their own when run
#   as root.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-bench}")
http_seconds=${2:-5}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target brindlemar mcp_bench redact_bench ops_bench \
  blackboard_bench http_dashboard_bench tray_memory_bench guard_bench inbox_bench peer_tls_bench \
  stream_bench stranger_bench team_bench team_lock_bench >/dev/null

# The reference MCP server, from the npm registry into the build directory.
reference=()
ref_dir="$dir/node-reference"
ref_main="$ref_dir/node_modules/@modelcontextprotocol/server-memory/dist/index.js"
if [[ ! -f $ref_main ]] && command -v npm >/dev/null; then
  mkdir -p "$ref_dir"
  npm install --prefix "$ref_dir" --no-audit --no-fund --silent \
    @modelcontextprotocol/server-memory >/dev/null 2>&1 || true
fi
if [[ -f $ref_main ]] && command -v node >/dev/null; then
  reference=("$(command -v node)" "$ref_main")
else
  echo "bench: the Node reference server is not available; its column stays empty" >&2
fi

{
  "$dir/bench/mcp_bench" "${reference[@]}"
  "$dir/bench/blackboard_bench" "${reference[@]}"
  "$dir/bench/redact_bench"
  "$dir/bench/ops_bench"
  "$dir/bench/guard_bench"
  "$dir/bench/inbox_bench"
  "$dir/bench/peer_tls_bench"
  # A server without the event stream fails here with the reason; the
  # other figures still follow.
  "$dir/bench/stream_bench" || echo "bench: stream_bench failed (its reason is above)" >&2
  "$dir/bench/stranger_bench" || echo "bench: stranger_bench failed (its reason is above)" >&2
  # Needs nats-server; a lost or doubled card makes it fail.
  "$dir/bench/team_bench" --outage-seconds "${TEAM_OUTAGE_SECONDS:-60}" ||
    echo "bench: team_bench failed (its reason is above)" >&2
  # Needs nats-server and git; without them it says so and the rest follows.
  "$dir/bench/team_lock_bench" || echo "bench: team_lock_bench failed (its reason is above)" >&2
  BM_BENCH_ROWS=1 bash bench/http_bench.sh "$dir" "$http_seconds"
  # "name value unit" lines of the tray benchmark become rows of their own.
  "$dir/bench/tray_memory_bench" 2>/dev/null |
    awk '{ printf "row\t%s\t%s\t-\t-\t%s\t-\t-\n", $1, $2, $3 }' || true
} | awk -F'\t' -v OFS='\t' '
  BEGIN { print "figure", "brindlemar", "reference", "ratio", "unit", "goal", "met" }
  $1 == "row" { $1 = ""; sub(/^\t/, ""); print }' | column -t -s $'\t'
