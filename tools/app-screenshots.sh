#!/usr/bin/env bash
# Takes the screenshots in docs/: the tray menu with its recent cards, and
# the dashboard in a browser. Everything runs in a network namespace of its
# own (so port 19460 of this machine is left alone) with a scratch HOME, an
# Xvfb display, a private session bus and a tray host (trayer).
# Needs root (for the namespace), the built executable, and the packages
# xvfb dbus-daemon trayer xdotool imagemagick chromium.
# Usage: tools/app-screenshots.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
exe=$(realpath "${1:-build}/brindlemar")

if [ "${BM_SCREENSHOTS_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env BM_SCREENSHOTS_INSIDE=1 "$0" "$@"
fi
ip link set lo up

scratch=$(mktemp -d /tmp/brindlemar-shots-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config XDG_DATA_HOME=$scratch/.local/share
export XDG_RUNTIME_DIR=$scratch/run BRINDLEMAR_DATA_DIR=$scratch/data NO_AT_BRIDGE=1
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-system-bus
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_DATA_HOME/icons/hicolor/scalable/apps"
cp data/brindlemar.svg "$XDG_DATA_HOME/icons/hicolor/scalable/apps/"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
until [ -s "$scratch/display" ]; do sleep 0.1; done
export DISPLAY=:$(cat "$scratch/display")
dbus-daemon --session --nofork --address=unix:dir="$scratch" --print-address=3 3>"$scratch/bus" &
pids+=($!)
until [ -s "$scratch/bus" ]; do sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$scratch/bus")
xsetroot -solid '#2e3440' 2>/dev/null || true
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
  --transparent false --tint 0xe5e9f0 >/dev/null 2>&1 &
pids+=($!)
sleep 1

# A few cards and a lock, posted through the MCP server as an agent would.
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}'
  n=2
  while IFS='|' read -r from to title; do
    echo "{\"jsonrpc\":\"2.0\",\"id\":$n,\"method\":\"tools/call\",\"params\":{\"name\":\"post_handoff\",\"arguments\":{\"from_agent\":\"$from\",\"to_agent\":\"$to\",\"title\":\"$title\",\"summary\":\"See the card.\"}}}"
    n=$((n + 1))
  done <<'CARDS'
claude-code|gemini|Plan: split the parser into lexer and reader
gemini|claude-code|Review notes on the lexer split
codex|all|Benchmarks after the lexer split
claude-code|codex|Please add fuzz targets for the reader
cursor|claude-code|UI copy for the settings page
CARDS
  echo '{"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"acquire_file_lock","arguments":{"path":"/home/me/proj/src/reader.cc","agent":"codex","ttl_seconds":3600}}}'
} | "$exe" --mcp-stdio >/dev/null

"$exe" >"$scratch/app.log" 2>&1 &
pids+=($!)
sleep 3

# Open the menu from the tray icon, then the recent cards submenu.
tray=$(xdotool search --onlyvisible --class trayer | head -1)
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1
# The menu is the tallest of the application's windows.
menu_h=0
for w in $(xdotool search --onlyvisible --class brindlemar); do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  if [ "$HEIGHT" -gt "$menu_h" ]; then menu_x=$X menu_y=$Y menu_h=$HEIGHT; fi
done
# "Recent Agent Handoffs" is the fourth row (after a separator).
xdotool mousemove $((menu_x + 80)) $((menu_y + 67))
sleep 1.5
import -window root "$scratch/menu.png"
left=$((menu_x - 560))
[ $left -lt 0 ] && left=0
mkdir -p docs
convert "$scratch/menu.png" -crop $((1280 - left))x$((menu_h + 40))+$left+0 +repage docs/tray-menu.png
xdotool key Escape
sleep 0.5

chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1200,900 \
  --screenshot="$root/docs/dashboard.png" http://127.0.0.1:19460/ >/dev/null 2>&1
echo "wrote docs/tray-menu.png and docs/dashboard.png"
