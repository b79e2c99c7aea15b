#!/usr/bin/env python3
"""Fails when a module of the program includes a module of a higher layer.

The layers, lowest first, are listed below; a module may include its own layer and any lower one.
Within the core the modules are layered one by one. A source file that no layer names fails too,
so that a new module is placed on purpose. Usage: check_layers.py <project root>
"""
import pathlib
import re
import sys

# (layer, paths below the project root). A path ending in "/" names a folder; otherwise it names a
# module (its .hpp and .cpp).
LAYERS = [
    ("helpers", ["src/util/"]),
    ("ZIP container", ["src/archive/"]),
    ("WebDAV client", ["src/webdav/"]),
    ("shell interface", ["src/core/shell"]),
    ("secret store", ["src/core/secret_store"]),
    ("configuration", ["src/core/config"]),
    ("names and places", ["src/core/places"]),
    ("backup times", ["src/core/backup_time"]),
    ("this machine's settings", ["src/core/local_settings"]),
    ("backup tree", ["src/core/backup_tree"]),
    ("identity", ["src/core/app"]),
    ("opener", ["src/core/opener"]),
    ("launcher libraries",
     ["src/core/game_library", "src/core/steam_library", "src/core/lutris_library"]),
    ("watched launch", ["src/core/watched_launch"]),
    ("play records", ["src/core/play_record"]),
    ("packing", ["src/core/archive"]),
    ("backups", ["src/core/backup"]),
    ("verification", ["src/core/verify"]),
    ("catalogue merge", ["src/core/sync_merge"]),
    ("cloud helpers", ["src/core/cloud_common"]),
    ("remote side", ["src/core/remote_side"]),
    ("always-sync mirroring", ["src/core/cloud_mirror"]),
    ("sync record", ["src/core/sync_state"]),
    ("whole-set transfers", ["src/core/cloud"]),
    ("two-way sync", ["src/core/cloud_sync"]),
    ("tray", ["src/core/tray"]),
    ("save finder", ["src/core/save_finder"]),
    ("play sessions", ["src/core/play_session"]),
    ("command line", ["src/core/command_line"]),
    ("commands", ["src/core/ipc_handler"]),
    ("desktop shell", ["src/desktop/", "tools/bridge/"]),
    ("program", ["src/main.cpp"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(relative):
    """The rank of the file at `relative` (a path below the root), or None."""
    for rank, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if prefix.endswith("/"):
                if relative.startswith(prefix):
                    return rank
            else:
                if relative.rsplit(".", 1)[0] == prefix or relative == prefix:
                    return rank
    return None


def check(root):
    faults = []
    sources = [p for folder in ("src", "tools/bridge") for p in (root / folder).rglob("*")
               if p.suffix in (".cpp", ".hpp")]
    for path in sorted(sources):
        relative = path.relative_to(root).as_posix()
        rank = layer_of(relative)
        if rank is None:
            faults.append(f"{relative}: in no layer; add it to scripts/check_layers.py")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = root / "src" / included
            if not target.exists():
                target = path.parent / included
            if not target.exists():
                continue
            target_rank = layer_of(target.resolve().relative_to(root.resolve()).as_posix())
            if target_rank is not None and target_rank > rank:
                faults.append(f"{relative} ({LAYERS[rank][0]}) includes \"{included}\" "
                              f"({LAYERS[target_rank][0]}), a higher layer")
    return faults


def main():
    if len(sys.argv) != 2:
        print("usage: check_layers.py <project root>", file=sys.stderr)
        return 2
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
