#!/usr/bin/env bash
# HTTP benchmarks:
#   - GET /api/ping and GET /api/handoffs (200 cards stored, 30 listed) at
#     1, 16 and 64 concurrent clients, a new connection per request (wrk
#     with "Connection: close"), side by side with nginx serving the same
#     bytes as static files with keep-alive off, in alternating rounds;
#   - the headless server's peak resident memory under that load;
#   - dashboard rendering with 30 cards of 10 KiB and 500 locks (median);
#   - GET /api/ping over TLS 1.3 at 16 clients, a new connection and a full
#     handshake per request, beside nginx serving the same bytes over TLS
#     1.3 with a P-256 certificate key like ours (made with openssl in the
#     scratch directory) and the same key exchange (X25519, both sides'
#     default; the script checks which group each side negotiates).
# nginx runs one worker process, keep-alive off.
# Prints table rows (see bench/bench_table.h); bench/run.sh puts them into
# the one table, and so does this script when run on its own.
# Usage: bench/http_bench.sh [build-dir] [seconds-per-round]
#   (defaults: build-http, 8). Needs wrk and nginx (apt-get install wrk
#   nginx). As root it runs inside a network namespace of its own, so the
#   fixed port 19460 cannot collide with a server already running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build-http}")
seconds=${2:-8}
nginx_port=18080
nginx_tls_port=18443

if [[ -z "${BM_BENCH_IN_NETNS:-}" && $EUID -eq 0 ]] && command -v unshare >/dev/null &&
  command -v ip >/dev/null; then
  exec env BM_BENCH_IN_NETNS=1 unshare -n "$0" "$dir" "$seconds"
fi
[[ -n "${BM_BENCH_IN_NETNS:-}" ]] && ip link set lo up
for tool in wrk nginx curl openssl; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed" >&2; exit 1; }
done

cmake --build "$dir" --target brindlemar http_dashboard_bench >/dev/null

tmp=$(mktemp -d /tmp/brindlemar-http-bench-XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {  # url
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "http_bench: nothing answers at $1" >&2
  exit 1
}

# The headless server, in a scratch environment.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp" BRINDLEMAR_DATA_DIR="$tmp/data" \
  "$dir/brindlemar" &
server_pid=$!
wait_for http://127.0.0.1:19460/api/ping
idle_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")

# nginx with the same answer as a static file (its workers run as an
# unprivileged user, so the files must be readable by others).
chmod 755 "$tmp"
mkdir -p "$tmp/www/api" "$tmp/nginx"
# 200 cards, of which the listing returns the 30 newest.
for n in $(seq 200); do
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"title\":\"Card $n\",\"summary\":\"A short summary of change $n.\",\"from_agent\":\"bench\",\"files\":[\"src/a.cc\"]}" \
    http://127.0.0.1:19460/api/local-post
done
curl -s http://127.0.0.1:19460/api/ping >"$tmp/www/api/ping"
curl -s http://127.0.0.1:19460/api/handoffs >"$tmp/www/api/handoffs"
# nginx's TLS key: P-256, as the machine key of ours.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
  -keyout "$tmp/nginx/key.pem" -out "$tmp/nginx/cert.pem" 2>/dev/null
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; }
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_protocols TLSv1.3;
    ssl_ecdh_curve X25519:prime256v1;
    ssl_certificate $tmp/nginx/cert.pem;
    ssl_certificate_key $tmp/nginx/key.pem;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/api/ping"

# One wrk round; prints "requests_per_second p99_ms errors".
round() {  # url clients
  wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${seconds}s" --latency -H 'Connection: close' "$1" |
    awk '
      /Requests\/sec/ { rps = $2 }
      /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                 else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                 else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
                 p99 = v }
      /Socket errors|Non-2xx/ { errors = errors $0 }
      END { printf "%s %s %s\n", rps, p99, (errors == "" ? "none" : "yes") }'
}

# The key exchange group a TLS 1.3 handshake with OpenSSL's default client
# settings negotiates on a loopback port.
negotiated_group() {  # port
  openssl s_client -connect "127.0.0.1:$1" -tls1_3 </dev/null 2>/dev/null |
    sed -n 's/^\(Server \)\{0,1\}[Tt]emp [Kk]ey: *\([^,]*\).*/\2/p' | head -n 1
}

mean() {  # field, rounds...
  local field=$1; shift
  printf '%s\n' "$@" | awk -v f="$field" '{ s += $f; n++ } END { printf "%.1f", s / n }'
}
errors() { printf '%s\n' "$@" | awk '{ if ($3 != "none") e = "yes" } END { print (e ? e : "none") }'; }
row() { printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"; }

rows() {
  wrk -t2 -c64 -d2s -H 'Connection: close' http://127.0.0.1:19460/api/ping >/dev/null  # warm-up
  for path in /api/ping /api/handoffs; do
    for clients in 1 16 64; do
      local ours=() theirs=()
      for _ in 1 2; do
        ours+=("$(round "http://127.0.0.1:19460$path" "$clients")")
        theirs+=("$(round "http://127.0.0.1:$nginx_port$path" "$clients")")
      done
      local a b ratio met
      a=$(mean 1 "${ours[@]}")
      b=$(mean 1 "${theirs[@]}")
      ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
      met=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0 ? "yes" : "NO") }')
      [[ $(errors "${ours[@]}") == none ]] || met="NO (errors)"
      row "HTTP GET $path, $clients clients, new connection each (vs nginx)" "$a" "$b" "$ratio" \
        "requests/s" ">= 1.0x" "$met"
      row "HTTP GET $path, $clients clients, p99 latency (vs nginx)" "$(mean 2 "${ours[@]}")" \
        "$(mean 2 "${theirs[@]}")" "-" "ms" "-" "-"
    done
  done
  # TLS: the same load, a full handshake per request on both sides (wrk
  # does not resume sessions), with the key exchange each side negotiates
  # with an OpenSSL client's defaults named in the row.
  local group_ours group_theirs
  group_ours=$(negotiated_group 19460)
  group_theirs=$(negotiated_group "$nginx_tls_port")
  wrk -t2 -c16 -d2s -H 'Connection: close' https://127.0.0.1:19460/api/ping >/dev/null  # warm-up
  local ours=() theirs=()
  for _ in 1 2; do
    ours+=("$(round "https://127.0.0.1:19460/api/ping" 16)")
    theirs+=("$(round "https://127.0.0.1:$nginx_tls_port/api/ping" 16)")
  done
  local a b ratio met
  a=$(mean 1 "${ours[@]}")
  b=$(mean 1 "${theirs[@]}")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
  # The goal: no worse than before the event engine (1.21x in the same
  # comparison, docs/performance.md).
  met=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.2 ? "yes" : "NO") }')
  [[ $(errors "${ours[@]}") == none ]] || met="NO (errors)"
  row "HTTPS GET /api/ping, 16 clients, new TLS 1.3 connection each (vs nginx, 1 worker; key exchange $group_ours vs $group_theirs)" \
    "$a" "$b" "$ratio" "requests/s" ">= 1.2x" "$met"
  row "HTTPS GET /api/ping, 16 clients, p99 latency (vs nginx)" "$(mean 2 "${ours[@]}")" \
    "$(mean 2 "${theirs[@]}")" "-" "ms" "-" "-"
  row "HTTP server resident memory, idle" "$((idle_rss / 1024))" "-" "-" "MiB" "-" "-"
  row "HTTP server peak resident memory, under load" \
    "$(($(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status") / 1024))" "-" "-" "MiB" "-" "-"
  "$dir/bench/http_dashboard_bench" | while read -r name value unit; do
    if [[ $name == dashboard_render_median ]]; then
      row "dashboard render, 30 cards of 10 KiB, 500 locks" "$value" "-" "-" "$unit" "<= 5 ms" \
        "$(awk -v v="$value" 'BEGIN { print (v <= 5 ? "yes" : "NO") }')"
    else
      row "$name" "$value" "-" "-" "$unit" "-" "-"
    fi
  done
}

if [[ -n "${BM_BENCH_ROWS:-}" ]]; then
  rows
else
  rows | cut -f2- | column -t -s $'\t'
fi
