#!/usr/bin/env python3
"""Packs and unpacks the bench data sets with our archiver and with the tools a user would
otherwise reach for (zip -6 / unzip, 7z, bsdtar), side by side, and prints medians, ratios and
peak memory. Every tool unpacks the archive made by `zip -6`, so all unpack the same bytes.

Ours and zip/unzip run BENCH_REPS times (default 3) and report medians; 7z and bsdtar, which
take much longer on the many-file sets, run once unless BENCH_ALL_REPS=1.

Usage: bench/run.py BIN [SET...]    (BIN: the quillfen-archive front end)
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
WORK = os.path.join(DATA, "_work")
REPS = int(os.environ.get("BENCH_REPS", "3"))
ALL_REPS = os.environ.get("BENCH_ALL_REPS") == "1"
REPEATED = ("quillfen", "zip -6")
MIB = 1 << 20


def measure(command, cwd):
    """Runs `command`, returns (wall seconds, peak resident bytes). The peak comes from GNU time,
    a small parent: a child forked straight from this Python process would report Python's own
    resident size as its peak."""
    with tempfile.NamedTemporaryFile() as peak, tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", peak.name] + command,
                                cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=errors)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            errors.seek(0)
            sys.exit("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                             errors.read().decode(errors="replace")[-2000:]))
        user, system, kib = open(peak.name).read().split()[-3:]
    return elapsed, int(kib) * 1024, float(user) + float(system)


def tree(root):
    sizes = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            sizes[os.path.relpath(path, root)] = os.path.getsize(path)
    return sizes


def check_same(source, copy, rng):
    left, right = tree(source), tree(copy)
    if left != right:
        sys.exit("unpacked tree differs from %s" % source)
    for name in rng.sample(sorted(left), min(40, len(left))):
        with open(os.path.join(source, name), "rb") as a, open(os.path.join(copy, name), "rb") as b:
            if a.read() != b.read():
                sys.exit("unpacked %s differs" % name)


def bench_set(name, binary):
    source = os.path.join(DATA, name)
    sizes = tree(source)
    total, largest = sum(sizes.values()), max(sizes.values())
    work = os.path.join(WORK, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    archive = lambda tool: os.path.join(work, tool + ".zip")
    packers = {
        "quillfen": lambda: [binary, "pack", archive("quillfen"), name],
        "zip -6": lambda: ["zip", "-6", "-r", "-q", archive("zip -6"), name],
        "7z": lambda: ["7z", "a", "-tzip", "-mx=5", "-bd", "-bso0", archive("7z"), name],
        "bsdtar": lambda: ["bsdtar", "--format", "zip", "-cf", archive("bsdtar"), name],
    }
    reference = archive("zip -6")
    dest = os.path.join(work, "dest")
    unpackers = {
        "quillfen": lambda: [binary, "unpack", reference, os.path.join(dest, name)],
        "zip -6": lambda: ["unzip", "-q", reference, "-d", dest],
        "7z": lambda: ["7z", "x", "-y", "-bd", "-bso0", "-o" + dest, reference],
        "bsdtar": lambda: ["bsdtar", "-xf", reference, "-C", dest],
    }
    pack = {tool: [] for tool in packers}
    unpack = {tool: [] for tool in packers}
    rng = random.Random(1)
    for rep in range(REPS):
        for tool, command in packers.items():
            if rep > 0 and tool not in REPEATED and not ALL_REPS:
                continue
            if os.path.exists(archive(tool)):
                os.remove(archive(tool))
            pack[tool].append(measure(command(), source + "/.."))
        for tool, command in unpackers.items():
            if rep > 0 and tool not in REPEATED and not ALL_REPS:
                continue
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            unpack[tool].append(measure(command(), work))
            if rep == 0:
                check_same(source, os.path.join(dest, name), rng)
    shutil.rmtree(dest, ignore_errors=True)

    median = lambda runs: statistics.median(run[0] for run in runs)
    peak = lambda runs: max(run[1] for run in runs)
    cpu = lambda runs: statistics.median(run[2] for run in runs)
    size = {tool: os.path.getsize(archive(tool)) for tool in packers}
    print("\n%s: %d files, %.1f MiB, largest file %.1f MiB (medians of %d runs%s)" %
          (name, len(sizes), total / MIB, largest / MIB, REPS,
           "" if ALL_REPS else " for quillfen and zip/unzip"))
    print("  %-9s %7s %7s %6s %9s %8s %9s | %8s %9s %6s %9s" %
          ("tool", "pack s", "vs zip", "cpu s", "size MiB", "vs zip", "peak MiB", "unpack s",
           "vs unzip", "cpu s", "peak MiB"))
    for tool in packers:
        print("  %-9s %7.2f %6.2fx %6.2f %9.1f %+7.2f%% %9.1f | %8.2f %8.2fx %6.2f %9.1f" % (
            tool if tool != "zip -6" else "zip/unzip", median(pack[tool]),
            median(pack["zip -6"]) / median(pack[tool]), cpu(pack[tool]), size[tool] / MIB,
            100.0 * (size[tool] - size["zip -6"]) / size["zip -6"], peak(pack[tool]) / MIB,
            median(unpack[tool]), median(unpack["zip -6"]) / median(unpack[tool]),
            cpu(unpack[tool]), peak(unpack[tool]) / MIB))
    checks = {
        "pack >= 5x zip -6": median(pack["zip -6"]) / median(pack["quillfen"]) >= 5,
        "unpack >= 1.5x unzip": median(unpack["zip -6"]) / median(unpack["quillfen"]) >= 1.5,
        # Smaller is always fine; larger by more than 2% is not.
        "size within 2% of zip -6": size["quillfen"] <= 1.02 * size["zip -6"],
        "peak < 256 MiB": max(peak(pack["quillfen"]), peak(unpack["quillfen"])) < 256 * MIB,
    }
    print("  targets: " + ", ".join("%s %s" % (k, "met" if v else "MISSED") for k, v in checks.items()))
    return all(checks.values())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    sets = sys.argv[2:] or ["small", "large", "mix"]
    start = time.perf_counter()
    print("load average before the run: %.2f %.2f %.2f on %d cores (other load skews the ratios)"
          % (os.getloadavg() + (os.cpu_count(),)))
    results = [bench_set(name, binary) for name in sets]
    shutil.rmtree(WORK, ignore_errors=True)
    print("\nall targets met" if all(results) else "\nsome targets missed")
    print("bench took %.0f s" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
