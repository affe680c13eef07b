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
# Every file's time is this one, README.NOW's too, so that the clock of a
# run leaves no trace in its archive.
stamp="2026-12-24 12:00:00"

fail() { echo "same_archive_as_native: $*" >&2; exit 1; }

# make_board DIR PROGRAMS: the sample's bulletins and settings, the programs
# reached through a short name (the command lines have 124 characters), and
# an interpreter that pins README.NOW's time before each line runs.
make_board() {
  mkdir -p "$1/files"
  cp -r "$sample/bulletins" "$1/bulletins"
  touch -d "$stamp" "$1/bulletins"/*
  ln -s "$2" "$1/bin"
  printf '%s\r\n' 'The Lantern BBS' bulletins files bin NEWS >"$1/TOLVARE.CFG"
  cat >"$1/interpreter" <<EOF
#!/bin/sh
[ ! -f "$1/files/README.NOW" ] || touch -d "$stamp" "$1/files/README.NOW"
exec "$2/tolvare-command" "\$@"
EOF
  chmod +x "$1/interpreter"
}

# run_board DIR CACHE: one night, as cron starts it.
run_board() {
  (cd "$1" && env -i PATH=/usr/bin:/bin XDG_CACHE_HOME="$2" COMSPEC="$1/interpreter" \
     ${QEMU_CPU:+QEMU_CPU="$QEMU_CPU"} bin/tolvare </dev/null >"$1/run.log" 2>&1) || { cat "$1/run.log" >&2; fail "$1: the run failed"; }
  grep -q 'DONE!!!' "$1/run.log" || { cat "$1/run.log" >&2; fail "$1: the run did not finish"; }
  unzip -tqq "$1/files/NEWS.ZIP" || fail "$1: the archive does not test whole"
}

make_board "$scratch/native" "$native"
make_board "$scratch/cross" "$cross"

# compare WHAT NATIVE_CACHE CROSS_CACHE: one night of each from its cache.
compare() {
  local day
  for try in 1 2; do  # README.NOW holds the date: a run across midnight is repeated
    day="$(date +%F)"
    run_board "$scratch/native" "$2"
    run_board "$scratch/cross" "$3"
    [ "$(date +%F)" != "$day" ] || break
  done
  cmp "$scratch/native/files/NEWS.ZIP" "$scratch/cross/files/NEWS.ZIP" ||
    fail "$1: the archives differ"
  python3 -c 'import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None' \
    "$scratch/cross/files/NEWS.ZIP"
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
