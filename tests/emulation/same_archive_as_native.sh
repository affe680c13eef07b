#!/usr/bin/env bash
# The sample board packed by a cross build's programs (under emulation) and
# by the build machine's own, from the same files and the same stream cache:
# the two archives must be the same, byte for byte. Once with an empty cache
# (a first night: libdeflate's streams) and once with a cache that the
# native programs perfected over three nights (zopfli's streams, read by
# the other architecture).
#   same_archive_as_native.sh CROSS_PROGRAMS NATIVE_PROGRAMS SAMPLE_BOARD
# QEMU_CPU, when set, names the processor that qemu-user emulates.
set -euo pipefail
cross="$1" native="$2" sample="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/board_night.sh"

make_board "$scratch/native" "$native" "$sample/bulletins"
make_board "$scratch/cross" "$cross" "$sample/bulletins"

# compare WHAT NATIVE_CACHE CROSS_CACHE: one night of each from its cache.
compare() {
  same_night "$1" "$scratch/native" "$2" "$scratch/cross" "$3"
  echo "same_archive_as_native: $1: the same $(stat -c %s "$scratch/cross/files/NEWS.ZIP") bytes"
}

mkdir -p "$scratch/cold-native" "$scratch/cold-cross"
compare "empty cache" "$scratch/cold-native" "$scratch/cold-cross"

# Three native nights perfect the streams; both builds then start from a
# copy of that cache.
mkdir -p "$scratch/nights"
for night in 1 2 3; do run_board "$scratch/native" "$scratch/nights"; done
cp -a "$scratch/nights" "$scratch/warm-native"
cp -a "$scratch/nights" "$scratch/warm-cross"
compare "cache of three nights" "$scratch/warm-native" "$scratch/warm-cross"
