#!/bin/sh
# Runs one fuzz target for a while: first every input of its corpus (the
# seeds and the kept findings), then new inputs, for SECONDS in all. New
# inputs and whatever fails are written to WORK_DIR, never to the corpus.
#   run_target.sh TARGET SECONDS CORPUS_DIR WORK_DIR [libFuzzer options...]
set -eu
target=$1 seconds=$2 corpus=$3 work=$4
shift 4
mkdir -p "$work/new"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/new" "$corpus"
