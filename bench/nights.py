#!/usr/bin/env python3
"""Night after night on one cache: a changing board and a steady one.

  nights.py BUILD_DIR [--art DIR] [--sizes 100,1000] [--cores all,2,1]
            [--nights 30] [--steady-nights 12] [--kinds changing,steady]
            [--best-up-to 100]

A changing board is gen_board.py's live board: each night 5% of its
bulletins rewritten and 1% added. A steady board is the same board's
first night, night after night. Its bulletins are real ANSI screens (--art)
or, without them, synthetic ones. Each night runs the zip -9 job
(zip_job.sh) and the whole tolvare job on the same cores, one after the
other, on the same bulletins, and counts the CPU seconds of all of each
job's processes and its wall time, the archive's size and a digest of its
entries' streams, which must be the same night by night on every number
of cores. Every archive of ours is checked with unzip, zipfile, 7z and
bsdtar.

The targets: every night at most twice the zip job's CPU plus 4 CPU
seconds; on a changing board the median archive at most 0.935 of zip -9's;
on a steady one the archive never grows, by night 10 (on boards of at
most --best-up-to bulletins) it is no larger than the sum of zopfli
--i15's streams per entry, and the night it comes within 0.1% of zopfli
--i1000's is reported.
"""

import argparse
import concurrent.futures
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

import bench

HERE = os.path.dirname(os.path.abspath(__file__))
BUDGET = (2.0, 4.0)  # times the zip job's CPU, plus CPU seconds
MEDIAN_ARCHIVE = 0.935
I15_BY_NIGHT = 10


def make_night(bulletins, n, night, art):
    screens = sorted(os.path.join(art, f) for f in os.listdir(art)
                     if f.lower().endswith(".ans")) if art else []
    subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), bulletins, "night",
                    str(n), str(night), "1"] + screens, check=True)


def zopfli_size(path, iterations):
    out = subprocess.run(["zopfli", "--i%d" % iterations, "--deflate", "-c", path],
                         stdout=subprocess.PIPE, check=True).stdout
    return min(len(out), os.path.getsize(path))


ZOPFLI_SUMS = {}  # (iterations, the entries' names, CRCs and sizes): the sum


def zopfli_streams(archive, root, iterations):
    """The sum over the archive's entries of zopfli's streams, but
    README.NOW's, whose text changes every night; once for each content,
    since every number of cores ends with the same bulletins."""
    with zipfile.ZipFile(archive) as z:
        entries = [i for i in z.infolist() if i.filename != "README.NOW"]
        key = (iterations, tuple((i.filename, i.CRC, i.file_size) for i in entries))
        if key in ZOPFLI_SUMS:
            return ZOPFLI_SUMS[key]
        files = os.path.join(root, "zopfli%d" % iterations)
        names = [i.filename for i in entries]
        z.extractall(files, names)
    paths = [os.path.join(files, n) for n in names]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        total = sum(pool.map(lambda p: zopfli_size(p, iterations), paths))
    shutil.rmtree(files)
    ZOPFLI_SUMS[key] = total
    return total


def streams(archive):
    with zipfile.ZipFile(archive) as z:
        return sum(i.compress_size for i in z.infolist() if i.filename != "README.NOW")


def streams_digest(archive):
    """A digest of the entries' names and raw streams, but README.NOW's:
    the same on every number of cores when the archives are."""
    digest = hashlib.sha256()
    with zipfile.ZipFile(archive) as z, open(archive, "rb") as f:
        for i in z.infolist():
            if i.filename == "README.NOW":
                continue
            f.seek(i.header_offset)
            local = f.read(30)
            skip = int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
            f.seek(skip, os.SEEK_CUR)
            digest.update(i.filename.encode() + b"\0" + f.read(i.compress_size))
    return digest.hexdigest()[:8]


def run_nights(kind, n, cpus, args, build_dir, root):
    tag = str(len(cpus.split(","))) if cpus else "all"
    where = os.path.join(root, "%s-%d-%s" % (kind, n, tag))
    bulletins = os.path.join(where, "bulletins")
    os.makedirs(bulletins)
    theirs = bench.make_side(where, "zip", bulletins, build_dir)
    ours = bench.make_side(where, "tolvare", bulletins, build_dir)
    unused = bench.fresh_cache(where)
    cache = bench.fresh_cache(where)
    job = ["sh", os.path.join(HERE, "zip_job.sh")]
    count = args.nights if kind == "changing" else args.steady_nights
    rows = []
    for night in range(count):
        if kind == "changing" or night == 0:
            make_night(bulletins, n, night, args.art)
        if night == 0:
            bench.measure(job, theirs, unused, cpus)  # warm file caches, an old archive
        zip_wall, zip_cpu, _ = bench.measure(job, theirs, unused, cpus)
        wall, cpu, rss = bench.measure(["U/tolvare"], ours, cache, cpus)
        archive = os.path.join(ours, "O", "N.ZIP")
        bench.check_archive(archive)
        raw = sum(os.path.getsize(os.path.join(bulletins, f)) for f in os.listdir(bulletins))
        rows.append({"raw": raw, "zip_cpu": zip_cpu, "zip_wall": zip_wall, "cpu": cpu, "wall": wall,
                     "rss": rss, "bytes": os.path.getsize(archive), "streams": streams(archive),
                     "digest": streams_digest(archive),
                     "zip_bytes": os.path.getsize(os.path.join(theirs, "O", "N.ZIP"))})
    result = {"kind": kind, "n": n, "cores": tag, "rows": rows}
    if kind == "steady" and n <= args.best_up_to and shutil.which("zopfli"):
        result["i15"] = zopfli_streams(archive, where, 15)
        result["i1000"] = zopfli_streams(archive, where, 1000)
    shutil.rmtree(where, ignore_errors=True)
    return result


def report(result):
    rows = result["rows"]
    label = "%s board, N=%d, %s cores" % (result["kind"], result["n"], result["cores"])
    print("### %s" % label)
    print()
    print("| night | zip CPU s | our CPU s | /zip | within 2x+4 | our wall s | /zip | "
          "archive /zip | streams B | digest |")
    print("|---:|---:|---:|---:|---|---:|---:|---:|---:|---|")
    over = 0
    for k, r in enumerate(rows, 1):
        limit = BUDGET[0] * r["zip_cpu"] + BUDGET[1]
        ok = r["cpu"] <= limit
        over += not ok
        print("| %d | %.2f | %.2f | %.2f | %s | %.2f | %.2f | %.3f | %d | %s |" % (
            k, r["zip_cpu"], r["cpu"], r["cpu"] / r["zip_cpu"], "yes" if ok else "NO",
            r["wall"], r["wall"] / r["zip_wall"], r["bytes"] / r["zip_bytes"], r["streams"], r["digest"]))
    print()
    ratios = [r["cpu"] / r["zip_cpu"] for r in rows]
    archive = statistics.median(r["bytes"] / r["zip_bytes"] for r in rows)
    notes = ["nights over 2x zip CPU + 4 s: %d of %d" % (over, len(rows)),
             "worst night %.2f x zip CPU, median %.2f" % (max(ratios), statistics.median(ratios)),
             "largest RSS %.0f MB" % (max(r["rss"] for r in rows) / 1024),
             # What perfecting_budget() is calibrated by.
             "zip -9 job %.3f CPU microseconds a byte of bulletins; our streams %.3f of "
             "their bytes (medians)" % (
                 statistics.median(r["zip_cpu"] / r["raw"] * 1e6 for r in rows),
                 statistics.median(r["streams"] / r["raw"] for r in rows))]
    if result["kind"] == "changing":
        notes.append("median archive %.4f of zip -9's (target %.3f)%s" % (
            archive, MEDIAN_ARCHIVE, "" if archive <= MEDIAN_ARCHIVE else " !"))
    else:
        sizes = [r["streams"] for r in rows]
        grew = [k + 1 for k in range(1, len(sizes)) if sizes[k] > sizes[k - 1]]
        notes.append("archive grew on nights %s" % grew if grew else "archive never grew")
        notes.append("last archive %.3f of zip -9's" % (rows[-1]["bytes"] / rows[-1]["zip_bytes"]))
        if "i15" in result:
            at10 = sizes[min(I15_BY_NIGHT, len(sizes)) - 1]
            notes.append("night %d streams / zopfli --i15 per entry: %.4f%s" % (
                min(I15_BY_NIGHT, len(sizes)), at10 / result["i15"],
                "" if at10 <= result["i15"] else " !"))
            close = [k + 1 for k, s in enumerate(sizes) if s <= result["i1000"] * 1.001]
            notes.append("within 0.1%% of zopfli --i1000 per entry: %s (last %.4f)" % (
                "night %d" % close[0] if close else "not by night %d" % len(sizes),
                sizes[-1] / result["i1000"]))
    for note in notes:
        print("- " + note)
    print()
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--art", help="a directory of ANSI screens (.ans)")
    parser.add_argument("--sizes", default="100,1000")
    parser.add_argument("--cores", default="all,2,1")
    parser.add_argument("--nights", type=int, default=30)
    parser.add_argument("--steady-nights", type=int, default=12)
    parser.add_argument("--kinds", default="changing,steady")
    parser.add_argument("--best-up-to", type=int, default=100)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    usable = sorted(os.sched_getaffinity(0))
    core_sets = [None if c == "all" else ",".join(str(x) for x in usable[:int(c)])
                 for c in args.cores.split(",")]
    root = tempfile.mkdtemp(prefix="tvn", dir="/tmp")
    try:
        for kind in args.kinds.split(","):
            for n in (int(s) for s in args.sizes.split(",")):
                digests = []
                for cpus in core_sets:
                    result = run_nights(kind, n, cpus, args, build_dir, root)
                    report(result)
                    digests.append([r["digest"] for r in result["rows"]])
                    print("nights: %s N=%d on %s done" % (kind, n, cpus or "all"),
                          file=sys.stderr)
                differ = [k + 1 for k, night in enumerate(zip(*digests)) if len(set(night)) > 1]
                print("%s board, N=%d, on %s cores: %s\n" % (
                    kind, n, args.cores, "streams differ on nights %s !" % differ if differ else
                    "the same streams every night"))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("cores: all = %d here." % len(usable))


if __name__ == "__main__":
    main()
