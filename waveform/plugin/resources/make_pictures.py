#!/usr/bin/env python3
"""Draws the plug-in's pictures (icons and the disclaimer logo) as PNG files.

Usage: make_pictures.py <output folder>
Only the standard library is used, so the build needs nothing beyond Python itself.
"""
import math
import os
import random
import struct
import sys
import zlib


def write_png(path, width, height, pixels, level=9):
    """pixels: list of rows, each a bytes object of width * 4 RGBA bytes."""
    raw = b"".join(b"\x00" + row for row in pixels)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Canvas:
    def __init__(self, w, h, bg=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [[list(bg) for _ in range(w)] for _ in range(h)]

    def dot(self, x, y, c, r=1.0):
        ir = int(math.ceil(r))
        for yy in range(int(y) - ir, int(y) + ir + 1):
            for xx in range(int(x) - ir, int(x) + ir + 1):
                if 0 <= xx < self.w and 0 <= yy < self.h and (xx - x) ** 2 + (yy - y) ** 2 <= r * r:
                    self.px[yy][xx] = list(c)

    def curve(self, f, c, r=1.0, x0=0, x1=None):
        x1 = self.w - 1 if x1 is None else x1
        steps = (x1 - x0) * 4
        for s in range(steps + 1):
            x = x0 + (x1 - x0) * s / steps
            self.dot(x, f(x), c, r)

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.px[y][x] = list(c)

    def rows(self):
        return [bytes(v for p in row for v in p) for row in self.px]


def gauss(x, c, s):
    return math.exp(-0.5 * ((x - c) / s) ** 2)


def echo_curve(w, h, echoes, base=0.85):
    def f(x):
        v = sum(a * gauss(x / w, c, s) for c, a, s in echoes)
        return h * base - v * h * 0.7
    return f


BLUE = (30, 90, 200, 255)
GREEN = (20, 150, 70, 255)
ORANGE = (230, 120, 20, 255)
GREY = (120, 120, 120, 255)


def icon_wave(path):
    c = Canvas(32, 32)
    c.curve(echo_curve(32, 32, [(0.3, 1.0, 0.07), (0.7, 0.6, 0.06)]), BLUE, 1.2)
    write_png(path, 32, 32, c.rows())


def icon_wave2(path):
    c = Canvas(32, 32)
    c.curve(echo_curve(32, 32, [(0.35, 0.9, 0.08), (0.75, 0.5, 0.05)]), BLUE, 1.0)
    for x, y in ((6, 6), (12, 10), (20, 5), (26, 12), (9, 14), (23, 9)):
        c.dot(x, y, ORANGE, 1.6)
    write_png(path, 32, 32, c.rows())


def icon_grid(path):
    c = Canvas(32, 32)
    for k in range(0, 32, 8):
        c.rect(k, 0, k + 1, 32, GREY)
        c.rect(0, k, 32, k + 1, GREY)
    c.curve(echo_curve(32, 32, [(0.5, 1.0, 0.1)]), BLUE, 1.2)
    write_png(path, 32, 32, c.rows())


def icon_analysis(path):
    c = Canvas(32, 32)
    c.curve(echo_curve(32, 32, [(0.3, 0.9, 0.07), (0.65, 0.7, 0.07)]), BLUE, 1.0)
    for cx in (0.3, 0.65):
        c.rect(int(cx * 32), 3, int(cx * 32) + 1, 29, GREEN)
    write_png(path, 32, 32, c.rows())


def icon_reprocess(path):
    c = Canvas(32, 32)
    c.curve(echo_curve(32, 32, [(0.5, 0.9, 0.12)]), BLUE, 1.0)
    for t in range(0, 270, 6):
        a = math.radians(t)
        c.dot(16 + 12 * math.cos(a), 16 + 12 * math.sin(a), GREEN, 1.0)
    write_png(path, 32, 32, c.rows())


def disclaimer_logo(path):
    # A fan of waveforms over a lidar-like speckled ground: enough texture for a picture of
    # the usual size of a logo, drawn the same on every build (fixed seed).
    w, h = 491, 302
    rng = random.Random(20240517)
    c = Canvas(w, h, (255, 255, 255, 255))
    for y in range(h):
        for x in range(w):
            g = 235 - int(40 * y / h) + rng.randint(-4, 4)
            b = 245 - int(20 * y / h) + rng.randint(-4, 4)
            c.px[y][x] = [max(0, min(255, g - 10)), max(0, min(255, g)), max(0, min(255, b)), 255]
    for k in range(6):
        echoes = [(0.2 + 0.1 * k, 0.8, 0.03), (0.55 + 0.05 * k, 0.5 + 0.05 * k, 0.04)]
        colour = (30 + 30 * k, 90, 200 - 20 * k, 255)
        f = echo_curve(w, h, echoes, base=0.3 + 0.11 * k)
        c.curve(f, colour, 1.5)
    write_png(path, w, h, c.rows(), level=6)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    icon_wave(os.path.join(out, "wave.png"))
    icon_wave2(os.path.join(out, "wave2.png"))
    icon_grid(os.path.join(out, "wave_grid.png"))
    icon_analysis(os.path.join(out, "wave_analysis.png"))
    icon_reprocess(os.path.join(out, "reprocess.png"))
    disclaimer_logo(os.path.join(out, "DisclaimerFWF.png"))


if __name__ == "__main__":
    main()
