#!/usr/bin/env bash
# A board large enough for a deflate worker on each of four cores, packed
# by a cross build's programs under emulation on 1, 2 and 4 cores: each
# archive must be the native programs' archive of the same board, byte for
# byte. First the archiver alone, then the whole job (tolvare, its
# interpreter and the archiver) for two nights, the second perfecting.
#   every_core_as_native.sh CROSS_PROGRAMS NATIVE_PROGRAMS BOARD_GENERATOR
# BOARD_GENERATOR is bench/gen_board.py, whose synthetic board of a given
# size and seed is the same bytes on every machine. The archiver uses as
# many cores as its CPU affinity holds (and one worker per MiB begun),
# so each run is pinned with taskset to cores of the test's own affinity;
# with fewer than four of them the test is skipped (status 77). qemu-user's
# own trace of the system calls (QEMU_STRACE) shows the threads the
# emulated archiver starts: on N cores at least N-1 beside its own, so
# that N deflate at once. QEMU_CPU, when set, names the processor that
# qemu-user emulates.
set -euo pipefail
cross="$1" native="$2" generator="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/board_night.sh"

# 400 bulletins of both forms: 3.2 MB, four workers' worth (one for each
# MiB begun), one for each of the most cores below.
python3 "$generator" "$scratch/bulletins" synthetic 400 29 >/dev/null
size="$(du -cb "$scratch/bulletins"/BULLET* | tail -1 | cut -f1)"
[ "$size" -gt $((3 << 20)) ] || fail "the board has $size bytes, less than four workers' worth"

mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
if ((${#usable[@]} < 4)); then
  echo "every_core_as_native: ${#usable[@]} cores usable here, 4 needed: skipped"
  exit 77
fi
# cores N: the first N cores usable, as a taskset list.
cores() { local IFS=,; echo "${usable[*]:0:$1}"; }
cores_said() { if (($1 == 1)); then echo "1 core"; else echo "$1 cores"; fi; }

# pack PROGRAMS CORES ARCHIVE [TRACE]: pkzip alone, pinned, with no stream
# cache (XDG_CACHE_HOME names a file); TRACE gets qemu's system call trace.
pack() {
  local trace=()
  [ -z "${4:-}" ] || trace=(QEMU_STRACE=1)
  (cd "$scratch/plain" && taskset -c "$2" env -i PATH=/usr/bin:/bin \
     XDG_CACHE_HOME="$scratch/no-cache" ${QEMU_CPU:+QEMU_CPU="$QEMU_CPU"} "${trace[@]}" \
     "$1/pkzip" "$3" 'BULLET*' >"$scratch/pack.out" 2>"${4:-$scratch/pack.err}") ||
    { cat "$scratch/pack.out" "${4:-$scratch/pack.err}" >&2; fail "$1/pkzip on cores $2 failed"; }
}

mkdir -p "$scratch/plain"
cp "$scratch/bulletins"/* "$scratch/plain"
touch -d "$stamp" "$scratch/plain"/*
echo "a file, where no stream cache can be made" >"$scratch/no-cache"
pack "$native" "$(cores 1)" "$scratch/native.zip"
for n in 1 2 4; do
  rm -f "$scratch/cross.zip"
  pack "$cross" "$(cores "$n")" "$scratch/cross.zip" "$scratch/trace"
  cmp "$scratch/native.zip" "$scratch/cross.zip" || fail "pkzip on $n cores: the archives differ"
  threads="$({ grep -o 'clone([A-Z_|]*CLONE_THREAD' "$scratch/trace" || true; } | wc -l)"
  ((threads >= n - 1)) || fail "pkzip on $n cores started $threads threads"
  echo "every_core_as_native: pkzip on $(cores_said "$n") ($threads threads started):" \
       "the same $(stat -c %s "$scratch/cross.zip") bytes"
done

# Each number of cores: a first night from an empty cache, then a second
# from a copy of the native first night's cache, whose streams it perfects
# in helper processes beside the workers.
make_board "$scratch/native-board" "$native" "$scratch/bulletins"
make_board "$scratch/cross-board" "$cross" "$scratch/bulletins"
for n in 1 2 4; do
  caches="$scratch/caches-$n"
  mkdir -p "$caches/native-1" "$caches/cross-1"
  same_night "the job on $n cores, a first night" "$scratch/native-board" "$caches/native-1" \
    "$scratch/cross-board" "$caches/cross-1" "$(cores "$n")"
  cp -a "$caches/native-1" "$caches/native-2"
  cp -a "$caches/native-1" "$caches/cross-2"
  same_night "the job on $n cores, a second night" "$scratch/native-board" "$caches/native-2" \
    "$scratch/cross-board" "$caches/cross-2" "$(cores "$n")"
  echo "every_core_as_native: the job on $(cores_said "$n"), two nights:" \
       "the same $(stat -c %s "$scratch/cross-board/files/NEWS.ZIP") bytes"
done
