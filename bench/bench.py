#!/usr/bin/env python3
"""Runs the benchmark pairs and prints the table; bench/run.sh calls it.

  bench.py BUILD_DIR [--runs R] [--sizes 10,100,1000,5000] [--art DIR] [--keep]

For each board (synthetic boards of N bulletins, Debian's licence texts, and
a board of real ANSI screens when --art names a directory of .ans files) it
runs, round by round, R times each: the same job done by bench/zip_job.sh
with Info-ZIP zip -9; the whole tolvare run cold, with an empty stream
cache of its own (a fresh XDG_CACHE_HOME each run); and the tolvare run
warm, with one cache that three untimed nights with nothing changed have
filled and perfected. It reports the median wall time of each, the
archives' sizes beside 7-Zip's (7z a -tzip -mx9 of the same entries), the
warm cache's size, and the peak resident memory of our archiver (the
largest of its calls over a cold night and the perfecting night after it,
measured in separate runs through GNU time, so the timed runs carry no
wrapper). Nothing ever uses the caller's own ~/.cache: every run of ours
gets an XDG_CACHE_HOME in the scratch directory.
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

# What the tool is held to, against Info-ZIP and 7-Zip in the same run. The
# size targets hold on boards of real screens and texts, the warm archive
# against zip -9's and 7-Zip's.
MAX_WARM_SIZE_RATIO = 0.925
MAX_WARM_7Z_RATIO = 0.985
REAL_BOARDS = ("common-licenses", "ANSI art")
MAX_COLD_TIME_RATIO = 3.0
MAX_WARM_TIME_RATIO = 0.5
# The whole job on the largest board, and one archiver call adding many
# files, against zip -9 doing the same.
LARGE_BOARD = 5000
MAX_LARGE_COLD_TIME_RATIO = 1.0
MAX_LARGE_WARM_TIME_RATIO = 0.3
MAX_ONE_CALL_TIME_RATIO = 0.6
ONE_CALL_FILES = 10000
NIGHTS = 3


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


def run(argv, cwd, cache):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=environment(cache))
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("bench: %s failed in %s (%d): %s" % (argv[0], cwd, done.returncode,
                                                    done.stderr.decode(errors="replace")))
    return elapsed


def environment(cache):
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    env["XDG_CACHE_HOME"] = cache
    return env


def fresh_cache(root):
    """A new, empty XDG_CACHE_HOME under root."""
    return tempfile.mkdtemp(prefix="cache", dir=root)


def cache_size(cache):
    """Bytes in the cache's files, and what they take on the disk."""
    apparent = disk = 0
    for d, _, fs in os.walk(cache):
        for f in fs:
            info = os.lstat(os.path.join(d, f))
            apparent += info.st_size
            disk += info.st_blocks * 512
    return apparent, disk


def seven_zip_size(root, archive):
    """7z a -tzip -mx9 of the entries of `archive`, in its order."""
    files = os.path.join(root, "7z")
    os.makedirs(files)
    with zipfile.ZipFile(archive) as z:
        names = [i.filename for i in z.infolist()]
        z.extractall(files)
    out = os.path.join(root, "7z.zip")
    subprocess.run(["7z", "a", "-tzip", "-mx9", out] + names, cwd=files, check=True,
                   stdout=subprocess.DEVNULL)
    with zipfile.ZipFile(out) as z:
        streams = sum(i.compress_size for i in z.infolist())
    return os.path.getsize(out), streams


def stream_bytes(archive):
    with zipfile.ZipFile(archive) as z:
        return sum(i.compress_size for i in z.infolist())


def check_archive(path):
    """The entry names and the comment, after unzip has tested every entry."""
    test = subprocess.run(["unzip", "-tqq", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if test.returncode != 0:
        sys.exit("bench: unzip -t fails on %s:\n%s" % (path, test.stdout.decode(errors="replace")))
    with zipfile.ZipFile(path) as z:
        return sorted(i.filename for i in z.infolist()), z.comment


def peak_memory_kb(root, bulletins, build_dir, tolvare):
    """The largest resident set of the archiver's calls over a cold night and
    the perfecting night after it, with one cache."""
    wrapper_dir = os.path.join(root, "W")
    os.makedirs(wrapper_dir)
    log = os.path.join(root, "rss.log")
    wrapper = os.path.join(wrapper_dir, "pkzip")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s -a -o %s -f %%M %s "$@"\n'
                % (GNU_TIME, log, os.path.join(build_dir, "pkzip")))
    os.chmod(wrapper, 0o755)
    side = make_side(root, "m", bulletins, "..\\W")
    cache = fresh_cache(root)
    run([tolvare], side, cache)
    run([tolvare], side, cache)
    with open(log) as f:
        values = [int(line) for line in f if line.strip().isdigit()]
    if len(values) != 8:
        sys.exit("bench: expected eight archiver calls, saw %d" % len(values))
    return max(values)


def large(row):
    return row["label"].endswith("=%d" % LARGE_BOARD)


def check_pair(label, ours, theirs):
    our_names, our_comment = check_archive(ours)
    their_names, _ = check_archive(theirs)
    if our_names != their_names:
        sys.exit("bench: %s: the archives hold different entries:\n%s\n%s"
                 % (label, our_names, their_names))
    if our_comment.rstrip(b"\r\n") != COMMENT:
        sys.exit("bench: %s: our archive's comment is %r" % (label, our_comment))
    return our_names


def bench_board(label, root, bulletins, build_dir, runs):
    tolvare = os.path.join(build_dir, "tolvare")
    cold = make_side(root, "c", bulletins, "U")
    os.symlink(build_dir, os.path.join(cold, "U"))
    warm = make_side(root, "w", bulletins, "U")
    os.symlink(build_dir, os.path.join(warm, "U"))
    theirs = make_side(root, "z", bulletins, "U")
    job = ["sh", os.path.join(HERE, "zip_job.sh")]
    unused = fresh_cache(root)
    cold_zip = os.path.join(cold, "O", "N.ZIP")
    warm_zip = os.path.join(warm, "O", "N.ZIP")
    their_zip = os.path.join(theirs, "O", "N.ZIP")

    # One untimed script run, so that it starts from an existing archive and
    # warm file caches, as on a board that runs the job every night; the
    # warm side's nights do the same for it.
    run(job, theirs, unused)
    warm_cache = fresh_cache(root)
    nights, night_times = [], []
    for _ in range(NIGHTS):
        night_times.append(run([tolvare], warm, warm_cache))
        nights.append(os.path.getsize(warm_zip))
    with open(warm_zip, "rb") as f:
        after_nights = f.read()
    run([tolvare], cold, fresh_cache(root))
    cold_times, warm_times, their_times = [], [], []
    warm_sizes = []
    for _ in range(runs):
        their_times.append(run(job, theirs, unused))
        cold_times.append(run([tolvare], cold, fresh_cache(root)))
        warm_times.append(run([tolvare], warm, warm_cache))
        warm_sizes.append(os.path.getsize(warm_zip))
    names = check_pair(label, cold_zip, their_zip)
    check_pair(label, warm_zip, their_zip)
    seven, seven_streams = seven_zip_size(root, warm_zip)
    apparent, disk = cache_size(warm_cache)

    files = [os.path.join(bulletins, f) for f in os.listdir(bulletins)]
    return {
        "label": label,
        "entries": len(names),
        "input": sum(os.path.getsize(f) for f in files),
        "cold_bytes": os.path.getsize(cold_zip),
        "warm_bytes": warm_sizes[0],
        "nights": nights,
        "night_times": night_times,
        # Perfecting went on in the timed warm runs when their archives
        # still got smaller.
        "converged": warm_sizes[-1] == warm_sizes[0],
        "their_bytes": os.path.getsize(their_zip),
        "seven_bytes": seven,
        "seven_streams": seven_streams,
        "warm_streams": stream_bytes(warm_zip),
        "cold_time": statistics.median(cold_times),
        "warm_time": statistics.median(warm_times),
        "their_time": statistics.median(their_times),
        "cache": apparent,
        "cache_disk": disk,
        "rss": peak_memory_kb(root, bulletins, build_dir, tolvare),
    }


def bench_one_call(root, build_dir, runs, seed):
    """One pkzip call adding ONE_CALL_FILES files, cold and warm, against one
    zip -9 call."""
    files = os.path.join(root, "files")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), files, "synthetic",
                    str(ONE_CALL_FILES // 2), seed], check=True)
    names = sorted(os.listdir(files))[:ONE_CALL_FILES]
    pkzip = os.path.join(build_dir, "pkzip")
    theirs = ["zip", "-9", "-j", "-X", "-q", "THEIRS.ZIP"] + names
    unused = fresh_cache(root)
    warm_cache = fresh_cache(root)
    for _ in range(NIGHTS):
        if os.path.exists(os.path.join(files, "WARM.ZIP")):
            os.remove(os.path.join(files, "WARM.ZIP"))
        run([pkzip, "WARM.ZIP", "-A"] + names, files, warm_cache)
    cold_times, warm_times, their_times = [], [], []
    for _ in range(runs):
        for archive in ("COLD.ZIP", "WARM.ZIP", "THEIRS.ZIP"):
            if os.path.exists(os.path.join(files, archive)):
                os.remove(os.path.join(files, archive))
        cold_times.append(run([pkzip, "COLD.ZIP", "-A"] + names, files, fresh_cache(root)))
        warm_times.append(run([pkzip, "WARM.ZIP", "-A"] + names, files, warm_cache))
        their_times.append(run(theirs, files, unused))
    their_names, _ = check_archive(os.path.join(files, "THEIRS.ZIP"))
    for archive in ("COLD.ZIP", "WARM.ZIP"):
        if check_archive(os.path.join(files, archive))[0] != their_names:
            sys.exit("bench: one call: the archives hold different entries")
    return {"files": len(names), "cold_time": statistics.median(cold_times),
            "warm_time": statistics.median(warm_times),
            "their_time": statistics.median(their_times),
            "cold_bytes": os.path.getsize(os.path.join(files, "COLD.ZIP")),
            "warm_bytes": os.path.getsize(os.path.join(files, "WARM.ZIP")),
            "their_bytes": os.path.getsize(os.path.join(files, "THEIRS.ZIP"))}


def mark(value, target):
    return " " if target is None or value <= target else "!"


def print_one_call(r):
    cold = r["cold_time"] / r["their_time"]
    warm = r["warm_time"] / r["their_time"]
    print("one call adding %d files: zip -9 %.2f s; pkzip cold %.2f s, time %.2f%s "
          "(target <= %.1f), size %.3f; warm %.2f s, time %.2f, size %.3f"
          % (r["files"], r["their_time"], r["cold_time"], cold,
             mark(cold, MAX_ONE_CALL_TIME_RATIO), MAX_ONE_CALL_TIME_RATIO,
             r["cold_bytes"] / r["their_bytes"], r["warm_time"], warm,
             r["warm_bytes"] / r["their_bytes"]))


def print_table(rows):
    head = ("board", "entries", "input KB", "zip -9 B", "7z B", "cold B", "warm B", "warm/zip",
            "warm/7z", "script ms", "cold ms", "warm ms", "cold x", "warm x", "cache KB",
            "RSS KB")
    print("  ".join("%10s" % h if i else "%-16s" % h for i, h in enumerate(head)))
    for r in rows:
        real = r["label"] in REAL_BOARDS
        size = r["warm_bytes"] / r["their_bytes"]
        seven = r["warm_bytes"] / r["seven_bytes"]
        cold = r["cold_time"] / r["their_time"]
        warm = r["warm_time"] / r["their_time"]
        cells = [
            "%-16s" % r["label"],
            "%10d" % r["entries"],
            "%10.0f" % (r["input"] / 1024),
            "%10d" % r["their_bytes"],
            "%10d" % r["seven_bytes"],
            "%10d" % r["cold_bytes"],
            "%10d" % r["warm_bytes"],
            "%9.3f%s" % (size, mark(size, MAX_WARM_SIZE_RATIO if real else None)),
            "%9.3f%s" % (seven, mark(seven, MAX_WARM_7Z_RATIO if real else None)),
            "%10.1f" % (r["their_time"] * 1000),
            "%10.1f" % (r["cold_time"] * 1000),
            "%10.1f" % (r["warm_time"] * 1000),
            "%9.2f%s" % (cold, mark(cold, MAX_LARGE_COLD_TIME_RATIO if large(r)
                                    else MAX_COLD_TIME_RATIO)),
            "%9.2f%s" % (warm, mark(warm, MAX_LARGE_WARM_TIME_RATIO if large(r)
                                    else MAX_WARM_TIME_RATIO)),
            "%10.0f" % (r["cache"] / 1024),
            "%10d" % r["rss"],
        ]
        print("  ".join(cells))
    print()
    for r in rows:
        print("%-16s nights 1..%d: %s ms, archives %s B; warm streams %d B, 7z's %d B (%.3f); "
              "cache %d KB on disk; %s"
              % (r["label"], NIGHTS, ", ".join("%.0f" % (t * 1000) for t in r["night_times"]),
                 ", ".join(str(n) for n in r["nights"]), r["warm_streams"],
                 r["seven_streams"], r["warm_streams"] / r["seven_streams"],
                 r["cache_disk"] // 1024,
                 "converged" if r["converged"] else "still perfecting in the warm runs"))
    print()
    print("targets (! = missed): warm size <= %.3f of zip -9 and <= %.3f of 7z on %s; "
          "cold time <= %.1f and warm <= %.1f of the zip script, %.1f and %.1f at N=%d."
          % (MAX_WARM_SIZE_RATIO, MAX_WARM_7Z_RATIO, " and ".join(REAL_BOARDS),
             MAX_COLD_TIME_RATIO, MAX_WARM_TIME_RATIO, MAX_LARGE_COLD_TIME_RATIO,
             MAX_LARGE_WARM_TIME_RATIO, LARGE_BOARD))
    print("times are medians; warm = after %d nights with one cache, nothing changed; "
          "pkzip RSS is the largest of its calls over a cold and a perfecting night." % NIGHTS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="10,100,1000,%d" % LARGE_BOARD)
    parser.add_argument("--no-one-call", action="store_true",
                        help="leave out the one archiver call adding %d files" % ONE_CALL_FILES)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--art", help="a directory of ANSI screens (.ans) for one more board")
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
        if args.art:
            screens = sorted(os.path.join(args.art, f) for f in os.listdir(args.art)
                             if f.lower().endswith(".ans"))
            boards.append(("ANSI art", ["art"] + screens))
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
