#!/usr/bin/env python3
"""Draws the plug-in's 64 x 64 icon: a scatter of points in three class colours (the plug-in's
own golden-ratio palette) on a transparent background, written as an RGBA PNG.

Usage: make_icon.py OUT.png"""
import colorsys
import math
import struct
import sys
import zlib

SIZE = 64


def class_color(i):
    hue = math.modf(i * 0.618033988749895)[0]
    r, g, b = colorsys.hsv_to_rgb(hue, 0.72, 0.95)
    return int(round(r * 255)), int(round(g * 255)), int(round(b * 255))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    pixels = [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]
    # Points at deterministic pseudo-random places; the class follows the height band, like a
    # segmented scan of ground, trunks and crowns.
    state = 12345
    for _ in range(900):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        x = (state >> 16) % SIZE
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        y = (state >> 16) % SIZE
        cls = 0 if y > 46 else (1 if abs(x - 32) < 6 else 2)
        if cls == 2 and (x - 32) ** 2 + (y - 22) ** 2 > 22 ** 2:
            continue
        r, g, b = class_color(cls)
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                if 0 <= x + dx < SIZE and 0 <= y + dy < SIZE:
                    pixels[y + dy][x + dx] = (r, g, b, 255)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
