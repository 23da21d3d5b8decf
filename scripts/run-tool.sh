#!/usr/bin/env bash
# Starts the tool. It searches the network at start-up, so it never runs on the machine's own
# interfaces: it runs inside a private test-bed namespace, with the simulated devices of
# scripts/run-tool-devices.txt beside it (DEVSIM_ARGS replaces them).
#
# Only the bed needs root. Started by an ordinary user, the bed is made through sudo and the tool
# runs in it as that user, with the user's groups and environment, so every file it writes (its
# settings, pins and logs beside it) stays the user's; devsim runs as root on the device side.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
case $build in
  /*) dir=$build ;;
  *) dir=$here/$build ;;
esac
app="$dir/app/JTDeviceTool"
[ -x "$app" ] || { echo "tool not built: $app" >&2; exit 1; }
if [ -z "${DEVSIM_ARGS:-}" ]; then
  DEVSIM_ARGS=$(sed 's/#.*//' "$here/scripts/run-tool-devices.txt" | tr '\n' ' ')
  export DEVSIM_ARGS
fi
[ -n "${DEVSIM:-}" ] || [ ! -x "$dir/tests/devsim/devsim" ] || export DEVSIM="$dir/tests/devsim/devsim"
bed="$here/tests/netbed/netbed.sh"
if [ "$(id -u)" = 0 ]; then
  exec "$bed" run-tool "$app"
fi
user=$(id -un 2>/dev/null || id -u)
echo "run-tool: sudo makes the network bed; the tool runs in it as $user" >&2
# sudo names root in USER and LOGNAME and may tighten the umask: the tool gets the user's back.
exec sudo -E "$bed" run-tool --as "$(id -u):$(id -g):$(id -G | tr ' ' ,)" \
  /bin/sh -c 'umask "$1"; USER=$2 LOGNAME=$2; export USER LOGNAME; shift 2; exec "$@"' sh "$(umask)" "$user" "$app"
