#!/usr/bin/env python3
"""Writes the package's Debian copyright file (machine-readable format 1.0) to standard output.

It names what the package carries: our own code under LICENSE, and each npm package whose code
the built page holds (ui/bundle-packages.json, written by the page's build) with its version,
copyright lines and its own licence text. A package of the bundle that is not in the page's
production dependency tree (ui/package.json "dependencies", followed through node_modules as
Node resolves them) is an error: development tools must never end up in the program.

Usage: copyright.py ROOT   (the checkout, with ui/node_modules and a built page)
"""
import json
import pathlib
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# SPDX identifiers as the Debian format spells them.
DEBIAN_NAMES = {"MIT": "Expat"}
# "Copyright (c) 2019 Someone", "Copyright 2019 …", "Copyright OpenJS Foundation …", not a
# sentence about copyright ("Copyright and related rights are waived…").
HOLDER_LINE = re.compile(r"\s*[Cc]opyright\s+(\([cC]\)|©|\d|[A-Z])")
LICENCE_FILE = re.compile(r"^(licen[cs]e|copying)(\.md|\.txt)?$", re.IGNORECASE)


def fail(message):
    sys.exit(f"copyright.py: {message}")


def manifest(folder):
    return json.loads((folder / "package.json").read_text(encoding="utf-8"))


def resolve(ui, start, name):
    """The folder Node loads `name` from when required in `start`, or None: the nearest
    node_modules/`name` on the way up to ui/."""
    folder = start
    while True:
        candidate = folder / "node_modules" / name
        if folder.name != "node_modules" and (candidate / "package.json").is_file():
            return candidate
        if folder == ui:
            return None
        folder = folder.parent


def production_tree(ui):
    """Folders (relative to ui/) of every package the page's production dependencies reach."""
    found, todo = set(), [(ui, name) for name in manifest(ui).get("dependencies", {})]
    while todo:
        start, name = todo.pop()
        folder = resolve(ui, start, name)
        if folder is None:
            # An optional or peer dependency that is not installed cannot be in the bundle.
            continue
        relative = folder.relative_to(ui).as_posix()
        if relative in found:
            continue
        found.add(relative)
        data = manifest(folder)
        for field in ("dependencies", "optionalDependencies", "peerDependencies"):
            todo.extend((folder, dependency) for dependency in data.get(field, {}))
    return found


def licence_text(folder):
    files = sorted(p for p in folder.iterdir() if p.is_file() and LICENCE_FILE.match(p.name))
    if not files:
        fail(f"{folder} has no licence file to ship")
    return files[0].read_text(encoding="utf-8").strip()


def licence_name(data, folder):
    licence = data.get("license")
    if isinstance(licence, dict):
        licence = licence.get("type")
    if not isinstance(licence, str) or not licence:
        fail(f"{folder}/package.json names no licence")
    return DEBIAN_NAMES.get(licence, licence)


def copyright_lines(text, data):
    lines = [re.sub(r"^copyright\s*(\(c\)|©)?\s*", "", line.strip(), flags=re.IGNORECASE)
             for line in text.splitlines() if HOLDER_LINE.match(line)]
    if lines:
        return lines
    author = data.get("author")
    if isinstance(author, dict):
        author = author.get("name")
    return [author or f"the {data['name']} authors"]


def field_text(text):
    """A multi-line field's continuation: each line indented, empty lines as " ."."""
    return "\n".join(f" {line.rstrip()}" if line.strip() else " ." for line in text.splitlines())


def our_paragraph(root):
    text = (root / "LICENSE").read_text(encoding="utf-8")
    copyright = [line for line in text.splitlines() if line.startswith("Copyright")]
    if copyright != ["Copyright (c) The Quillfen developers"]:
        fail("LICENSE does not name The Quillfen developers as the copyright holder")
    notice = "\n".join(line for line in text.splitlines()
                       if line != "MIT License" and not line.startswith("Copyright")).strip()
    return ("Files: *\nCopyright: The Quillfen developers\n"
            f"License: Expat\n{field_text(notice)}")


def bundled_paragraph(ui, relative):
    folder = ui / relative
    data = manifest(folder)
    text = licence_text(folder)
    holders = copyright_lines(text, data)
    return (f"Files: ui/{relative}/*\n"
            f"Copyright: {holders[0]}\n" + "".join(f" {line}\n" for line in holders[1:]) +
            f"Comment: {data['name']} {data['version']}, bundled in the program's page\n"
            f"License: {licence_name(data, folder)}\n{field_text(text)}")


def main():
    if len(sys.argv) != 2:
        fail("usage: copyright.py ROOT")
    root = pathlib.Path(sys.argv[1]).resolve()
    ui = root / "ui"
    listed = ui / "bundle-packages.json"
    if not listed.is_file():
        fail(f"{listed} is missing: build the page (scripts/build.sh) first")
    bundled = set(json.loads(listed.read_text(encoding="utf-8")))
    tree = production_tree(ui)
    strays = sorted(bundled - tree)
    if strays:
        fail("in the bundle but not among the production dependencies: " + ", ".join(strays))
    # The direct dependencies count even where the bundle took their code through another
    # package's files (vue re-exports @vue/runtime-dom).
    direct = {resolve(ui, ui, name).relative_to(ui).as_posix()
              for name in manifest(ui).get("dependencies", {})}
    paragraphs = [f"Format: {FORMAT}\nUpstream-Name: Quillfen\n"
                  "Upstream-Contact: The Quillfen developers\n"
                  "Source: the checkout this package was built from; the project has no web site",
                  our_paragraph(root)]
    paragraphs += [bundled_paragraph(ui, relative) for relative in sorted(bundled | direct)]
    print("\n\n".join(paragraphs))


if __name__ == "__main__":
    main()
