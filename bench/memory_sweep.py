#!/usr/bin/env python3
"""The archiver under address-space limits, in fine steps.

Adds a board of files to an old archive under `ulimit -v` limits (set in the
child with setrlimit), on a cold night (an empty stream cache) or a
perfecting night (a cache that one run without a limit filled), on the
cores given (the archiver deflates on as many workers as it may use cores).
For each limit it prints the exit status (or the signal), the archive's
entries and whether it tests whole with `unzip -t` and Python's zipfile,
and whether it is the new archive or the old one byte for byte. A run that
ends by a signal, a status other than 0 or 1, a status 0 without the new
archive or a status 1 with anything but the old archive is a fault; so is
a limit that fails above one that succeeded. Exits 1 on any fault.

  bench/memory_sweep.py build/pkzip --from 16000 --to 64000 --step 500 \\
      --night perfecting --cores 0-7 --runs 3
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import zipfile

COMMENT = b"*** Made using TOLVARE V1.0 ***"


def make_board(root, count, size):
    """`count` text files of `size` bytes, seeded: words and line ends."""
    rnd = random.Random(1)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(3000)]
    os.makedirs(os.path.join(root, "in"))
    names = []
    for i in range(count):
        r = random.Random(i)
        lines, n = [], 0
        while n < size:
            line = " ".join(r.choice(words) for _ in range(r.randint(5, 14))) + "\r\n"
            lines.append(line)
            n += len(line)
        name = "BULL%03d.BBS" % i
        with open(os.path.join(root, "in", name), "w", newline="") as f:
            f.write("".join(lines)[:size])
        names.append(name)
    return names


def make_old_archive(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("OLD.TXT", "the old archive's entry\r\n")
        z.comment = COMMENT


def run_pkzip(pkzip, root, cache, limit_kb, cores):
    def limit():
        if cores is not None:
            os.sched_setaffinity(0, cores)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if limit_kb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))

    env = {"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": cache, "HOME": root}
    p = subprocess.run([pkzip, "NEWS.ZIP", "-A", "in/*.*"], cwd=root, env=env,
                       preexec_fn=limit, capture_output=True, timeout=300)
    return p.returncode, p.stderr.decode(errors="replace").strip()


def sound(path):
    """(entries, whole): the names zipfile lists, and whether unzip -t and
    zipfile's test both pass."""
    try:
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            ok = z.testzip() is None
    except (zipfile.BadZipFile, OSError):
        return [], False
    t = subprocess.run(["unzip", "-tqq", path], capture_output=True)
    return names, ok and t.returncode == 0


def sweep(args, pkzip, limits):
    work = tempfile.mkdtemp(prefix="memory-sweep-")
    faults = []
    try:
        board = os.path.join(work, "board")
        names = make_board(board, args.files, args.size * 1024)
        expected = ["OLD.TXT"] + names
        old = os.path.join(work, "OLD.ZIP")
        make_old_archive(old)
        with open(old, "rb") as f:
            old_bytes = f.read()
        primed = os.path.join(work, "primed")
        os.makedirs(primed)
        if args.night == "perfecting":
            shutil.copy(old, os.path.join(board, "NEWS.ZIP"))
            status, err = run_pkzip(pkzip, board, primed, None, None)
            if status != 0:
                sys.exit("the run that fills the cache failed: %d %s" % (status, err))
        cores = None
        if args.cores:
            a, _, b = args.cores.partition("-")
            cores = set(range(int(a), int(b or a) + 1))
        print("limit KB | status | entries | sound | archive")
        first_success = None
        results = []
        for limit in limits:
            for _ in range(args.runs):
                archive = os.path.join(board, "NEWS.ZIP")
                shutil.copy(old, archive)
                cache = os.path.join(work, "cache")
                shutil.rmtree(cache, ignore_errors=True)
                shutil.copytree(primed, cache, symlinks=True)
                status, err = run_pkzip(pkzip, board, cache, limit, cores)
                entries, whole = sound(archive)
                with open(archive, "rb") as f:
                    is_old = f.read() == old_bytes
                kind = "old" if is_old else ("new" if entries == expected else "OTHER")
                shown = "signal %d" % -status if status < 0 else str(status)
                if status == 127 and "error while loading shared libraries" in err:
                    kind = "not started"
                print("%8d | %6s | %7d | %5s | %s" % (limit, shown, len(entries),
                                                      "yes" if whole else "NO", kind), flush=True)
                fault = None
                if status == 127 and "error while loading shared libraries" in err:
                    kind = "not started"  # the system could not load it: below the smallest
                    if first_success is not None:
                        fault = "not started above %d, which succeeded" % first_success
                elif status < 0 or status not in (0, 1):
                    fault = "status " + shown + ": " + err
                elif status == 0 and not (kind == "new" and whole):
                    fault = "status 0 without the new archive"
                elif status == 1 and not is_old:
                    fault = "status 1 without the old archive"
                elif status == 1 and first_success is not None:
                    fault = "fails above %d, which succeeded" % first_success
                if fault:
                    faults.append("%d: %s" % (limit, fault))
                if status == 0 and first_success is None:
                    first_success = limit
                results.append((limit, status))
        lowest = min((l for l, s in results if s == 0), default=None)
        print("lowest limit that succeeds: %s KB" % lowest)
    finally:
        if args.keep:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for fault in faults:
        print("FAULT at " + fault)
    return not faults


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pkzip")
    parser.add_argument("--from", dest="low", type=int, default=16000, help="KB")
    parser.add_argument("--to", dest="high", type=int, default=64000, help="KB")
    parser.add_argument("--step", type=int, default=1000, help="KB")
    parser.add_argument("--runs", type=int, default=1, help="runs at each limit")
    parser.add_argument("--night", choices=["cold", "perfecting"], default="cold")
    parser.add_argument("--cores", help="cores to run on, as 0 or 0-7 (default: all)")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=240, help="KB a file")
    parser.add_argument("--keep", action="store_true", help="keep the board and print where")
    args = parser.parse_args()
    limits = list(range(args.low, args.high + 1, args.step))
    sys.exit(0 if sweep(args, os.path.abspath(args.pkzip), limits) else 1)


if __name__ == "__main__":
    main()
