#!/bin/sh
# run_fuzz.sh <fuzzer> <seconds> <seed corpus>: a bounded libFuzzer run over a copy of the
# seeds; exit 77 (skipped) when the fuzzer was not built.
[ -x "$1" ] || { echo "fuzzer not built (no -fsanitize=fuzzer)"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cp "$3"/* "$work"/ && cd "$work" && "$1" -max_total_time="$2" -error_exitcode=1 -timeout_exitcode=1 -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -close_fd_mask=1 "$work"
