#!/usr/bin/env python3
"""Draws the window's icons (program, setup, about) as PNG files.

Plain Python, no imaging library: each icon is a function that gives the
colour of a point of the unit square; pixels are 4x4 supersampled.
Run from this folder: python3 make_icons.py
"""
import math
import struct
import zlib

SUPER = 4


def png(path, size, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def render(shader, size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / size
                    y = (py + (sy + 0.5) / SUPER) / size
                    c = shader(x, y)
                    if c is None:
                        continue
                    r, g, b = c
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += 1.0
            n = SUPER * SUPER
            if acc[3] == 0:
                row += [0, 0, 0, 0]
            else:
                row += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                        round(255 * acc[3] / n)]
        rows.append(row)
    return rows


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def program(x, y):
    """A stored-value card: body, magnetic stripe, chip and an arrow through it."""
    if not in_round_rect(x, y, 0.04, 0.18, 0.96, 0.82, 0.09):
        return None
    if not in_round_rect(x, y, 0.09, 0.23, 0.91, 0.77, 0.06):
        return hexrgb("#0b3d52")
    if 0.31 <= y <= 0.42:
        return hexrgb("#16232b")
    if in_round_rect(x, y, 0.15, 0.50, 0.37, 0.68, 0.03):
        return hexrgb("#e8b730")
    # an arrow pointing right: the card's way to the host
    if 0.56 <= y <= 0.62 and 0.46 <= x <= 0.74:
        return hexrgb("#ffffff")
    if 0.70 <= x <= 0.86 and abs(y - 0.59) <= (0.86 - x) * 0.9:
        return hexrgb("#ffffff")
    t = (x + y) / 2
    a, b = hexrgb("#2a8fb0"), hexrgb("#17607d")
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def setup(x, y):
    """A gear with eight teeth."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    theta = math.atan2(dy, dx)
    outer = 0.47 if math.cos(8 * theta) > 0.25 else 0.35
    if r > outer or r < 0.13:
        return None
    if r < 0.19:
        return hexrgb("#2b3a48")
    return hexrgb("#5d7184") if r > 0.30 else hexrgb("#6f8699")


def about(x, y):
    """A blue disc with a white letter i."""
    dx, dy = x - 0.5, y - 0.5
    if dx * dx + dy * dy > 0.47 ** 2:
        return None
    if (x - 0.5) ** 2 + (y - 0.27) ** 2 <= 0.075 ** 2:
        return hexrgb("#ffffff")
    if 0.43 <= x <= 0.57 and 0.40 <= y <= 0.76:
        return hexrgb("#ffffff")
    if 0.36 <= x <= 0.57 and 0.40 <= y <= 0.46:
        return hexrgb("#ffffff")
    if 0.36 <= x <= 0.64 and 0.71 <= y <= 0.77:
        return hexrgb("#ffffff")
    return hexrgb("#1f5fbf")


ICONS = {
    "vornique": (program, (16, 32, 64)),
    "setup": (setup, (16, 32)),
    "about": (about, (16, 32)),
}

if __name__ == "__main__":
    for name, (shader, sizes) in ICONS.items():
        for size in sizes:
            png(f"{name}-{size}.png", size, render(shader, size))
