#!/usr/bin/env bash
# Times `.ci/run` as CI runs it on a small machine: a fresh clone of HEAD pinned to the first CORES
# cores (taskset, JOBS=CORES), once with the ccache warm and once cold (CCACHE_DISABLE=1). The warm
# run needs a cache that holds this commit: a build of it first (an earlier `make build
# build-extra` here, or WARM_UP=1, which builds it once in a clone of its own, not pinned and not
# timed). Run it on a machine nothing else loads, or the figures mean little.
#   scripts/ci-timing.sh [CORES]          (default 2; WHICH="warm cold" by default)
set -euo pipefail
cores=${1:-2}
which_runs=${WHICH:-warm cold}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/ci-timing.XXXXXX)
trap 'rm -rf "$work"' EXIT
cpus=0-$((cores - 1))

clone() {
  rm -rf "$work/clone"
  git clone -q "$src" "$work/clone"
}

if [ "${WARM_UP:-0}" = 1 ]; then
  clone
  make -C "$work/clone" build build-extra >"$work/warm-up.log" 2>&1
fi

for kind in $which_runs; do
  clone
  env=(JOBS="$cores")
  [ "$kind" = cold ] && env+=(CCACHE_DISABLE=1)
  start=$(date +%s)
  status=0
  (cd "$work/clone" && env "${env[@]}" taskset -c "$cpus" /usr/bin/time -v .ci/run) >"$work/$kind.log" 2>&1 || status=$?
  end=$(date +%s)
  cp "$work/$kind.log" "/tmp/ci-timing-$kind.log"
  tests=$(grep -m1 'Total Test time (real)' "$work/$kind.log" || true)
  result=$(grep -m1 -E '[0-9]+% tests passed' "$work/$kind.log" || true)
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.0f", s}' "$work/$kind.log")
  printf '%s .ci/run on %s cores: exit %d, %d min %02d s wall, %s CPU-s; %s; %s (log: /tmp/ci-timing-%s.log)\n' \
    "$kind" "$cores" "$status" $(((end - start) / 60)) $(((end - start) % 60)) "$cpu" "${tests:-no test time}" \
    "${result:-no test result}" "$kind"
done
