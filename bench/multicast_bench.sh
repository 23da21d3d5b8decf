#!/usr/bin/env bash
# Searches N simulated devices (default 1000) from the tool side of a fresh test bed and prints
# devices found, wall time against the timeout and the CPU time of the searching process.
#   bench/multicast_bench.sh [build-dir] [devices] [timeout-ms] [delay-ms]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
devices=${2:-1000}
timeout=${3:-3000}
delay=${4:-200}
case $build in /*) ;; *) build="$here/$build" ;; esac
export DEVSIM="$build/tests/devsim/devsim"
echo "multicast search: $devices devices, timeout $timeout ms, delay $delay ms"
exec "$here/tests/netbed/netbed.sh" run --devices "$devices" --protocols multicast -- \
  "$build/bench/multicast_search" "$timeout" "$delay"
