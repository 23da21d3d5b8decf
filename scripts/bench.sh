#!/usr/bin/env bash
# Runs every benchmark of a build tree and prints their figures. Benchmarks never fail on time.
# Those that need a network namespace (devsim answers) need root.
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || { echo "$(basename "$b") exited with $?"; status=1; }
done
[ -x bench/multicast_search_bench.sh ] && { echo "== multicast_search_bench"; bench/multicast_search_bench.sh "$build" || status=1; }
exit $status
