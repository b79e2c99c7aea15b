#!/usr/bin/env python3
"""Packs and unpacks the bench data sets with our archiver and with the tools a user would
otherwise reach for (zip -6 / unzip, 7z, bsdtar), side by side, and prints medians, ratios and
peak memory. Every tool unpacks the archive made by `zip -6`, so all unpack the same bytes.

Ours and zip/unzip run BENCH_REPS times (default 3) and report medians; 7z and bsdtar, which
take much longer on the many-file sets, run once unless BENCH_ALL_REPS=1.

Then, for each set, the work that an earlier archive saves: packing again with nothing changed
(what a repeated backup and a safety archive of saves equal to the latest backup do), packing again
with 1 % of the files changed (for the large set: 1 % of its bytes, in one file), and restoring
over saves that equal the archive; against zip -6 and unzip -o, which redo all of it, measured in
the same run. CPU seconds are shown beside wall time: other load on the machine distorts them less.
Beside packing again with nothing changed runs its floor on this machine (bench/read_floor.c):
listing the set and reading each file whole on every core while an archive's worth of bytes is
written and flushed, nothing else; against zip -6 it is the most any backup that must read every
file to know it unchanged could reach here.

Usage: bench/run.py BIN [SET...]    (BIN: the quillfen-archive front end)
       BENCH_REUSE=0 leaves out the second part, BENCH_FIRST=0 the first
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
    resident size as its peak. The disk is flushed first, outside the timing: no run pays for
    writing back what the one before it wrote."""
    os.sync()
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


def change_one_percent(root, name, rng):
    """Changes 1 % of the files of `root` (a byte each, new modification time), or for the large
    set 1 % of its bytes in the middle of its largest file."""
    sizes = tree(root)
    if name == "large":
        largest = max(sizes, key=sizes.get)
        length = sum(sizes.values()) // 100
        path = os.path.join(root, largest)
        with open(path, "r+b") as f:
            f.seek(sizes[largest] // 2)
            piece = f.read(length)
            f.seek(sizes[largest] // 2)
            f.write(bytes(b ^ 0x5A for b in piece))
        return
    for relative in rng.sample(sorted(sizes), max(1, len(sizes) // 100)):
        path = os.path.join(root, relative)
        with open(path, "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([(first[0] ^ 1) if first else 0]))


def build_floor():
    """Compiles bench/read_floor.c into the work folder."""
    floor = os.path.join(WORK, "read_floor")
    os.makedirs(WORK, exist_ok=True)
    subprocess.run(["cc", "-O2", "-pthread", "-o", floor, os.path.join(HERE, "read_floor.c")],
                   check=True)
    return floor


def bench_reuse(name, binary, floor):
    """Packing and restoring again what an archive of ours already holds, against zip/unzip."""
    source = os.path.join(DATA, name)
    work = os.path.join(WORK, name + "-again")
    shutil.rmtree(work, ignore_errors=True)
    live = os.path.join(work, "live", name)
    shutil.copytree(source, live)
    # Each archive in a folder of its own: a folder's record describes the archive packed there
    # last.
    base = os.path.join(work, "base", "base.zip")
    again = os.path.join(work, "again", "again.zip")
    reference = os.path.join(work, "reference.zip")
    for folder in (base, again):
        os.makedirs(os.path.dirname(folder))
    measure([binary, "pack", base, live], work)

    def repeated(command, output, cwd):
        runs = []
        for _ in range(REPS):
            if os.path.exists(output):
                os.remove(output)
            runs.append(measure(command, cwd))
        return runs

    def ours_again():
        return repeated([binary, "repack", again, base, live], again, work)

    def zip_again():
        return repeated(["zip", "-6", "-r", "-q", reference, name], reference, os.path.dirname(live))

    rows = []
    rows.append(("pack, nothing changed", ours_again(), zip_again(), "zip -6", 20))
    floor_output = os.path.join(work, "floor.out")
    floor_runs = repeated([floor, live, str(os.path.getsize(again)), floor_output], floor_output,
                          work)
    check_same(source, live, random.Random(2))
    # unzip -o over a copy of its own, made by unzip: it sets the times the archive holds, which
    # would make our saves look changed to the next pack.
    unzipped = os.path.join(work, "unzipped")
    unzip = ["unzip", "-q", "-o", reference, "-d", unzipped]
    measure(unzip, work)
    rows.append(("restore over equal saves",
                 repeated([binary, "unpack", base, live], os.path.join(work, "none"), work),
                 repeated(unzip, os.path.join(work, "none"), work), "unzip -o", 10))
    check_same(source, live, random.Random(3))
    change_one_percent(live, name, random.Random(4))
    rows.append(("pack, 1 % changed", ours_again(), zip_again(), "zip -6", 12))
    shutil.rmtree(work, ignore_errors=True)

    median = lambda runs, i: statistics.median(run[i] for run in runs)
    print("\n%s again (medians of %d runs, ours and theirs in turn)" % (name, REPS))
    print("  %-26s %7s %6s | %-8s %7s %6s | %7s %7s  target" %
          ("what", "ours s", "cpu s", "theirs", "s", "cpu s", "wall x", "cpu x"))
    met = True
    for label, ours, theirs, tool, target in rows:
        wall = median(theirs, 0) / median(ours, 0)
        cpu = median(theirs, 2) / max(median(ours, 2), 1e-3)
        ok = wall >= target
        met = met and ok
        print("  %-26s %7.3f %6.3f | %-8s %7.2f %6.2f | %6.1fx %6.1fx  >= %dx %s, peak %.0f MiB" %
              (label, median(ours, 0), median(ours, 2), tool, median(theirs, 0),
               median(theirs, 2), wall, cpu, target, "met" if ok else "MISSED",
               max(run[1] for run in ours) / MIB))
    zip_nothing = rows[0][2]
    print("  %-26s %7.3f %6.3f | %-8s %7.2f %6.2f | %6.1fx %6.1fx  the most a pack again that"
          " reads every file could reach here" %
          ("floor of nothing changed", median(floor_runs, 0), median(floor_runs, 2), "zip -6",
           median(zip_nothing, 0), median(zip_nothing, 2),
           median(zip_nothing, 0) / median(floor_runs, 0),
           median(zip_nothing, 2) / max(median(floor_runs, 2), 1e-3)))
    return met


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    sets = sys.argv[2:] or ["small", "large", "mix"]
    start = time.perf_counter()
    print("load average before the run: %.2f %.2f %.2f on %d cores (other load skews the ratios)"
          % (os.getloadavg() + (os.cpu_count(),)))
    results = []
    if os.environ.get("BENCH_FIRST", "1") != "0":
        results += [bench_set(name, binary) for name in sets]
    if os.environ.get("BENCH_REUSE", "1") != "0":
        floor = build_floor()
        results += [bench_reuse(name, binary, floor) for name in sets]
    shutil.rmtree(WORK, ignore_errors=True)
    print("\nall targets met" if all(results) else "\nsome targets missed")
    print("bench took %.0f s" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
