#!/usr/bin/env bash
# Starts the tool. It searches the network at start-up, so it never runs on the machine's own
# interfaces: it runs inside a private test-bed namespace, with the simulated devices of
# scripts/run-tool-devices.txt beside it (DEVSIM_ARGS replaces them).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
app="$here/$build/app/JTDeviceTool"
[ -x "$app" ] || { echo "tool not built: $app" >&2; exit 1; }
if [ -x "$here/tests/netbed/netbed.sh" ]; then
  if [ -z "${DEVSIM_ARGS:-}" ]; then
    DEVSIM_ARGS=$(sed 's/#.*//' "$here/scripts/run-tool-devices.txt" | tr '\n' ' ')
    export DEVSIM_ARGS
  fi
  [ -n "${DEVSIM:-}" ] || [ ! -x "$here/$build/tests/devsim/devsim" ] || export DEVSIM="$here/$build/tests/devsim/devsim"
  exec "$here/tests/netbed/netbed.sh" run-tool "$app"
fi
sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo -E"
exec $sudo unshare --net -- sh -c 'ip link set lo up; exec "$0"' "$app"
