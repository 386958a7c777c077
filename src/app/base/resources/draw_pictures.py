#!/usr/bin/env python3
"""Draws the application's pictures (simple geometric icons) as RGBA PNG files.

Run once by hand when a picture changes; the PNG files it writes are kept beside it.
Usage: draw_pictures.py <output folder>
"""
import math
import struct
import sys
import zlib


def write_png(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def render(width, height, inside, colour, samples=4):
    """inside(x, y) -> bool in unit coordinates (0..1); 4x4 supersampling for smooth edges."""
    pixels = []
    for py in range(height):
        for px in range(width):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / width
                    y = (py + (sy + 0.5) / samples) / height
                    hits += 1 if inside(x, y) else 0
            alpha = round(colour[3] * hits / (samples * samples))
            pixels.append((colour[0], colour[1], colour[2], alpha))
    return pixels


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    return inside


def quad(a, b, c, d):
    return union(triangle(a, b, c), triangle(a, c, d))


# A ring with a "Z" across it: the maker's mark.
def logo_mark():
    ring = minus(circle(0.5, 0.5, 0.46), circle(0.5, 0.5, 0.38))
    top = rect(0.30, 0.28, 0.70, 0.36)
    bottom = rect(0.30, 0.64, 0.70, 0.72)
    diagonal = quad((0.62, 0.36), (0.70, 0.36), (0.38, 0.64), (0.30, 0.64))
    return union(ring, top, bottom, diagonal)


def burger():
    return union(rect(0.15, 0.2, 0.85, 0.3), rect(0.15, 0.45, 0.85, 0.55), rect(0.15, 0.7, 0.85, 0.8))


def trashcan():
    lid = rect(0.2, 0.18, 0.8, 0.26)
    handle = minus(rect(0.4, 0.1, 0.6, 0.18), rect(0.45, 0.13, 0.55, 0.18))
    body = quad((0.26, 0.3), (0.74, 0.3), (0.70, 0.9), (0.30, 0.9))
    slots = union(rect(0.37, 0.38, 0.42, 0.82), rect(0.475, 0.38, 0.525, 0.82), rect(0.58, 0.38, 0.63, 0.82))
    return union(lid, handle, minus(body, slots))


def warning():
    outer = triangle((0.5, 0.06), (0.96, 0.92), (0.04, 0.92))
    bar = rect(0.46, 0.34, 0.54, 0.68)
    dot = circle(0.5, 0.79, 0.05)
    return minus(outer, union(bar, dot))


def tray():
    # Three rising bars: a level meter.
    return union(rect(0.12, 0.55, 0.32, 0.9), rect(0.4, 0.35, 0.6, 0.9), rect(0.68, 0.12, 0.88, 0.9))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    dark = (40, 44, 52, 255)
    white = (255, 255, 255, 255)
    orange = (236, 112, 36, 255)
    black = (0, 0, 0, 255)
    pictures = [
        ("burger_menu.png", 48, 48, burger(), white),
        ("zolva_logo.png", 128, 128, logo_mark(), dark),
        ("zolva_logo_w.png", 128, 128, logo_mark(), white),
        ("trashcan.png", 32, 32, trashcan(), white),
        ("trayIcon.png", 32, 32, tray(), orange),
        ("trayIcon_mac.png", 32, 32, tray(), black),
        ("warning.png", 48, 48, warning(), orange),
    ]
    for name, w, h, shape, colour in pictures:
        write_png(f"{out}/{name}", w, h, render(w, h, shape, colour))


if __name__ == "__main__":
    main()
