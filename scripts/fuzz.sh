#!/usr/bin/env bash
# Runs the fuzz targets for a long while, side by side, each over its corpus
# in fuzz/corpus/<target>/. New inputs, and any input that fails (a file
# named crash-..., leak-..., timeout-... or oom-...), land in
# build-fuzz/fuzz/work/<target>/. Copy a failing input into the target's
# corpus when the fault is fixed, and add a case for it to the tests.
#   scripts/fuzz.sh [SECONDS_PER_TARGET (default 3600) [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3600}"
shift || true
# 0 would ask for the short seeded runs of scripts/test.sh.
if ! ((seconds > 0)); then
  echo "fuzz.sh: SECONDS_PER_TARGET must be a number above 0" >&2
  exit 2
fi

scripts/setup.sh build-fuzz -DTOLVARE_FUZZ=ON -DTOLVARE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVARE_FUZZ_SECONDS="$seconds"
filter="."
if (($#)); then filter="^($(IFS='|'; echo "$*"))\$"; fi
status=0
(cd build-fuzz && ctest -L fuzz -R "$filter" -j"$(nproc)" --timeout $((seconds + 600)) \
   --output-on-failure) || status=$?
ls -l build-fuzz/fuzz/work/*/{crash,leak,timeout,oom}-* 2>/dev/null || echo "fuzz: no failing inputs"
exit "$status"
