#!/usr/bin/env python3
"""Draws the client's pictures: the logo, the carrot and the Windows icon.

Standard library only. Shapes are signed distance functions; each pixel is
supersampled and every sample gets a coverage from its distance, so edges are
smooth at every size. The output is deterministic: rerunning it reproduces the
committed files byte for byte.

    python3 assets/draw_pictures.py [OUTPUT_ROOT]

writes OUTPUT_ROOT/assets/logo.png, OUTPUT_ROOT/assets/carrot.png and
OUTPUT_ROOT/vpn_gui/win/thistlecove.ico (OUTPUT_ROOT defaults to the repo).
"""

import math
import os
import struct
import sys
import zlib

# Designs are drawn in a 256 x 256 unit square, whatever the output size.
UNITS = 256.0
SUPERSAMPLE = 3


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(x + (y - x) * t for x, y in zip(a, b))


# ---------------------------------------------------------------- distances

def sd_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def sd_ellipse(cx, cy, rx, ry):
    # First-order approximation; exact enough for soft blobs.
    def f(x, y):
        dx, dy = (x - cx) / rx, (y - cy) / ry
        k0 = math.hypot(dx, dy)
        if k0 == 0.0:
            return -min(rx, ry)
        k1 = math.hypot(dx / rx, dy / ry)
        return k0 * (k0 - 1.0) / k1
    return f


def sd_segment(ax, ay, bx, by, r):
    vx, vy = bx - ax, by - ay
    vv = vx * vx + vy * vy

    def f(x, y):
        px, py = x - ax, y - ay
        t = min(1.0, max(0.0, (px * vx + py * vy) / vv))
        return math.hypot(px - vx * t, py - vy * t) - r
    return f


def sd_tapered(ax, ay, ra, bx, by, rb):
    """Capsule whose radius goes from ra at a to rb at b."""
    h = math.hypot(bx - ax, by - ay)
    ux, uy = (bx - ax) / h, (by - ay) / h
    b = (ra - rb) / h
    a = math.sqrt(1.0 - b * b)

    def f(x, y):
        px, py = x - ax, y - ay
        ly = px * ux + py * uy          # along the axis
        lx = abs(px * uy - py * ux)     # across it
        k = -b * lx + a * ly
        if k < 0.0:
            return math.hypot(lx, ly) - ra
        if k > a * h:
            return math.hypot(lx, ly - h) - rb
        return a * lx + b * ly - ra
    return f


def sd_leaf(ax, ay, bx, by, width):
    """Pointed leaf (vesica) from a to b, width at its middle."""
    h = math.hypot(bx - ax, by - ay) / 2.0
    w = width / 2.0
    r = (h * h + w * w) / (2.0 * w)
    d = r - w
    cx, cy = (ax + bx) / 2.0, (ay + by) / 2.0
    ux, uy = (bx - ax) / (2.0 * h), (by - ay) / (2.0 * h)

    def f(x, y):
        px, py = x - cx, y - cy
        ly = abs(px * ux + py * uy)
        lx = abs(px * uy - py * ux)
        if (ly - h) * d > lx * h:
            return math.hypot(lx, ly - h)
        return math.hypot(lx + d, ly) - r
    return f


def sd_wave_below(base, amp, period, phase):
    """Region under a sine wave (y grows downwards)."""
    k = 2.0 * math.pi / period

    def f(x, y):
        s = base + amp * math.sin(k * x + phase)
        slope = amp * k * math.cos(k * x + phase)
        return (s - y) / math.sqrt(1.0 + slope * slope)
    return f


def sd_stripes(angle_deg, spacing, half_width):
    c, s = math.cos(math.radians(angle_deg)), math.sin(math.radians(angle_deg))

    def f(x, y):
        t = (x * c + y * s) % spacing
        return abs(t - spacing / 2.0) - half_width
    return f


def intersect(*fs):
    return lambda x, y: max(f(x, y) for f in fs)


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def grown(f, by):
    return lambda x, y: f(x, y) - by


# ---------------------------------------------------------------- canvas

class Canvas:
    """Premultiplied RGBA floats, drawn in design units."""

    def __init__(self, size):
        self.size = size
        self.scale = size / UNITS
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
        n = SUPERSAMPLE
        self.offsets = [((i + 0.5) / n, (j + 0.5) / n) for j in range(n) for i in range(n)]

    def fill(self, sdf, bbox, color, alpha=1.0):
        """Paints the region sdf < 0 inside bbox (design units) with color, a
        RGB tuple or a function (x, y) -> RGB."""
        s = self.scale
        x0 = max(0, int(bbox[0] * s) - 1)
        y0 = max(0, int(bbox[1] * s) - 1)
        x1 = min(self.size, int(math.ceil(bbox[2] * s)) + 1)
        y1 = min(self.size, int(math.ceil(bbox[3] * s)) + 1)
        # A sample's coverage ramps over its own footprint.
        ramp = SUPERSAMPLE * s
        count = len(self.offsets)
        for py in range(y0, y1):
            row = py * self.size
            for px in range(x0, x1):
                cover = 0.0
                for ox, oy in self.offsets:
                    d = sdf((px + ox) / s, (py + oy) / s)
                    c = 0.5 - d * ramp
                    cover += 0.0 if c <= 0.0 else (1.0 if c >= 1.0 else c)
                if cover <= 0.0:
                    continue
                a = cover / count * alpha
                rgb = color((px + 0.5) / s, (py + 0.5) / s) if callable(color) else color
                dst = self.px[row + px]
                keep = 1.0 - a
                dst[0] = rgb[0] * a + dst[0] * keep
                dst[1] = rgb[1] * a + dst[1] * keep
                dst[2] = rgb[2] * a + dst[2] * keep
                dst[3] = a + dst[3] * keep

    def rgba_rows(self):
        """Rows of straight-alpha 8-bit RGBA, top row first."""
        rows = []
        for y in range(self.size):
            row = bytearray()
            for r, g, b, a in self.px[y * self.size:(y + 1) * self.size]:
                if a <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes((
                    min(255, int(r / a * 255.0 + 0.5)),
                    min(255, int(g / a * 255.0 + 0.5)),
                    min(255, int(b / a * 255.0 + 0.5)),
                    min(255, int(a * 255.0 + 0.5)),
                ))
            rows.append(bytes(row))
        return rows


# ---------------------------------------------------------------- designs

def draw_thistle_mark(cv):
    """Thistle rising from a cove, on a round teal badge."""
    disc = sd_circle(128, 128, 122)
    top, bottom = hex_rgb("#2f7687"), hex_rgb("#143a4a")
    cv.fill(disc, (0, 0, 256, 256), lambda x, y: mix(top, bottom, (y - 6) / 244))
    # Pale rim.
    cv.fill(intersect(disc, lambda x, y: -(math.hypot(x - 128, y - 128) - 115)),
            (0, 0, 256, 256), hex_rgb("#d9f1ee"), alpha=0.35)

    # Stem and leaves first, so the flower sits on top.
    green, dark_green = hex_rgb("#6cbf52"), hex_rgb("#3f8a36")
    cv.fill(sd_tapered(128, 206, 6.5, 128, 128, 4.5), (110, 120, 146, 215), green)
    for sx in (-1, 1):
        leaf = sd_leaf(128 + sx * 4, 190, 128 + sx * 50, 150, 20)
        cv.fill(leaf, (64, 136, 192, 200),
                lambda x, y: mix(green, dark_green, (y - 150) / 45))
        cv.fill(intersect(leaf, sd_segment(128, 190, 128 + sx * 46, 153, 1.2)),
                (64, 136, 192, 200), hex_rgb("#2f6e2a"), alpha=0.7)

    # Flower head: a fan of tapered spikes, darker at the base.
    violet, light = hex_rgb("#7a2f9e"), hex_rgb("#e3a5ef")
    base_x, base_y = 128, 106
    spikes = []
    for i in range(13):
        ang = math.radians(-66 + i * 11)
        length = 50 - abs(i - 6) * 2.5
        spikes.append((ang, length))
    for ang, length in spikes:
        tx, ty = base_x + math.sin(ang) * length, base_y - math.cos(ang) * length
        shape = sd_tapered(base_x, base_y, 7.5, tx, ty, 2.2)
        cv.fill(shape, (min(base_x, tx) - 10, min(base_y, ty) - 10,
                        max(base_x, tx) + 10, max(base_y, ty) + 10),
                lambda x, y: mix(violet, light, math.hypot(x - base_x, y - base_y) / 52))
    inner = hex_rgb("#c76ddc")
    for i in range(7):
        ang = math.radians(-45 + i * 15)
        tx, ty = base_x + math.sin(ang) * 30, base_y - math.cos(ang) * 30
        cv.fill(sd_tapered(base_x, base_y, 5, tx, ty, 1.6),
                (min(base_x, tx) - 8, min(base_y, ty) - 8,
                 max(base_x, tx) + 8, max(base_y, ty) + 8),
                inner, alpha=0.8)

    # Bulb with cross-hatched scales.
    bulb = sd_ellipse(128, 124, 23, 20)
    cv.fill(bulb, (100, 100, 156, 150),
            lambda x, y: mix(hex_rgb("#8fd16e"), dark_green, (y - 104) / 40))
    hatch = union(sd_stripes(45, 9, 1.1), sd_stripes(-45, 9, 1.1))
    cv.fill(intersect(grown(bulb, -1.5), hatch), (100, 100, 156, 150),
            hex_rgb("#2f6e2a"), alpha=0.8)

    # The cove: two waves in the bottom of the badge.
    for base, amp, phase, colour, alpha in (
            (196, 4.5, 0.0, "#4fb3bd", 0.95),
            (214, 4.0, 2.2, "#8fdad6", 0.95)):
        water = intersect(disc, sd_wave_below(base, amp, 64, phase))
        cv.fill(water, (0, base - 8, 256, 256), hex_rgb(colour), alpha)


def draw_carrot(cv):
    """A carrot lying corner to corner, inside the inscribed circle."""
    top_x, top_y, top_r = 160, 96, 33
    tip_x, tip_y, tip_r = 56, 208, 5

    # Leaves behind the body, fanning out from its top.
    leaf_base = (top_x + 8, top_y - 8)
    light, dark = hex_rgb("#7cc657"), hex_rgb("#2f7d32")
    outline = hex_rgb("#1f4f22")
    for (ex, ey, width) in ((150, 20, 26), (196, 28, 30), (228, 78, 26)):
        leaf = sd_leaf(leaf_base[0], leaf_base[1], ex, ey, width)
        box = (min(leaf_base[0], ex) - 20, min(leaf_base[1], ey) - 20,
               max(leaf_base[0], ex) + 20, max(leaf_base[1], ey) + 20)
        cv.fill(grown(leaf, 2.5), box, outline)
        cv.fill(leaf, box,
                lambda x, y, ex=ex, ey=ey: mix(dark, light,
                                               math.hypot(x - leaf_base[0], y - leaf_base[1])
                                               / math.hypot(ex - leaf_base[0], ey - leaf_base[1])))
        cv.fill(intersect(leaf, sd_segment(leaf_base[0], leaf_base[1], ex, ey, 1.3)),
                box, hex_rgb("#c9ecb0"), alpha=0.7)

    body = sd_tapered(top_x, top_y, top_r, tip_x, tip_y, tip_r)
    box = (20, 50, 205, 225)
    cv.fill(grown(body, 3.0), box, hex_rgb("#8a3a06"))
    # Shaded across the body: lit from the upper left.
    ax_x, ax_y = tip_x - top_x, tip_y - top_y
    length = math.hypot(ax_x, ax_y)
    # Unit vector across the body, towards the upper left.
    nx, ny = -ax_y / length, ax_x / length
    bright, deep = hex_rgb("#ffb45a"), hex_rgb("#e0620e")

    def body_colour(x, y):
        across = (x - top_x) * nx + (y - top_y) * ny  # >0 on the lit side
        return mix(deep, bright, 0.5 + across / 50.0)
    cv.fill(body, box, body_colour)

    # Highlight along the lit side.
    hx0, hy0 = top_x + nx * 18 + ax_x * 0.08, top_y + ny * 18 + ax_y * 0.08
    hx1, hy1 = top_x + nx * 6 + ax_x * 0.55, top_y + ny * 6 + ax_y * 0.55
    cv.fill(intersect(body, sd_tapered(hx0, hy0, 4.5, hx1, hy1, 1.5)), box,
            hex_rgb("#ffe0b0"), alpha=0.75)

    # Growth rings: short strokes across the body from alternating sides.
    ring = hex_rgb("#b4500c")
    for i, t in enumerate((0.22, 0.36, 0.5, 0.63, 0.76)):
        cx, cy = top_x + ax_x * t, top_y + ax_y * t
        width = top_r + (tip_r - top_r) * t
        side = 1 if i % 2 == 0 else -1
        sx, sy = cx + nx * side * width * 1.05, cy + ny * side * width * 1.05
        ex, ey = cx + nx * side * width * 0.3, cy + ny * side * width * 0.3
        cv.fill(intersect(grown(body, -2.0), sd_segment(sx, sy, ex, ey, 1.6)),
                box, ring, alpha=0.85)



# ---------------------------------------------------------------- files

def png_bytes(canvas):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in canvas.rgba_rows())
    header = struct.pack(">IIBBBBB", canvas.size, canvas.size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(canvas):
    """Icon bitmap: BITMAPINFOHEADER (height doubled), bottom-up BGRA, AND mask."""
    n = canvas.size
    rows = canvas.rgba_rows()
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            pixels += bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
    stride = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(n):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: [(size, data)]; 256 is stored as 0 in the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def render(design, size):
    canvas = Canvas(size)
    design(canvas)
    return canvas


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {path} ({len(data)} bytes)")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    write(os.path.join(root, "assets", "logo.png"), png_bytes(render(draw_thistle_mark, 192)))
    write(os.path.join(root, "assets", "carrot.png"), png_bytes(render(draw_carrot, 256)))
    images = [(s, dib_bytes(render(draw_thistle_mark, s))) for s in (16, 32, 48, 64)]
    images.append((256, png_bytes(render(draw_thistle_mark, 256))))
    write(os.path.join(root, "vpn_gui", "win", "thistlecove.ico"), ico_bytes(images))


if __name__ == "__main__":
    main()
