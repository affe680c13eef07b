#!/usr/bin/env bash
# The benchmark in one command: a Release build in build-bench, then
# bench/bench.py (the tolvare job's cold, perfecting and warm nights against
# the Info-ZIP zip -9 job, on all cores, 2 and 1) and its table, then
# bench/nights.py (a changing board over 30 nights and a steady one over
# 12, night by night, on boards of 100 and 1,000 bulletins).
#   bench/run.sh [--quick] [bench.py options, e.g. --runs 5 --sizes 100,1000]
# The whole takes some 45 minutes on four cores of its own; --quick (small
# boards, all cores and one, one run each, a few nights) a few minutes.
#
# The board of real ANSI screens takes them from two freely licensed
# packages, fetched once into build-bench/art: the example screens of
# Debian's ansilove (BSD-2-Clause) and the screens of the npm package
# @iniquitybbs/templates (MIT). Without them the board is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh bench zopfli util-linux
scripts/setup.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVARE_TESTS=OFF >/dev/null

art=build-bench/art
if [ ! -d "$art" ]; then
  fetch="$(mktemp -d)"
  (
    cd "$fetch"
    apt-get download ansilove >/dev/null 2>&1 && dpkg-deb -x ansilove_*.deb ansilove
    npm pack --silent @iniquitybbs/templates@3.0.86 >/dev/null 2>&1 &&
      mkdir iniquity && tar -xzf iniquitybbs-templates-3.0.86.tgz -C iniquity
  ) || true
  mkdir -p "$art.new"
  find "$fetch/ansilove/usr/share/doc/ansilove/examples" -name '*.ans' \
    -exec cp {} "$art.new/" \; 2>/dev/null || true
  find "$fetch/iniquity/package/src" -path '*/node_modules' -prune -o -name '*.ans' \
    -exec cp {} "$art.new/" \; 2>/dev/null || true
  rm -rf "$fetch"
  if [ -n "$(ls -A "$art.new")" ]; then mv "$art.new" "$art"; else rm -rf "$art.new"; fi
fi
art_option=()
[ -d "$art" ] && art_option=(--art "$art") || echo "bench: no ANSI screens to be had; that board is left out" >&2
nights=(--sizes 100,1000)
if [ "${1:-}" = "--quick" ]; then
  shift
  set -- --sizes 100,1000 --cores all,1 --runs 1 --max-nights 4 "$@"
  nights=(--sizes 100 --cores all,1 --nights 6 --steady-nights 4)
fi
python3 bench/bench.py build-bench "${art_option[@]}" "$@"
python3 bench/nights.py build-bench "${art_option[@]}" "${nights[@]}"
