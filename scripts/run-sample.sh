#!/usr/bin/env bash
# Builds tolvare and runs it on the sample board in sample/, the way an
# operator runs it: from the board's directory, where TOLVARE.CFG is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cd sample
../build/tolvare
