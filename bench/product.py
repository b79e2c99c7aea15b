#!/usr/bin/env python3
"""The archiver through the product's own path: `backup_save` and `apply_backup` called on a
running quillfen-bridge (dispatcher, catalogue, safety archive and all), side by side with
`zip -6 -r` and `unzip` on the same save folder.

  timing  for each save folder: medians of BENCH_PRODUCT_REPS runs (default 5) of a first backup
          (of a game added anew for each run, so nothing is copied), a backup again
          with nothing changed, a restore with the safety archive off and one with it on (over
          saves that equal the archive, so the safety archive copies every entry and the restore
          leaves every file alone), against zip -6 -r / unzip -o, each figure with the load
          average taken right after it and the bridge's CPU seconds beside it.
  memory  (--memory SIZES, in GiB) for each size, one file of text-like data and one that does not
          compress, made under BENCH_TMP (default /tmp) and deleted afterwards: the bridge's peak
          resident memory over one backup and over one restore with its safety archive.

Usage: bench/product.py BRIDGE [--memory 1,3] [SAVE_FOLDER...]
"""
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPS = int(os.environ.get("BENCH_PRODUCT_REPS", "5"))
MIB = 1 << 20
TOKEN = "bench-%d" % os.getpid()
LIMIT_MIB = 256


def load():
    return "load %.2f" % os.getloadavg()[0]


class Bridge:
    """A quillfen-bridge in its own working folder, driven over its HTTP API."""

    def __init__(self, binary, folder):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [binary, "--port", str(self.port), "--token", TOKEN], cwd=folder,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.025)
        self.close()
        sys.exit("quillfen-bridge did not start")

    def call(self, command, **args):
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/invoke/%s" % (self.port, command),
            data=json.dumps(args).encode(), method="POST",
            headers={"X-Quillfen-Token": TOKEN, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=3600) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            sys.exit("%s failed: %s" % (command, error.read().decode(errors="replace")))

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as f:
            f.write("5")

    def peak_bytes(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def cpu_seconds(self):
        """User and system CPU time the bridge has used so far."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.process.terminate()
        self.process.wait()


def next_second():
    """Backup and safety archive names have a resolution of one second, and a second archive of
    the same name waits for the next one: start every timed call on a fresh second."""
    time.sleep(1 - time.time() % 1 + 0.01)


class Game:
    def __init__(self, bridge, folder, name):
        self.bridge = bridge
        self.game = {"name": name, "save_paths": [{"unit_type": "Folder", "path": folder}],
                     "game_path": None}
        bridge.call("local_config_check")
        bridge.call("add_game", game=self.game)

    def safety(self, on):
        config = self.bridge.call("get_local_config")
        config["settings"]["extra_backup_when_apply"] = on
        self.bridge.call("set_config", config=config)

    def backup(self):
        next_second()
        start = time.perf_counter()
        self.bridge.call("backup_save", game=self.game, describe="bench")
        return time.perf_counter() - start

    def latest(self):
        return self.bridge.call("get_backup_list_info", game=self.game)["backups"][-1]["date"]

    def restore(self, date):
        next_second()
        start = time.perf_counter()
        self.bridge.call("apply_backup", game=self.game, date=date)
        return time.perf_counter() - start


def timed(command, cwd):
    """Wall and CPU seconds of `command`, after flushing the disk (see on_bridge)."""
    os.sync()
    before = os.times()
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = os.times()
    return wall, (after.children_user - before.children_user +
                  after.children_system - before.children_system)


def on_bridge(bridge, call):
    """Wall and CPU seconds of `call` (which answers its wall time) on `bridge`. The disk is
    flushed first, outside the timing: no run pays for writing back what the one before it
    wrote, and a restore meets saves that are on the disk, as a user's are."""
    os.sync()
    before = bridge.cpu_seconds()
    wall = call()
    return wall, bridge.cpu_seconds() - before


def folder_size(root):
    files = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]
    return len(files), sum(os.path.getsize(f) for f in files)


def timing(binary, source):
    source = os.path.abspath(source)
    count, total = folder_size(source)
    print("\n%s: %d files, %.1f MiB (medians of %d runs; load average after each run)" %
          (source, count, total / MIB, REPS))
    runs = {key: [] for key in ("backup", "zip", "backup again", "restore off", "restore on",
                                "unzip")}
    loads = {key: [] for key in runs}
    with tempfile.TemporaryDirectory(dir=os.path.dirname(source)) as work:
        bridge = Bridge(binary, work)
        try:
            reference = os.path.join(work, "reference.zip")
            # unzip -o writes over a copy of its own: the times it sets would make the saves
            # look changed to the next backup.
            unzipped = os.path.join(work, "unzipped")
            for rep in range(REPS):
                # A new game has no archive to copy from.
                game = Game(bridge, source, "bench-%d" % rep)
                runs["backup"].append(on_bridge(bridge, game.backup))
                loads["backup"].append(os.getloadavg()[0])
                if os.path.exists(reference):
                    os.remove(reference)
                runs["zip"].append(timed(["zip", "-6", "-r", "-q", reference,
                                          os.path.basename(source)], os.path.dirname(source)))
                loads["zip"].append(os.getloadavg()[0])
                runs["backup again"].append(on_bridge(bridge, game.backup))
                loads["backup again"].append(os.getloadavg()[0])
                date = game.latest()
                for on in (False, True):
                    game.safety(on)
                    key = "restore on" if on else "restore off"
                    runs[key].append(on_bridge(bridge, lambda: game.restore(date)))
                    loads[key].append(os.getloadavg()[0])
                runs["unzip"].append(timed(["unzip", "-q", "-o", reference, "-d", unzipped],
                                           work))
                loads["unzip"].append(os.getloadavg()[0])
            archive = os.path.join(work, "save_data", game.game["name"], date + ".zip")
            ours, theirs = os.path.getsize(archive), os.path.getsize(reference)
        finally:
            bridge.close()
    median = {key: statistics.median(run[0] for run in values) for key, values in runs.items()}
    cpu = {key: statistics.median(run[1] for run in values) for key, values in runs.items()}
    print("  %-44s %7s %6s   %-6s %6s %6s   %6s %6s" %
          ("", "wall s", "cpu s", "", "wall s", "cpu s", "wall x", "cpu x"))
    for key, label, against in (
            ("backup", "backup_save, first", "zip"),
            ("backup again", "backup_save again, nothing changed", "zip"),
            ("restore off", "apply_backup over equal saves, safety off", "unzip"),
            ("restore on", "apply_backup over equal saves, safety on", "zip")):
        print("  %-44s %7.3f %6.3f   %-6s %6.2f %6.2f   %5.1fx %5.1fx   loads %s" % (
            label, median[key], cpu[key], against, median[against], cpu[against],
            median[against] / median[key], cpu[against] / max(cpu[key], 0.01),
            " ".join("%.1f" % x for x in loads[key])))
    print("  archive %.1f MiB, zip -6 %.1f MiB (%+.2f%%)" %
          (ours / MIB, theirs / MIB, 100.0 * (ours - theirs) / theirs))
    return {
        "backup_save >= 5x zip -6": median["zip"] / median["backup"] >= 5,
        "backup_save again >= 20x zip -6": median["zip"] / median["backup again"] >= 20,
        "apply_backup over equal saves >= 10x unzip (safety off)":
            median["unzip"] / median["restore off"] >= 10,
        "apply_backup over equal saves with its safety archive >= 20x zip -6":
            median["zip"] / median["restore on"] >= 20,
        "size within 2% of zip -6": ours <= 1.02 * theirs,
    }


def write_file(path, size, compressible):
    """Text-like records (about 4:1 under deflate) or random bytes, in 1 MiB writes."""
    rng = random.Random(7)
    with open(path, "wb") as f:
        if not compressible:
            with open("/dev/urandom", "rb") as noise:
                for _ in range(size // MIB):
                    f.write(noise.read(MIB))
            return
        blocks = []
        for _ in range(32):
            block = bytearray()
            while len(block) < MIB:
                block += b'  "slot_%d": {"hp": %d, "pos": [%.3f, %.3f], "flag": %s},\n' % (
                    rng.randrange(5000), rng.randrange(1000), rng.random() * 1e4,
                    rng.random() * 1e4, rng.choice([b"true", b"false", b"null"]))
            blocks.append(bytes(block[:MIB]))
        for i in range(size // MIB):
            f.write(blocks[rng.randrange(len(blocks))])


def memory(binary, sizes, scratch):
    print("\npeak resident memory of the bridge (limit %d MiB, %s)" % (LIMIT_MIB, load()))
    met = True
    for gib in sizes:
        for compressible in (True, False):
            with tempfile.TemporaryDirectory(dir=scratch) as work:
                saves = os.path.join(work, "saves")
                os.makedirs(saves)
                write_file(os.path.join(saves, "world.sav"), gib << 30, compressible)
                bridge = Bridge(binary, work)
                try:
                    game = Game(bridge, saves, "memory")
                    game.safety(True)
                    bridge.reset_peak()
                    backup_time = game.backup()
                    backup_peak = bridge.peak_bytes()
                    date = game.latest()
                    bridge.reset_peak()
                    restore_time = game.restore(date)
                    restore_peak = bridge.peak_bytes()
                finally:
                    bridge.close()
            ok = max(backup_peak, restore_peak) < LIMIT_MIB * MIB
            met = met and ok
            print("  %d GiB %-14s backup %7.1f MiB (%5.1f s)   restore with safety archive "
                  "%7.1f MiB (%5.1f s)   %s   %s" % (
                      gib, "text-like" if compressible else "incompressible",
                      backup_peak / MIB, backup_time, restore_peak / MIB, restore_time,
                      "under" if ok else "OVER", load()))
    return {"peak < %d MiB" % LIMIT_MIB: met}


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    binary = os.path.abspath(args.pop(0))
    sizes = []
    if args[:1] == ["--memory"]:
        sizes = [int(x) for x in args[1].split(",")]
        args = args[2:]
    print("load average before the run: %.2f %.2f %.2f on %d cores" %
          (os.getloadavg() + (os.cpu_count(),)))
    checks = {}
    for folder in args:
        checks.update({"%s: %s" % (os.path.basename(folder), k): v
                       for k, v in timing(binary, folder).items()})
    if sizes:
        checks.update(memory(binary, sizes, os.environ.get("BENCH_TMP", "/tmp")))
    print("\n" + "\n".join("%s %s" % (k, "met" if v else "MISSED") for k, v in checks.items()))


if __name__ == "__main__":
    main()
