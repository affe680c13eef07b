# shellcheck shell=bash
# One night of a board, as cron starts it, for the emulation scripts that
# source this file: a board holds a set of programs and a bulletin
# directory, and a night's archive depends on nothing but the two and the
# stream cache it starts from.
#   make_board DIR PROGRAMS BULLETINS
#   run_board DIR CACHE [CORES]
# QEMU_CPU, when set, names the processor that qemu-user emulates. The
# programs run with nothing else of the caller's environment: no
# QEMU_LD_PREFIX, so an emulated program's loader and libraries are the
# target's Multi-Arch ones, as binfmt_misc finds them.

# Every file's time is this one, README.NOW's too, so that the clock of a
# run leaves no trace in its archive.
stamp="2026-12-24 12:00:00"

fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

# make_board DIR PROGRAMS BULLETINS: the bulletins and settings, the
# programs reached through a short name (the command lines have 124
# characters), and an interpreter that pins README.NOW's time before each
# line runs.
make_board() {
  mkdir -p "$1/files"
  cp -r "$3" "$1/bulletins"
  touch -d "$stamp" "$1/bulletins"/*
  ln -s "$2" "$1/bin"
  printf '%s\r\n' 'The Lantern BBS' bulletins files bin NEWS >"$1/TOLVARE.CFG"
  cat >"$1/interpreter" <<SCRIPT
#!/bin/sh
[ ! -f "$1/files/README.NOW" ] || touch -d "$stamp" "$1/files/README.NOW"
exec "$2/tolvare-command" "\$@"
SCRIPT
  chmod +x "$1/interpreter"
}

# run_board DIR CACHE [CORES]: one night, on the cores of the list CORES
# (taskset's) where it is given; the tool's interpreter and archiver
# inherit them.
run_board() {
  local pin=()
  [ -z "${3:-}" ] || pin=(taskset -c "$3")
  (cd "$1" && "${pin[@]}" env -i PATH=/usr/bin:/bin XDG_CACHE_HOME="$2" COMSPEC="$1/interpreter" \
     ${QEMU_CPU:+QEMU_CPU="$QEMU_CPU"} bin/tolvare </dev/null >"$1/run.log" 2>&1) ||
    { cat "$1/run.log" >&2; fail "$1: the run failed"; }
  grep -q 'DONE!!!' "$1/run.log" || { cat "$1/run.log" >&2; fail "$1: the run did not finish"; }
  unzip -tqq "$1/files/NEWS.ZIP" || fail "$1: the archive does not test whole"
}

# same_night WHAT NATIVE_DIR NATIVE_CACHE CROSS_DIR CROSS_CACHE [CORES]: a
# night of the native board and one of the cross board, each from its
# cache; their archives must be the same, byte for byte.
same_night() {
  local day _
  for _ in 1 2; do  # README.NOW holds the date: a run across midnight is repeated
    day="$(date +%F)"
    run_board "$2" "$3" "${6:-}"
    run_board "$4" "$5" "${6:-}"
    [ "$(date +%F)" != "$day" ] || break
  done
  cmp "$2/files/NEWS.ZIP" "$4/files/NEWS.ZIP" || fail "$1: the archives differ"
  python3 -c 'import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None' \
    "$4/files/NEWS.ZIP" || fail "$1: zipfile finds the archive damaged"
}
