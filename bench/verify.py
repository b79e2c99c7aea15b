#!/usr/bin/env python3
"""Verifies the archives of the bench data sets with our check and with `unzip -t`, side by side
in one run, and prints medians of wall time, CPU-seconds and peak memory, with the ratio.

Both check the archive `zip -6` makes of each set, then our own archive of it, so both read the
same bytes. Each runs BENCH_REPS times (default 3); the file cache is warm for both (one read
before the first timed run). Target: ours at least 3x faster than `unzip -t` in wall time.

Usage: bench/verify.py BIN [SET...]    (BIN: the quillfen-archive front end)
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

from run import DATA, MIB, REPS, WORK, measure


def bench_set(name, binary):
    work = os.path.join(WORK, "verify-" + name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    archives = {"zip -6": os.path.join(work, "zip.zip"), "ours": os.path.join(work, "ours.zip")}
    subprocess.run(["zip", "-6", "-r", "-q", archives["zip -6"], name], cwd=DATA, check=True)
    subprocess.run([binary, "pack", archives["ours"], name], cwd=DATA, check=True,
                   stdout=subprocess.DEVNULL)
    checkers = {
        "quillfen": lambda archive: [binary, "verify", archive],
        "unzip -t": lambda archive: ["unzip", "-tqq", archive],
    }
    ok = True
    for made_by, archive in archives.items():
        with open(archive, "rb") as warm:
            while warm.read(1 << 24):
                pass
        runs = {tool: [measure(command(archive), work) for _ in range(REPS)]
                for tool, command in checkers.items()}
        wall = {tool: statistics.median(r[0] for r in runs[tool]) for tool in runs}
        cpu = {tool: statistics.median(r[2] for r in runs[tool]) for tool in runs}
        peak = {tool: max(r[1] for r in runs[tool]) for tool in runs}
        ratio = wall["unzip -t"] / wall["quillfen"]
        print("  %-16s %8.1f MiB | %-8s %7.2f s wall %7.2f s cpu %7.1f MiB peak | "
              "unzip -t %7.2f s wall %7.2f s cpu %7.1f MiB peak | %5.2fx" % (
                  "%s (%s)" % (name, made_by), os.path.getsize(archive) / MIB, "ours",
                  wall["quillfen"], cpu["quillfen"], peak["quillfen"] / MIB,
                  wall["unzip -t"], cpu["unzip -t"], peak["unzip -t"] / MIB, ratio))
        ok = ok and ratio >= 3 and peak["quillfen"] < 256 * MIB
    shutil.rmtree(work, ignore_errors=True)
    return ok


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    sets = sys.argv[2:] or ["small", "large", "mix"]
    print("verification: load average before the run: %.2f %.2f %.2f on %d cores "
          "(medians of %d runs)" % (os.getloadavg() + (os.cpu_count(), REPS)))
    results = [bench_set(name, binary) for name in sets]
    print("target (>= 3x unzip -t, peak < 256 MiB): %s" % ("met" if all(results) else "MISSED"))


if __name__ == "__main__":
    main()
