#!/usr/bin/env bash
# Screenshot of a clip played by the player (flat API, live frames) in a real window through its two views (overlay view
# on the left, picture view on the right), under a private Xvfb display with Mesa llvmpipe.
#   scripts/player-screenshot.sh [build-dir] [output.png]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$here/$build/screenshot-player.png}
demo=$here/$build/tests/player/platform/player_window_demo

command -v Xvfb >/dev/null || { echo "Xvfb missing (make deps)" >&2; exit 1; }
command -v import >/dev/null || { echo "imagemagick missing (make deps)" >&2; exit 1; }
[ -x "$demo" ] || ninja -C "$here/$build" player_window_demo >/dev/null

work=$(mktemp -d)
disp=$(( 200 + $$ % 500 ))
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
xvfb_pid=""
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An H.264 elementary stream with motion and colour, 8 s at 25 fps, a key frame a second.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 8 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 \
  "$work/clip.h264"

Xvfb ":$disp" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X$disp" ] && break
  sleep 0.1
done
[ -S "/tmp/.X11-unix/X$disp" ] || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$disp" QT_QPA_PLATFORM=xcb
"$demo" "$work/clip.h264" 1280 720 9000 >"$here/$build/screenshot-player.log" 2>&1 &
demo_pid=$!
sleep "${SCREENSHOT_SETTLE_S:-4}"
kill -0 "$demo_pid" 2>/dev/null || { echo "the demo ended early; see $build/screenshot-player.log" >&2; exit 1; }
import -display ":$disp" -window root "$out"
wait "$demo_pid" || true
demo_pid=""
echo "screenshot: $out"
