#!/usr/bin/env bash
# The benchmark in one command: a Release build in build-bench, then the
# pairs of bench/bench.py (tolvare against Info-ZIP zip -9) and their table.
#   bench/run.sh [bench.py options, e.g. --runs 9 --sizes 10,100]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends time
fi
scripts/setup.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVARE_TESTS=OFF >/dev/null
python3 bench/bench.py build-bench "$@"
