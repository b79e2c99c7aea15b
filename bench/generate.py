#!/usr/bin/env python3
"""Writes the benchmark's save-like data sets under bench/data/ (git-ignored), from a fixed seed.

  small  20,000 files of 0.5-8 KiB in nested folders, like a game that keeps one file per object
  large  four big files: text-like, binary records, a mixed blob and an incompressible one
  mix    a typical save folder: 2,000 files from tiny to 2 MiB, plus two of 16 MiB
  save   a typical game's save set for the product path: 200 files, about 49 MB
  world  a large game's saves for the product path: 400 files of 64 KiB, four text-like worlds of
         48 MiB and one incompressible file of 64 MiB, 281 MiB in all

Every set is regenerated only when its stamp (the generator's version) is missing or stale.
"""
import os
import random
import shutil
import struct
import sys

VERSION = "5"
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
CHUNK = 64 * 1024


def text_chunk(rng):
    keys = ["player_x", "player_y", "hp", "mana", "gold", "quest_state", "inventory_slot",
            "flag", "timestamp", "npc_affinity", "map_tile", "achievement"]
    out = []
    size = 0
    while size < CHUNK:
        line = '  "%s_%d": %s,\n' % (rng.choice(keys), rng.randrange(200),
                                     rng.choice([str(rng.randrange(10000)),
                                                 "%.3f" % (rng.random() * 1000),
                                                 '"%s"' % rng.choice(["done", "open", "failed", "none"]),
                                                 "true", "false", "null"]))
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:CHUNK]


def binary_chunk(rng):
    out = bytearray()
    while len(out) < CHUNK:
        kind = rng.randrange(4)
        out += struct.pack("<IHhff", rng.randrange(1 << 16), kind, rng.randrange(-500, 500),
                           rng.random() * 100, float(rng.randrange(64)))
        out += bytes(rng.choice([0, 4, 8, 12]))
        if kind == 0:
            out += rng.randbytes(8)
    return bytes(out[:CHUNK])


def random_chunk(rng):
    return rng.randbytes(CHUNK)


class Pool:
    def __init__(self, rng):
        self.rng = rng
        self.text = [text_chunk(rng) for _ in range(24)]
        self.binary = [binary_chunk(rng) for _ in range(24)]

    def data(self, size, kind):
        rng = self.rng
        parts = []
        left = size
        while left > 0:
            if kind == "random":
                part = random_chunk(rng)
            else:
                source = self.text if kind == "text" or (kind == "mixed" and rng.random() < 0.5) else self.binary
                part = bytearray(rng.choice(source))
                # A few changed bytes per chunk, so no two files are copies of each other.
                for _ in range(16):
                    part[rng.randrange(len(part))] = rng.randrange(256)
                if kind == "mixed" and rng.random() < 0.15:
                    part = random_chunk(rng)
            parts.append(bytes(part[:left]))
            left -= len(parts[-1])
        return b"".join(parts)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def small(pool, rng, root):
    for i in range(20000):
        folder = "region_%02d/chunk_%03d" % (i % 40, (i // 40) % 50)
        size = rng.randrange(512, 8192)
        write(os.path.join(root, folder, "obj_%05d.dat" % i),
              pool.data(size, rng.choice(["text", "binary", "mixed"])))


def large(pool, rng, root):
    write(os.path.join(root, "world.json"), pool.data(64 << 20, "text"))
    write(os.path.join(root, "world.bin"), pool.data(48 << 20, "binary"))
    write(os.path.join(root, "cache.pak"), pool.data(32 << 20, "mixed"))
    write(os.path.join(root, "thumbnail_atlas.bin"), pool.data(32 << 20, "random"))


def mix(pool, rng, root):
    for i in range(2000):
        roll = rng.random()
        size = (rng.randrange(100, 4096) if roll < 0.6 else
                rng.randrange(4096, 128 << 10) if roll < 0.97 else
                rng.randrange(128 << 10, 2 << 20))
        kind = rng.choice(["text", "binary", "mixed", "mixed"]) if rng.random() > 0.05 else "random"
        write(os.path.join(root, "slot_%d" % (i % 5), "part_%02d" % (i % 17), "f_%04d.sav" % i),
              pool.data(size, kind))
    write(os.path.join(root, "slot_0", "autosave.sav"), pool.data(16 << 20, "binary"))
    write(os.path.join(root, "screens", "last.raw"), pool.data(16 << 20, "random"))


def save(pool, rng, root):
    for i in range(200):
        size = rng.randrange(3 << 19, 7 << 19) if i % 20 == 0 else rng.randrange(1 << 10, 256 << 10)
        kind = rng.choice(["text", "binary", "mixed"]) if i % 25 else "random"
        write(os.path.join(root, "profile_%d" % (i % 3), "slot_%03d.sav" % i), pool.data(size, kind))


def world(pool, rng, root):
    for i in range(400):
        write(os.path.join(root, "chunks", "c_%03d.dat" % i),
              pool.data(64 << 10, rng.choice(["text", "binary", "mixed"])))
    for i in range(4):
        write(os.path.join(root, "world_%d.json" % i), pool.data(48 << 20, "text"))
    write(os.path.join(root, "textures.bin"), pool.data(64 << 20, "random"))


def main():
    sets = {"small": small, "large": large, "mix": mix, "save": save, "world": world}
    wanted = sys.argv[1:] or list(sets)
    seeds = {"small": 1, "large": 2, "mix": 3, "save": 4, "world": 5}
    for name in wanted:
        root = os.path.join(ROOT, name)
        stamp = os.path.join(ROOT, name + ".stamp")
        if os.path.exists(stamp) and open(stamp).read() == VERSION:
            continue
        print("generating bench/data/%s ..." % name, flush=True)
        shutil.rmtree(root, ignore_errors=True)
        rng = random.Random(20261215 + seeds[name])
        sets[name](Pool(rng), rng, root)
        with open(stamp, "w") as f:
            f.write(VERSION)


if __name__ == "__main__":
    main()
