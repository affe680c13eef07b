#!/usr/bin/env python3
"""zopfli's rung CPU against the model the perfecting plan reckons with.

  rung_cpu.py BUILD_DIR [--art DIR] [--bulletins 100] [--synthetic 60]

Builds bench/rung_cpu.cpp against BUILD_DIR's archiver library (a Release
build, as bench/run.sh makes), then runs it on the first night of the live
board of real ANSI screens (--art) and on a synthetic board, one process
on each core this process may use, and prints, for each board and size
band, what perfected_stream spent on each zopfli rung (15, 200 and 1,000
iterations, fewer on a large file) against what expected_work reckons (the
sum of each, and the spread of the files' ratios). The constants of
expected_work come from these figures.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BANDS = ((0, 1000), (1000, 4000), (4000, 16000), (16000, 1 << 30))


def build(build_dir, out):
    cache = open(os.path.join(build_dir, "CMakeCache.txt")).read().splitlines()
    zopfli = next(l.split("=", 1)[1] for l in cache if l.startswith("ZOPFLI_STATIC_LIBRARY"))
    libs = os.path.join(build_dir, "targets")
    includes = ["-I" + os.path.join(ROOT, d) for d in
                ("pkzip", "pkzip/packing", "pkzip/sys", "pkzip/zip", "posix", "dos")]
    subprocess.run(["g++", "-std=c++20", "-O2"] + includes +
                   [os.path.join(HERE, "rung_cpu.cpp"),
                    os.path.join(libs, "pkzip", "libtolvare_pkzip.a"),
                    os.path.join(libs, "posix", "libtolvare_posix.a"),
                    os.path.join(libs, "dos", "libtolvare_dos.a"),
                    zopfli, "-ldeflate", "-lz", "-lpthread", "-o", out], check=True)


def run(driver, files):
    cores = sorted(os.sched_getaffinity(0))
    parts = [files[k::len(cores)] for k in range(len(cores))]
    procs = [subprocess.Popen(["taskset", "-c", str(c), driver] + p, stdout=subprocess.PIPE,
                              text=True) for c, p in zip(cores, parts) if p]
    rows = []
    for p in procs:
        out, _ = p.communicate()
        for line in out.splitlines():
            f = line.split()
            rows.append([int(f[0])] + [float(x) for x in f[1:10]])
    return rows


def report(name, rows):
    print("### %s, %d files" % (name, len(rows)))
    print()
    print("| bytes | files | 15 it: spent / expected | files' ratios | "
          "200 it: spent / expected | files' ratios | "
          "1,000 it: spent / expected | files' ratios |")
    print("|---|---:|---:|---|---:|---|---:|---|")
    for lo, hi in BANDS + ((0, 1 << 30),):
        band = [r for r in rows if lo <= r[0] < hi]
        if not band:
            continue
        cells = []
        for spent, expected in ((2, 3), (5, 6), (8, 9)):
            ratios = sorted(r[spent] / r[expected] for r in band)
            cells.append("%.2f" % (sum(r[spent] for r in band) / sum(r[expected] for r in band)))
            cells.append("%.2f to %.2f (median %.2f)" % (ratios[0], ratios[-1],
                                                         statistics.median(ratios)))
        label = "all" if hi == 1 << 30 and lo == 0 else "%d to %d" % (lo, hi)
        print("| %s | %d | %s |" % (label, len(band), " | ".join(cells)))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--art")
    parser.add_argument("--bulletins", default="100")
    parser.add_argument("--synthetic", default="60")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tvr") as root:
        driver = os.path.join(root, "rung_cpu")
        build(os.path.abspath(args.build_dir), driver)
        boards = [("synthetic board", ["synthetic", args.synthetic, "7"])]
        if args.art:
            screens = sorted(os.path.join(args.art, f) for f in os.listdir(args.art)
                             if f.lower().endswith(".ans"))
            boards.insert(0, ("ANSI board", ["night", args.bulletins, "0", "1"] + screens))
        for name, how in boards:
            where = os.path.join(root, name.split()[0])
            os.makedirs(where)
            subprocess.run([sys.executable, os.path.join(HERE, "gen_board.py"), where] + how,
                           check=True)
            report(name, run(driver, sorted(os.path.join(where, f) for f in os.listdir(where))))


if __name__ == "__main__":
    main()
