#!/usr/bin/env python3
"""Draws the application icon, a save disk, and writes every size the bundles need into icons/.

Standard library only: shapes are coverage-sampled on a 4x4 grid per pixel, PNG is zlib + struct,
and the ICO and ICNS containers hold those PNG images as they are.

    tools/icons/make_icons.py [OUTPUT_DIR]   (default: icons/ of this checkout)
"""
import os
import struct
import sys
import zlib

SAMPLES = 4

# Colours, RGBA.
BODY = (38, 70, 110, 255)       # the disk
BODY_EDGE = (24, 46, 76, 255)
SHUTTER = (205, 212, 222, 255)  # the metal slide
SLOT = (38, 70, 110, 255)
LABEL = (248, 245, 236, 255)    # the paper label
ACCENT = (226, 132, 52, 255)    # the quill stroke on the label


def rounded_box(x, y, left, top, right, bottom, radius):
    """Whether (x, y) lies in the box with rounded corners; the unit is the icon's side."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def shape_colour(x, y):
    """The colour at (x, y) in [0, 1)^2, or None for transparent."""
    # The top-right corner of the disk is cut at 45 degrees.
    if x - y > 0.94 - 0.06 - 0.16:
        return None
    if not rounded_box(x, y, 0.06, 0.06, 0.94, 0.94, 0.08):
        return None
    inner = rounded_box(x, y, 0.09, 0.09, 0.91, 0.91, 0.06) and x - y <= 0.94 - 0.06 - 0.16 - 0.04
    if not inner:
        return BODY_EDGE
    if rounded_box(x, y, 0.26, 0.06, 0.68, 0.36, 0.03):
        if rounded_box(x, y, 0.50, 0.11, 0.60, 0.31, 0.015):
            return SLOT
        return SHUTTER
    if rounded_box(x, y, 0.18, 0.50, 0.82, 0.91, 0.04):
        # A quill stroke: a slanted band across the label, narrowing to a point.
        t = (x - 0.30) / 0.40
        if 0.0 <= t <= 1.0:
            centre = 0.86 - t * 0.26
            half = 0.035 * (1.0 - t) + 0.006
            if abs(y - centre) <= half:
                return ACCENT
        if 0.60 <= y <= 0.625 and 0.28 <= x <= 0.72:
            return (200, 196, 186, 255)
        return LABEL
    return BODY


def render(size):
    """The icon as rows of RGBA bytes, straight (not premultiplied) alpha."""
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = shape_colour((px * SAMPLES + sx + 0.5) * step,
                                          (py * SAMPLES + sy + 0.5) * step)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // (SAMPLES * SAMPLES)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO file holding PNG images; `images` maps a size to its PNG bytes."""
    sizes = sorted(images)
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size in sizes:
        data = images[size]
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images[size] for size in sizes)


def icns(entries):
    """An ICNS file; `entries` is a list of (four-letter type, PNG bytes)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    images = {size: png(size, render(size)) for size in (16, 32, 64, 128, 256)}
    files = {
        "32x32.png": images[32],
        "128x128.png": images[128],
        "128x128@2x.png": images[256],
        "icon.ico": ico({size: images[size] for size in (16, 32, 64, 128, 256)}),
        "icon.icns": icns([(b"icp4", images[16]), (b"ic11", images[32]), (b"icp5", images[32]),
                           (b"icp6", images[64]), (b"ic07", images[128]), (b"ic13", images[256]),
                           (b"ic08", images[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
