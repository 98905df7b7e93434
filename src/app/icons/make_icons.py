#!/usr/bin/env python3
"""Draws the window icon of ZanthoreCamera: the page's badge, an isometric cube in blue tones
with glowing corners, on a rounded tile of the console's navy. Writes ZanthoreCamera-<n>.png
beside this script for each size; run it again after changing the drawing.

Python's standard library only: every pixel is sampled 4 x 4 times and averaged."""
import math
import os
import struct
import zlib

SIZES = (32, 64, 256)
SUB = 4  # samples per pixel and axis

# The badge's geometry in its own 93 x 97 box, scaled about its centre into a 100 x 100 tile with
# a margin.
SCALE = 0.84


def badge(x, y):
    return (50 + (x - 46.5) * SCALE, 50 + (y - 48.5) * SCALE)

TOP = [badge(46.5, 8), badge(82, 28), badge(46.5, 48), badge(11, 28)]
LEFT = [badge(11, 28), badge(46.5, 48), badge(46.5, 88), badge(11, 68)]
RIGHT = [badge(82, 28), badge(46.5, 48), badge(46.5, 88), badge(82, 68)]
CORNERS = [(badge(46.5, 8), 5), (badge(82, 28), 5), (badge(11, 28), 5), (badge(46.5, 48), 5),
           (badge(11, 68), 4), (badge(82, 68), 4), (badge(46.5, 88), 4)]


def rgb(text):
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def inside(polygon, x, y):
    hit = False
    for i, (x1, y1) in enumerate(polygon):
        x2, y2 = polygon[i - 1]
        if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
            hit = not hit
    return hit


def in_tile(x, y, radius=18.0):
    # A rounded square over the whole 100 x 100 box.
    cx = min(max(x, radius), 100 - radius)
    cy = min(max(y, radius), 100 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def over(under, colour, alpha):
    return tuple(under[i] * (1 - alpha) + colour[i] * alpha for i in range(3))


def sample(x, y):
    """The colour and coverage of one point of the 100 x 100 tile."""
    if not in_tile(x, y):
        return (0.0, 0.0, 0.0), 0.0
    colour = mix(rgb('#131c31'), rgb('#0b1120'), y / 100)
    edge = min(x, y, 100 - x, 100 - y)
    if edge < 2.0:  # a faint accent rim, as on the page's strong borders
        colour = mix(colour, rgb('#1e2a44'), 0.9)
    # The cube's soft blue shadow.
    sx, sy = badge(46.5, 88)
    shadow = math.exp(-(((x - sx) / (26 * SCALE)) ** 2 + ((y - sy) / (5.5 * SCALE)) ** 2))
    colour = over(colour, rgb('#155dfc'), 0.45 * shadow)
    if inside(TOP, x, y):
        t = ((x - TOP[3][0]) / (71 * SCALE) + (y - TOP[0][1]) / (40 * SCALE)) / 2
        colour = mix(rgb('#7fb0ff'), rgb('#3f7dff'), t)
    elif inside(LEFT, x, y):
        colour = mix(rgb('#2a68f5'), rgb('#123fb0'), (y - LEFT[0][1]) / (60 * SCALE))
    elif inside(RIGHT, x, y):
        colour = mix(rgb('#155dfc'), rgb('#0c2f86'), (y - RIGHT[0][1]) / (60 * SCALE))
    for (cx, cy), radius in CORNERS:
        d = math.hypot(x - cx, y - cy) / (radius * SCALE)
        if d < 1:
            glow = mix(rgb('#ffffff'), rgb('#bcd4ff'), d / 0.4) if d < 0.4 else rgb('#bcd4ff')
            colour = over(colour, glow, 1 - d if d >= 0.4 else 1.0)
    return colour, 1.0


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            total = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    x = (px + (sx + 0.5) / SUB) * 100 / size
                    y = (py + (sy + 0.5) / SUB) * 100 / size
                    colour, alpha = sample(x, y)
                    cover += alpha
                    for i in range(3):
                        total[i] += colour[i] * alpha
            n = SUB * SUB
            alpha = cover / n
            if cover > 0:
                pixel = [round(total[i] / cover * 255) for i in range(3)]
            else:
                pixel = [0, 0, 0]
            row.extend(pixel + [round(alpha * 255)])
        rows.append(bytes(row))
    return b''.join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(pixels, 9)) + chunk(b'IEND', b'')


if __name__ == '__main__':
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(here, f'ZanthoreCamera-{size}.png'), 'wb') as out:
            out.write(png(size, render(size)))
