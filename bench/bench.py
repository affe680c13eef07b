#!/usr/bin/env python3
"""Runs the benchmark and prints the table; bench/run.sh calls it.

  bench.py BUILD_DIR [--runs R] [--sizes 100,1000,5000,20000] [--art DIR]
           [--cores all,2,1] [--max-nights N] [--best-up-to N] [--keep]

For each board (synthetic boards of N bulletins, and a board of real ANSI
screens when --art names a directory of .ans files) and for each core
count (all the cores this process may use, 2 and 1, through taskset) it
runs:

- the zip -9 job (bench/zip_job.sh: the same job done with Info-ZIP zip),
  R times;
- the tolvare job cold, with an empty stream cache, R times;
- nights with one cache, nothing changed between them, from the cold night
  on until the archive stays the same size two nights running (or
  --max-nights): the nights between are the perfecting nights; the night
  on which the archive reached its last size is reported as the night of
  convergence;
- the tolvare job warm on that cache, R times.

Cost is measured where it is paid: the CPU seconds of the whole job (user
and system time of every process of it, from getrusage of the children)
and its wall time, each given as a ratio to the zip -9 job's on the same
cores in the same run (medians of R). Memory is the largest resident set
of any process of the job (getrusage's ru_maxrss of the children), over
all of its nights. Every archive is checked: unzip -t, Python's zipfile
(testzip), 7z t and bsdtar -t, the same entries as the zip -9 job's.

On boards of at most --best-up-to bulletins (and the ANSI screens) the
converged archive's streams are held against the per-entry best of zopfli
--i1000 (the zopfli program, one process per core). Nothing ever uses the
caller's own ~/.cache: every run of ours gets an XDG_CACHE_HOME in the
scratch directory.
"""

import argparse
import concurrent.futures
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
COMMENT = b"*** Made using TOLVARE V1.0 ***"

# The targets, each against the zip -9 job on the same cores in the same run.
TARGETS = {
    "cold_cpu": 1.0,
    "cold_wall_1": 1.2,
    "cold_wall_2": 0.8,
    "cold_size": 1.0,
    "warm": 0.3,  # wall and CPU, up to 20,000 bulletins
    "perfecting_seconds": 10.0,  # or the zip -9 job's time where longer
    "best": 1.001,  # converged streams against zopfli --i1000's
    "nights_small": 3,  # up to 1,000 bulletins
    "rss_mb": 64,
}


def settings(archiver_dir):
    lines = ["The Backroom BBS", "B", "O", archiver_dir, "N"]
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def make_side(root, name, bulletins, build_dir):
    """A board directory: TOLVARE.CFG, B -> the bulletins, an empty O, U ->
    the build."""
    side = os.path.join(root, name)
    os.makedirs(os.path.join(side, "O"))
    os.symlink(os.path.relpath(bulletins, side), os.path.join(side, "B"))
    os.symlink(build_dir, os.path.join(side, "U"))
    with open(os.path.join(side, "TOLVARE.CFG"), "wb") as f:
        f.write(settings("U"))
    return side


def environment(cache):
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    env["XDG_CACHE_HOME"] = cache
    return env


def measure(argv, cwd, cache, cpus):
    """Runs argv on the cores `cpus` (None: all) and gives its wall seconds,
    CPU seconds and largest resident set (KB), all of its processes
    counted. Each run goes through a fresh Python process, so that
    ru_maxrss is this run's alone."""
    helper = [sys.executable, os.path.abspath(__file__), "--measure", "--"] + argv
    if cpus is not None:
        helper = ["taskset", "-c", cpus] + helper
    done = subprocess.run(helper, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment(cache))
    if done.returncode != 0:
        sys.exit("bench: %s failed in %s (%d): %s" % (argv, cwd, done.returncode,
                                                    done.stderr.decode(errors="replace")))
    wall, cpu, rss = done.stdout.decode().split()
    return float(wall), float(cpu), int(rss)


def measured_child(argv):
    """The --measure mode: runs argv, prints wall, CPU and peak RSS."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        sys.exit(done.returncode)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("%.6f %.6f %d" % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss))


def fresh_cache(root):
    return tempfile.mkdtemp(prefix="cache", dir=root)


def cache_size(cache):
    total = 0
    for d, _, fs in os.walk(cache):
        for f in fs:
            total += os.lstat(os.path.join(d, f)).st_blocks * 512
    return total


def check_archive(path):
    """The entry names and comment, after unzip, zipfile, 7z and bsdtar have
    each read every entry."""
    for argv in (["unzip", "-tqq", path], ["7z", "t", path], ["bsdtar", "-xOf", path]):
        test = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if test.returncode != 0:
            sys.exit("bench: %s fails on %s:\n%s" % (argv[0], path,
                                                    test.stderr.decode(errors="replace")))
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            sys.exit("bench: zipfile finds %s damaged in %s" % (bad, path))
        return sorted(i.filename for i in z.infolist()), z.comment


def stream_bytes(archive):
    with zipfile.ZipFile(archive) as z:
        return sum(i.compress_size for i in z.infolist())


def zopfli_size(path):
    """The size of zopfli --i1000's deflate stream of one file, or of the
    file itself where that is smaller (it would be stored)."""
    out = subprocess.run(["zopfli", "--i1000", "--deflate", "-c", path], stdout=subprocess.PIPE,
                         check=True).stdout
    return min(len(out), os.path.getsize(path))


def best_streams(archive, root):
    """The sum over the archive's entries of zopfli --i1000's streams."""
    files = os.path.join(root, "best")
    with zipfile.ZipFile(archive) as z:
        z.extractall(files)
        names = [i.filename for i in z.infolist()]
    paths = [os.path.join(files, n) for n in names]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        return sum(pool.map(zopfli_size, paths))


# kPerfectStage of pkzip/packing/stream_store.h: a finished stream.
PERFECT_STAGE = 4


def settled_cache(cache, root):
    """A copy of the cache with every entry marked perfected, as the cache
    of a board whose nights have converged: what a warm night costs once
    there is nothing left to perfect, whether or not --max-nights got
    there. The cache is pack files: magic (8), entries, an index of
    records (key 16, offset 8, length 8, stage 4) and a footer (count 8,
    the CRC of the records and the count 4, magic 8). An entry: magic (8),
    key (16), size (8), CRC (4), stage (4), length (8), check (4), stream;
    the check is the CRC of the header up to it, continued over the
    stream."""
    copy = tempfile.mkdtemp(prefix="settled", dir=root)
    shutil.rmtree(copy)
    shutil.copytree(cache, copy, symlinks=True)
    streams = os.path.join(copy, "tolvare", "streams")
    for name in os.listdir(streams):
        path = os.path.join(streams, name)
        if not name.endswith(".pack"):
            continue
        with open(path, "rb") as f:
            pack = bytearray(f.read())
        count = int.from_bytes(pack[-20:-12], "little")
        index = len(pack) - 20 - 36 * count
        for r in range(index, index + 36 * count, 36):
            pack[r + 32:r + 36] = PERFECT_STAGE.to_bytes(4, "little")
            at = int.from_bytes(pack[r + 16:r + 24], "little")
            length = int.from_bytes(pack[r + 24:r + 32], "little")
            pack[at + 36:at + 40] = PERFECT_STAGE.to_bytes(4, "little")
            check = zlib.crc32(bytes(pack[at + 52:at + length]),
                               zlib.crc32(bytes(pack[at:at + 48])))
            pack[at + 48:at + 52] = check.to_bytes(4, "little")
        pack[-12:-8] = zlib.crc32(bytes(pack[index:len(pack) - 12])).to_bytes(4, "little")
        with open(path, "wb") as f:
            f.write(pack)
    return copy


def raw_entries(path):
    """Each entry's name, CRC and raw stored bytes, but README.NOW's (its
    time and text change with every run)."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            if i.filename == "README.NOW":
                continue
            at = i.header_offset
            start = at + 30 + int.from_bytes(data[at + 26:at + 28], "little") + \
                int.from_bytes(data[at + 28:at + 30], "little")
            out.append((i.filename, i.CRC, data[start:start + i.compress_size]))
    return out


def median(values):
    return statistics.median(values)


def bench_cores(label, root, bulletins, build_dir, cpus, runs, max_nights, names):
    """One board on one set of cores."""
    tolvare = ["U/tolvare"]
    job = ["sh", os.path.join(HERE, "zip_job.sh")]
    tag = str(len(cpus.split(","))) if cpus else "all"
    theirs = make_side(root, "z" + tag, bulletins, build_dir)
    unused = fresh_cache(root)
    # One untimed zip run first, so that it starts from an existing archive
    # and warm file caches, as on a board that runs the job every night.
    measure(job, theirs, unused, cpus)
    zip_runs = [measure(job, theirs, unused, cpus) for _ in range(runs)]
    their_zip = os.path.join(theirs, "O", "N.ZIP")
    their_names, _ = check_archive(their_zip)
    if names is not None and their_names != names:
        sys.exit("bench: %s: the zip -9 archives differ in entries" % label)

    side = make_side(root, "t" + tag, bulletins, build_dir)
    archive = os.path.join(side, "O", "N.ZIP")
    cache = fresh_cache(root)
    nights = []  # (wall, cpu, rss, archive size)
    # Converged once two nights running have changed nothing.
    converged = False
    while len(nights) < max_nights and not converged:
        wall, cpu, rss = measure(tolvare, side, cache, cpus)
        nights.append((wall, cpu, rss, os.path.getsize(archive)))
        if len(nights) == 1:
            cold_archive = raw_entries(archive)
        converged = len(nights) >= 3 and nights[-1][3] == nights[-2][3] == nights[-3][3]
    # The night whose archive the later ones kept.
    last = len(nights)
    while last > 1 and nights[last - 2][3] == nights[-1][3]:
        last -= 1
    cold_runs = [nights[0][:3]]
    for _ in range(runs - 1):
        cold_side = make_side(root, "c%s%d" % (tag, len(cold_runs)), bulletins, build_dir)
        cold_runs.append(measure(tolvare, cold_side, fresh_cache(root), cpus))
        if raw_entries(os.path.join(cold_side, "O", "N.ZIP")) != cold_archive:
            sys.exit("bench: %s: two cold archives differ" % label)
    check_archive(archive)
    settled = settled_cache(cache, root)
    measure(tolvare, side, settled, cpus)  # the first may refresh the entries' times
    warm_runs = [measure(tolvare, side, settled, cpus) for _ in range(runs)]
    warm_names, comment = check_archive(archive)
    if warm_names != their_names or comment.rstrip(b"\r\n") != COMMENT:
        sys.exit("bench: %s: our archive holds other entries or comment" % label)
    perfecting = nights[1:last] or nights[1:2]
    return {
        "cores": tag,
        "zip_wall": median(r[0] for r in zip_runs),
        "zip_cpu": median(r[1] for r in zip_runs),
        "zip_bytes": os.path.getsize(their_zip),
        "cold_wall": median(r[0] for r in cold_runs),
        "cold_cpu": median(r[1] for r in cold_runs),
        "cold_bytes": nights[0][3],
        "cold_archive": cold_archive,
        "warm_wall": median(r[0] for r in warm_runs),
        "warm_cpu": median(r[1] for r in warm_runs),
        "warm_bytes": nights[-1][3],
        # The longest night that perfected.
        "perfecting_wall": max(n[0] for n in perfecting) if perfecting else 0.0,
        "perfecting_cpu": max(n[1] for n in perfecting) if perfecting else 0.0,
        "nights": last if converged else None,
        "tried": len(nights),
        "night_walls": [n[0] for n in nights],
        "night_bytes": [n[3] for n in nights],
        "rss": max([n[2] for n in nights] + [r[2] for r in cold_runs + warm_runs]),
        "cache": cache_size(cache),
        "archive": archive,
        "names": their_names,
    }


def bench_board(label, root, bulletins, build_dir, args, core_sets, best):
    rows = []
    names = None
    for cpus in core_sets:
        row = bench_cores(label, root, bulletins, build_dir, cpus, args.runs, args.max_nights,
                          names)
        names = row["names"]
        rows.append(row)
        print("bench: %s on %s cores done" % (label, row["cores"]), file=sys.stderr)
    # Byte-identical whatever the number of cores: the cold archives, and
    # the converged ones where they reached the same size.
    for row in rows[1:]:
        if row["cold_archive"] != rows[0]["cold_archive"]:
            sys.exit("bench: %s: the cold archive on %s cores differs" % (label, row["cores"]))
        if (row["nights"] is not None and rows[0]["nights"] is not None
                and row["warm_bytes"] == rows[0]["warm_bytes"]
                and raw_entries(row["archive"]) != raw_entries(rows[0]["archive"])):
            sys.exit("bench: %s: the converged archive on %s cores differs" % (label, row["cores"]))
    if best and rows[0]["nights"] is not None:
        rows[0]["best"] = best_streams(rows[0]["archive"], root)
        rows[0]["streams"] = stream_bytes(rows[0]["archive"])
    entries = len(names)
    files = [os.path.join(bulletins, f) for f in os.listdir(bulletins)]
    return {"label": label, "entries": entries,
            "input": sum(os.path.getsize(f) for f in files), "rows": rows}


def ratio(a, b):
    return a / b if b else float("inf")


def cell(value, target, fmt="%.2f"):
    text = fmt % value
    return text + ("" if target is None or value <= target else "!")


def print_table(boards, args):
    print("| board | cores | zip -9 s wall / CPU | cold wall | cold CPU | warm wall | warm CPU "
          "| longest perfecting night s (/zip) | nights | cold B /zip | converged B /zip "
          "| /zopfli i1000 | RSS MB | cache MB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for board in boards:
        size = int(board["label"].split("=")[1]) if "=" in board["label"] else 0
        for r in board["rows"]:
            cores = r["cores"]
            cold_wall_target = {"1": TARGETS["cold_wall_1"], "2": TARGETS["cold_wall_2"]}.get(cores)
            warm_target = TARGETS["warm"] if size <= 20000 else None
            perfecting_ok = r["perfecting_wall"] <= max(TARGETS["perfecting_seconds"],
                                                        r["zip_wall"])
            if r["nights"] is None:
                nights = ">%d" % r["tried"]
                nights_ok = False
            else:
                nights = str(r["nights"])
                nights_ok = size > 1000 or r["nights"] <= TARGETS["nights_small"]
            best = ""
            if "best" in r:
                best = cell(r["streams"] / r["best"], TARGETS["best"], "%.4f")
            cells = [
                board["label"], cores,
                "%.2f / %.2f" % (r["zip_wall"], r["zip_cpu"]),
                cell(ratio(r["cold_wall"], r["zip_wall"]), cold_wall_target),
                cell(ratio(r["cold_cpu"], r["zip_cpu"]), TARGETS["cold_cpu"]),
                cell(ratio(r["warm_wall"], r["zip_wall"]), warm_target),
                cell(ratio(r["warm_cpu"], r["zip_cpu"]), warm_target),
                "%.1f (%.2f)%s" % (r["perfecting_wall"], ratio(r["perfecting_wall"], r["zip_wall"]),
                                   "" if perfecting_ok else "!"),
                nights + ("" if nights_ok else "!"),
                cell(ratio(r["cold_bytes"], r["zip_bytes"]), TARGETS["cold_size"], "%.3f"),
                "%.3f" % ratio(r["warm_bytes"], r["zip_bytes"]),
                best,
                cell(r["rss"] / 1024, TARGETS["rss_mb"], "%.0f"),
                "%.0f" % (r["cache"] / 1e6),
            ]
            print("| " + " | ".join(cells) + " |")
    print()
    for board in boards:
        for r in board["rows"]:
            print("%s, %s cores: nights %s s, archives %s B" % (
                board["label"], r["cores"], ", ".join("%.2f" % w for w in r["night_walls"]),
                ", ".join(str(b) for b in r["night_bytes"])))
    print()
    print("Ratios are to the zip -9 job on the same cores in this run (medians of %d runs); "
          "! marks a missed target. cores: all = %d here." % (args.runs, len(os.sched_getaffinity(0))))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--measure":
        measured_child(sys.argv[3:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="100,1000,5000,20000")
    parser.add_argument("--cores", default="all,2,1",
                        help="core counts: all, or a number of cores (taskset)")
    parser.add_argument("--max-nights", type=int, default=8)
    parser.add_argument("--best-up-to", type=int, default=100,
                        help="compare with zopfli --i1000 on boards up to this size")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--art", help="a directory of ANSI screens (.ans) for one more board")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    usable = sorted(os.sched_getaffinity(0))
    core_sets = []
    for c in args.cores.split(","):
        core_sets.append(None if c == "all" else ",".join(str(x) for x in usable[:int(c)]))
    have_zopfli = shutil.which("zopfli") is not None

    scratch = tempfile.mkdtemp(prefix="tvb", dir="/tmp")
    boards = []
    try:
        plan = [("synthetic N=%s" % n, ["synthetic", n, args.seed], int(n) <= args.best_up_to)
                for n in args.sizes.split(",") if n]
        if args.art:
            screens = sorted(os.path.join(args.art, f) for f in os.listdir(args.art)
                             if f.lower().endswith(".ans"))
            plan.append(("ANSI art", ["art"] + screens, True))
        for k, (label, how, best) in enumerate(plan):
            root = os.path.join(scratch, str(k))
            bulletins = os.path.join(root, "bulletins")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), bulletins] + how,
                           check=True)
            boards.append(bench_board(label, root, bulletins, build_dir, args, core_sets,
                                      best and have_zopfli))
            shutil.rmtree(root, ignore_errors=True)
    finally:
        if args.keep:
            print("bench: scratch kept in %s" % scratch, file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print_table(boards, args)


if __name__ == "__main__":
    main()
