#!/bin/sh
# run_fuzz.sh <fuzzer> <seconds> <seed dir>: a bounded libFuzzer run over a copy of the seeds;
# exit 77 (skipped) when the fuzzer was not built.
[ -x "$1" ] || { echo "fuzzer not built (no -fsanitize=fuzzer)"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cp "$3"/* "$work"/ 2>/dev/null
# One input may take many times its usual time on a loaded machine: the per-input limit catches
# hangs, not slowness.
cd "$work" && "$1" -max_total_time="$2" -error_exitcode=1 -timeout_exitcode=1 -timeout=45 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
  -print_final_stats=1 -close_fd_mask=1 "$work"
