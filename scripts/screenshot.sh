#!/usr/bin/env bash
# Takes a screenshot of the tool's main window under a private Xvfb display.
# The tool runs in its own network namespace (it searches the network at start-up); X reaches it
# through the display's socket file in /tmp/.X11-unix, which a network namespace does not hide.
#   scripts/screenshot.sh [build-dir] [output.png]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$here/$build/screenshot.png}
settle=${SCREENSHOT_SETTLE_S:-6}

command -v Xvfb >/dev/null || { echo "Xvfb missing (make deps)" >&2; exit 1; }
command -v import >/dev/null || { echo "imagemagick missing (make deps)" >&2; exit 1; }

# A display number nobody uses, derived from our pid.
disp=$(( 200 + $$ % 500 ))
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done

xvfb_pid=""
tool_pid=""
cleanup() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

Xvfb ":$disp" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X$disp" ] && break
  sleep 0.1
done
[ -S "/tmp/.X11-unix/X$disp" ] || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$disp" QT_QPA_PLATFORM=xcb
export JT_TOOL_CLOSE_AFTER_MS=$(( (settle + 4) * 1000 ))
"$here/scripts/run-tool.sh" "$build" >"$here/$build/screenshot-tool.log" 2>&1 &
tool_pid=$!
sleep "$settle"
kill -0 "$tool_pid" 2>/dev/null || { echo "the tool ended early; see $build/screenshot-tool.log" >&2; exit 1; }
import -display ":$disp" -window root "$out"
wait "$tool_pid" || true
tool_pid=""
echo "screenshot: $out"
