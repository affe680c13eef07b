#!/usr/bin/env python3
"""Runs the benchmark pairs and prints the table; bench/run.sh calls it.

  bench.py BUILD_DIR [--runs R] [--sizes 10,100,1000] [--keep]

For each board (synthetic boards of N bulletins, then Debian's licence texts)
it runs, pair by pair, the whole tolvare run and the same job done by
bench/zip_job.sh with Info-ZIP zip, R times each, alternating, and reports the
median wall time of each, the archive sizes, and the peak resident memory of
our archiver (the largest of its four calls in one run, measured in a
separate run through GNU time, so the timed runs carry no wrapper).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"
COMMENT = b"*** Made using TOLVARE V1.0 ***"

# What the tool is held to, each against Info-ZIP in the same run.
MAX_SIZE_RATIO = 0.94
MAX_TIME_RATIO = 2.0
# The whole job on the largest board, and one archiver call adding many
# files, against zip -9 doing the same.
MAX_LARGE_BOARD_TIME_RATIO = 0.5
LARGE_BOARD = 5000
MAX_ONE_CALL_TIME_RATIO = 0.6
ONE_CALL_FILES = 10000


def settings(archiver_dir):
    lines = ["The Backroom BBS", "B", "O", archiver_dir, "N"]
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def make_side(root, name, bulletins, archiver_dir):
    """A board directory: TOLVARE.CFG, B -> the bulletins, an empty O."""
    side = os.path.join(root, name)
    os.makedirs(os.path.join(side, "O"))
    os.symlink(os.path.relpath(bulletins, side), os.path.join(side, "B"))
    with open(os.path.join(side, "TOLVARE.CFG"), "wb") as f:
        f.write(settings(archiver_dir))
    return side


def run(argv, cwd):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=environment())
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("bench: %s failed in %s (%d): %s" % (argv[0], cwd, done.returncode,
                                                    done.stderr.decode(errors="replace")))
    return elapsed


def environment():
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    return env


def check_archive(path):
    """The entry names and the comment, after unzip has tested every entry."""
    test = subprocess.run(["unzip", "-tqq", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if test.returncode != 0:
        sys.exit("bench: unzip -t fails on %s:\n%s" % (path, test.stdout.decode(errors="replace")))
    with zipfile.ZipFile(path) as z:
        return sorted(i.filename for i in z.infolist()), z.comment


def peak_memory_kb(root, bulletins, build_dir, tolvare):
    """The largest resident set of the archiver's calls during one run."""
    wrapper_dir = os.path.join(root, "W")
    os.makedirs(wrapper_dir)
    log = os.path.join(root, "rss.log")
    wrapper = os.path.join(wrapper_dir, "pkzip")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s -a -o %s -f %%M %s "$@"\n'
                % (GNU_TIME, log, os.path.join(build_dir, "pkzip")))
    os.chmod(wrapper, 0o755)
    side = make_side(root, "m", bulletins, "..\\W")
    run([tolvare], side)
    with open(log) as f:
        values = [int(line) for line in f if line.strip().isdigit()]
    if len(values) != 4:
        sys.exit("bench: expected four archiver calls, saw %d" % len(values))
    return max(values)


def time_target(row):
    return MAX_LARGE_BOARD_TIME_RATIO if row["label"].endswith("=%d" % LARGE_BOARD) \
        else MAX_TIME_RATIO


def bench_board(label, root, bulletins, build_dir, runs):
    tolvare = os.path.join(build_dir, "tolvare")
    ours = make_side(root, "t", bulletins, "U")
    os.symlink(build_dir, os.path.join(ours, "U"))
    theirs = make_side(root, "z", bulletins, "U")
    job = ["sh", os.path.join(HERE, "zip_job.sh")]

    # One untimed pair first, so that both start from an existing archive and
    # warm caches, as on a board that runs the job every night.
    run([tolvare], ours)
    run(job, theirs)
    our_times, their_times = [], []
    for _ in range(runs):
        our_times.append(run([tolvare], ours))
        their_times.append(run(job, theirs))

    our_zip = os.path.join(ours, "O", "N.ZIP")
    their_zip = os.path.join(theirs, "O", "N.ZIP")
    our_names, our_comment = check_archive(our_zip)
    their_names, their_comment = check_archive(their_zip)
    if our_names != their_names:
        sys.exit("bench: %s: the archives hold different entries:\n%s\n%s"
                 % (label, our_names, their_names))
    if our_comment.rstrip(b"\r\n") != COMMENT:
        sys.exit("bench: %s: our archive's comment is %r" % (label, our_comment))

    files = [os.path.join(bulletins, f) for f in os.listdir(bulletins)]
    return {
        "label": label,
        "entries": len(our_names),
        "input": sum(os.path.getsize(f) for f in files),
        "our_bytes": os.path.getsize(our_zip),
        "their_bytes": os.path.getsize(their_zip),
        "our_time": statistics.median(our_times),
        "their_time": statistics.median(their_times),
        "rss": peak_memory_kb(root, bulletins, build_dir, tolvare),
    }


def bench_one_call(root, build_dir, runs, seed):
    """One pkzip call adding ONE_CALL_FILES files, against one zip -9 call."""
    files = os.path.join(root, "files")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), files, "synthetic",
                    str(ONE_CALL_FILES // 2), seed], check=True)
    names = sorted(os.listdir(files))[:ONE_CALL_FILES]
    ours = [os.path.join(build_dir, "pkzip"), "OURS.ZIP", "-A"] + names
    theirs = ["zip", "-9", "-j", "-X", "-q", "THEIRS.ZIP"] + names
    our_times, their_times = [], []
    for _ in range(runs):
        for archive in ("OURS.ZIP", "THEIRS.ZIP"):
            if os.path.exists(os.path.join(files, archive)):
                os.remove(os.path.join(files, archive))
        our_times.append(run(ours, files))
        their_times.append(run(theirs, files))
    our_names, _ = check_archive(os.path.join(files, "OURS.ZIP"))
    their_names, _ = check_archive(os.path.join(files, "THEIRS.ZIP"))
    if our_names != their_names:
        sys.exit("bench: one call: the archives hold different entries")
    return {"files": len(names), "our_time": statistics.median(our_times),
            "their_time": statistics.median(their_times),
            "our_bytes": os.path.getsize(os.path.join(files, "OURS.ZIP")),
            "their_bytes": os.path.getsize(os.path.join(files, "THEIRS.ZIP"))}


def print_one_call(r):
    speed = r["our_time"] / r["their_time"]
    print("one call adding %d files: pkzip %.2f s, zip -9 %.2f s, time %.2f%s "
          "(target <= %.1f), size %.3f"
          % (r["files"], r["our_time"], r["their_time"], speed,
             " " if speed <= MAX_ONE_CALL_TIME_RATIO else "!", MAX_ONE_CALL_TIME_RATIO,
             r["our_bytes"] / r["their_bytes"]))


def print_table(rows):
    head = ("board", "entries", "input KB", "tolvare B", "zip -9 B", "size", "tolvare ms",
            "script ms", "time", "pkzip RSS KB")
    print("  ".join("%12s" % h if i else "%-16s" % h for i, h in enumerate(head)))
    for r in rows:
        size = r["our_bytes"] / r["their_bytes"]
        speed = r["our_time"] / r["their_time"]
        cells = [
            "%-16s" % r["label"],
            "%12d" % r["entries"],
            "%12.0f" % (r["input"] / 1024),
            "%12d" % r["our_bytes"],
            "%12d" % r["their_bytes"],
            "%11.3f%s" % (size, " " if size <= MAX_SIZE_RATIO else "!"),
            "%12.1f" % (r["our_time"] * 1000),
            "%12.1f" % (r["their_time"] * 1000),
            "%11.2f%s" % (speed, " " if speed <= time_target(r) else "!"),
            "%12d" % r["rss"],
        ]
        print("  ".join(cells))
    print()
    print("targets: size <= %.2f of zip -9, time <= %.1f of the zip script, %.1f at N=%d "
          "(! = missed);" % (MAX_SIZE_RATIO, MAX_TIME_RATIO, MAX_LARGE_BOARD_TIME_RATIO,
                             LARGE_BOARD))
    print("times are medians; pkzip RSS is the largest of its four calls in one run.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="10,100,1000,%d" % LARGE_BOARD)
    parser.add_argument("--no-one-call", action="store_true",
                        help="leave out the one archiver call adding %d files" % ONE_CALL_FILES)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    # A short scratch path keeps every command line well under its limit.
    scratch = tempfile.mkdtemp(prefix="tvb", dir="/tmp")
    rows = []
    one_call = None
    try:
        boards = [("synthetic N=%s" % n, ["synthetic", n, args.seed]) for n in args.sizes.split(",")]
        licences = sorted(os.path.join(d, f) for d, _, fs in os.walk("/usr/share/common-licenses")
                          for f in fs if not os.path.islink(os.path.join(d, f)))
        if licences:
            boards.append(("common-licenses", ["texts"] + licences))
        for k, (label, how) in enumerate(boards):
            root = os.path.join(scratch, str(k))
            bulletins = os.path.join(root, "bulletins")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), bulletins] + how,
                           check=True)
            rows.append(bench_board(label, root, bulletins, build_dir, args.runs))
            print("bench: %s done" % label, file=sys.stderr)
        if not args.no_one_call:
            one_call = bench_one_call(os.path.join(scratch, "one"), build_dir, args.runs, args.seed)
            print("bench: one call done", file=sys.stderr)
    finally:
        if args.keep:
            print("bench: scratch kept in %s" % scratch, file=sys.stderr)
        else:
            shutil.rmtree(scratch)
    print_table(rows)
    if one_call:
        print_one_call(one_call)


if __name__ == "__main__":
    main()
