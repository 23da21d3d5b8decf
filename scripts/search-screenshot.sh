#!/usr/bin/env bash
# Screenshot of the search page after the start-up search: the tool runs under Xvfb on the tool
# side of a private test bed whose device side holds simulated devices (nothing reaches the
# machine's own interfaces). Needs root, Xvfb and ImageMagick's import.
#
#   scripts/search-screenshot.sh [BUILD_DIR] [OUT.png] [DEVICES]
# PROTOCOL=0 searches by multicast, PROTOCOL=1 by the device SDK's broadcast (default: multicast
# when the multicast module is built, else the SDK search).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
out=$(realpath -m "${2:-$here/$build/search-page.png}")
devices=${3:-12}
app="$here/$build/app/JTDeviceTool"
[ -x "$app" ] || { echo "tool not built: $app (run make build)" >&2; exit 1; }
command -v Xvfb >/dev/null && command -v import >/dev/null || { echo "needs xvfb and imagemagick" >&2; exit 1; }

protocol=${PROTOCOL:-$([ -d "$here/$build/multicast" ] && echo 0 || echo 1)}
# A private copy of the tool's directory, so the chosen protocol does not touch the build's config.
run=$(mktemp -d)
inner=$(mktemp)
trap 'rm -rf "$inner" "$run"' EXIT
cp -r "$(dirname "$app")"/{JTDeviceTool,config.xml,Language} "$run"/
cp "$(dirname "$app")"/*.qm "$run"/ 2>/dev/null || true
sed -i "s/curpro=\"[0-9]*\"/curpro=\"$protocol\"/" "$run/config.xml"
app="$run/JTDeviceTool"
cat >"$inner" <<'INNER'
#!/usr/bin/env bash
# Runs on the tool side: a private X server, the tool, a wait for its first search, the shot.
set -u
app=$1 out=$2
display=":$((100 + $$ % 800))"
Xvfb "$display" -screen 0 1700x900x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY=$display "$app" >/dev/null 2>&1 &
apid=$!
sleep "${SHOT_WAIT:-8}"
DISPLAY=$display import -window root "$out"
rc=$?
kill "$apid" 2>/dev/null; wait "$apid" 2>/dev/null
kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null
exit $rc
INNER
chmod +x "$inner"
"$here/tests/netbed/netbed.sh" run --devices "$devices" --activated -- "$inner" "$app" "$out"
echo "screenshot: $out"
