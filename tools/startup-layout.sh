#!/usr/bin/env bash
# Writes src/startup_layout.txt: the functions of the executable that the
# short-lived processes run, which the link lays out together at the start
# of the code (CMakeLists.txt, "How the executable is linked"). Runs the
# built executable under callgrind (valgrind) on a scratch data directory:
# the inbox hook after a tool call with nothing new, the guard on an
# allowed and on a refused edit, --version, the inbox at a session's start
# and the MCP server's start (initialize, tools/list), in that order of
# priority, and lists every function of the executable each one ran.
#
# A list that is out of date is never wrong, only less effective: names
# the executable no longer has are skipped by the linker. Run it again
# after changing what those paths run, and measure (bench/inbox_bench,
# bench/guard_bench).
# Usage: tools/startup-layout.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build}/brindlemar")
out=src/startup_layout.txt
command -v valgrind >/dev/null || { echo "startup-layout: needs valgrind" >&2; exit 1; }
[ -x "$exe" ] || { echo "startup-layout: no executable at $exe" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home BRINDLEMAR_DATA_DIR=$scratch/data
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME/project/src"
: >"$scratch/empty"
for i in $(seq 20); do "$exe" post "card $i" --summary "a summary" <"$scratch/empty" >/dev/null; done
for i in $(seq 50); do
  "$exe" lock "$HOME/project/src/file$i.cc" --agent codex --ttl 3600 >/dev/null 2>&1
done

hook() {  # hook FILE EVENT: a Claude Code hook input
  printf '{"session_id":"5e551011-aaaa","transcript_path":"/tmp/t.jsonl","cwd":"%s",%s}' \
    "$HOME/project" "$2" >"$scratch/$1"
}
hook start.json '"hook_event_name":"SessionStart"'
hook tool.json '"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}'
hook allowed.json '"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"'"$HOME"'/project/src/free.cc"}'
hook refused.json '"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"'"$HOME"'/project/src/file7.cc"}'
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"layout","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}' >"$scratch/mcp.jsonl"
# The card list is left to settle (unchanged for more than a second), as it
# is after most tool calls: only then does the inbox trust its version.
sleep 3
"$exe" inbox claude-code <"$scratch/start.json" >/dev/null

n=0
run() {  # run INPUT STATUS ARGS...: one profile, checked to end as it should
  local input=$1 status=$2 rc=0
  shift 2
  n=$((n + 1))
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$scratch/profile.$n" \
    "$exe" "$@" <"$input" >/dev/null 2>"$scratch/log.$n" || rc=$?
  [ "$rc" -eq "$status" ] || { cat "$scratch/log.$n" >&2; echo "startup-layout: $* exited $rc" >&2; exit 1; }
}
run "$scratch/tool.json" 0 inbox claude-code
run "$scratch/allowed.json" 0 guard claude-code
run "$scratch/refused.json" 2 guard claude-code
run "$scratch/empty" 0 --version
rm -f "$BRINDLEMAR_DATA_DIR/sessions.json"
run "$scratch/start.json" 0 inbox claude-code
run "$scratch/mcp.jsonl" 0 --mcp-stdio

# The functions of the executable in each profile: callgrind names a
# function ("fn=(N) NAME") once and then by its number; "cfn=" names
# functions called; "ob=" is the object whose functions follow. Each
# profile's functions are sorted, so that the list is the same from run to
# run, and follow those of the profiles before it.
{
  echo "# The functions the short-lived processes run (the hooks, --version, the"
  echo "# MCP server's start), laid out first by the link. Written by"
  echo "# tools/startup-layout.sh; do not edit by hand."
  for i in $(seq "$n"); do
    awk -v exe="$exe" '
      /^ob=\(/ {
        id = $1; sub(/^ob=/, "", id); name = substr($0, length($1) + 2)
        if (name != "") objects[id] = name
        current = objects[id]; next }
      /^c(ob|fi|fe|fl)=/ { if ($1 ~ /^cob=/) { id = $1; sub(/^cob=/, "", id); name = substr($0, length($1) + 2); if (name != "") objects[id] = name }; next }
      /^cfn=\(/ {
        id = $1; sub(/^cfn=/, "", id); name = substr($0, length($1) + 2)
        if (name != "") functions[id] = name; next }
      /^fn=\(/ {
        id = $1; sub(/^fn=/, "", id); name = substr($0, length($1) + 2)
        if (name != "") functions[id] = name
        if (current == exe) { f = functions[id]; sub(/\047.*/, "", f); print f }
      }' "$scratch/profile.$i" | LC_ALL=C sort -u
  done | awk '!seen[$0]++' | grep -v -e '^0x' -e '^('
} >"$out"
echo "startup-layout: $(grep -vc '^#' "$out") functions in $out"
