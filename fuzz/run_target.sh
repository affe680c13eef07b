#!/bin/sh
# Runs one fuzz target: first every input of its corpus (the seeds and the
# kept findings), then new inputs. New inputs and whatever fails are written
# to WORK_DIR, never to the corpus.
#
# With SECONDS 0 (CTest's own runs) the run is the same every time: a fixed
# seed, RUNS inputs in all, from the corpus alone (the new inputs of an
# earlier run are cleared first). With SECONDS above 0 (scripts/fuzz.sh) it
# runs unseeded for that long, and new inputs gather from run to run.
#   run_target.sh TARGET CORPUS_DIR WORK_DIR RUNS SECONDS [libFuzzer options...]
set -eu
target=$1 corpus=$2 work=$3 runs=$4 seconds=$5
shift 5
seed=1
if [ "$seconds" -eq 0 ]; then
  rm -rf "$work/new"
  # The same inputs need the same addresses too: the fuzzer learns from the
  # values the code compares and from how deep the stack goes. Its periodic
  # reload of the corpus is timed, so it is left out.
  set -- -seed="$seed" -runs="$runs" -reload=0 "$@"
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    set -- setarch "$(uname -m)" -R "$target" "$@"
  else
    echo "run_target.sh: address randomization cannot be turned off here; runs may differ" >&2
    set -- "$target" "$@"
  fi
else
  set -- "$target" -max_total_time="$seconds" "$@"
fi
mkdir -p "$work/new"
exec "$@" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/new" "$corpus"
