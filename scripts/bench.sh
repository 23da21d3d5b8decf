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
for s in bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$build" || { echo "$(basename "$s") exited with $?"; status=1; }
done
exit $status
