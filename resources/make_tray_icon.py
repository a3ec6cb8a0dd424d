#!/usr/bin/python3
"""Draws the tray icon and writes it as tray_icon.ico: one 16x16 image, 32 bits per pixel.

The picture: a teal disc with a dark rim (visible on light panels) holding three white level
bars (visible on dark panels). Run it again after changing the drawing; the ICO is committed.
"""
import math
import struct
import sys
from pathlib import Path

SIZE = 16
SUPERSAMPLE = 8

RIM = (0x12, 0x2e, 0x36)
DISC = (0x1f, 0xa3, 0x8a)
BARS = (0xff, 0xff, 0xff)
# (centre x, height) of each level bar, in pixels
BAR_LEVELS = [(5.0, 4.0), (8.0, 10.0), (11.0, 6.0)]
BAR_HALF_WIDTH = 1.0


def colour_at(x, y):
    """The colour (r, g, b, a) of one sample point, a in 0..1."""
    cx = cy = SIZE / 2
    r = math.hypot(x - cx, y - cy)
    if r > 7.6:
        return (0, 0, 0, 0.0)
    if r > 6.3:
        return (*RIM, 1.0)
    for bx, height in BAR_LEVELS:
        top, bottom = cy - height / 2, cy + height / 2
        if abs(x - bx) <= BAR_HALF_WIDTH and top <= y <= bottom:
            return (*BARS, 1.0)
    return (*DISC, 1.0)


def render():
    """Rows top-down of (b, g, r, a) bytes, anti-aliased by supersampling."""
    rows = []
    n = SUPERSAMPLE
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = colour_at(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                # straight (not premultiplied) colour, as ICO files keep it
                r, g, b = (round(c / acc[3]) for c in acc[:3])
                row.append((b, g, r, round(alpha * 255)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    header = struct.pack("<HHH", 0, 1, 1)
    image_size = 40 + SIZE * SIZE * 4 + SIZE * 4
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, image_size, 6 + 16)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, SIZE * SIZE * 4, 0, 0, 0, 0)
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)  # bottom-up
    mask = b""
    for row in reversed(rows):
        bits = 0
        for px, p in enumerate(row):
            if p[3] == 0:  # fully transparent: masked out
                bits |= 1 << (15 - px)
        mask += struct.pack(">HH", bits, 0)  # each row padded to 32 bits
    data = header + entry + info + pixels + mask
    assert len(data) == 1150
    return data


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("tray_icon.ico")
    out.write_bytes(ico_bytes(render()))
