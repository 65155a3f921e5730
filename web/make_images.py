#!/usr/bin/env python3
"""Draws the embedded images (tool marks and the application icon).

Standard library only: shapes are signed-distance functions, anti-aliased by
turning the distance at each pixel centre into coverage. Run from this folder:
    python3 make_images.py
"""
import math
import struct
import zlib


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            r, g, b, a = pixel(x + 0.5, y + 0.5)
            rows += bytes((r, g, b, a))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(data)


def coverage(distance_px):
    return max(0.0, min(1.0, 0.5 - distance_px))


def capsule(px, py, ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - radius


def rounded_rect(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - half_w + radius
    qy = abs(py - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def polygon(px, py, points):
    # Signed distance to a convex or concave polygon (negative inside).
    best = float("inf")
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(px - ax - t * dx, py - ay - t * dy))
        if (ay > py) != (by > py) and px < ax + (py - ay) * dx / dy:
            inside = not inside
    return -best if inside else best


def over(top, alpha, bottom):
    # "top" with coverage alpha composited over the premultiplied-free RGBA "bottom".
    br, bg, bb, ba = bottom
    out_a = alpha + ba * (1 - alpha)
    if out_a <= 0:
        return (0, 0, 0, 0.0)
    mix = lambda t, b: (t * alpha + b * ba * (1 - alpha)) / out_a
    return (mix(top[0], br), mix(top[1], bg), mix(top[2], bb), out_a)


def to_bytes(rgba):
    r, g, b, a = rgba
    return (int(round(r)), int(round(g)), int(round(b)), int(round(a * 255)))


def claude_mark(size):
    # A twelve-ray burst in Claude Code's clay orange.
    scale = size / 48.0

    def pixel(x, y):
        u, v = x / scale, y / scale
        d = float("inf")
        for k in range(12):
            angle = k * math.pi / 6 + 0.13
            length = 19.0 if k % 2 == 0 else 15.0
            d = min(d, capsule(u, v, 24, 24, 24 + length * math.cos(angle), 24 + length * math.sin(angle), 2.4))
        d = min(d, math.hypot(u - 24, v - 24) - 5.0)
        return to_bytes(over((217, 119, 87), coverage(d * scale), (0, 0, 0, 0.0)))

    return pixel


def cursor_mark(size):
    # An isometric cube with a light wedge pointing into it, the Cursor shape.
    s = size / 512.0
    cx, cy, r = 256.0, 256.0, 220.0
    hexagon = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in (-90, -30, 30, 90, 150, 210)]
    top = [hexagon[0], hexagon[1], (cx, cy), hexagon[5]]
    left = [hexagon[5], (cx, cy), hexagon[3], hexagon[4]]
    wedge = [(cx, cy + 8), hexagon[1], (hexagon[2][0] - 18, hexagon[2][1] - 8)]

    def pixel(x, y):
        u, v = x / s, y / s
        colour = (0, 0, 0, 0.0)
        colour = over((38, 37, 30), coverage(polygon(u, v, hexagon) * s), colour)
        colour = over((72, 70, 62), coverage(polygon(u, v, top) * s), colour)
        colour = over((24, 23, 19), coverage(polygon(u, v, left) * s), colour)
        colour = over((236, 236, 236), coverage(polygon(u, v, wedge) * s), colour)
        return to_bytes(colour)

    return pixel


def velmora_icon(size):
    # A rounded green tile with a cream "V".
    s = size / 1024.0

    def pixel(x, y):
        u, v = x / s, y / s
        t = v / 1024.0
        green = (120 - 40 * t, 166 - 50 * t, 106 - 30 * t)
        colour = over(green, coverage(rounded_rect(u, v, 512, 512, 430, 430, 190) * s), (0, 0, 0, 0.0))
        d = min(capsule(u, v, 330, 330, 512, 720, 62), capsule(u, v, 694, 330, 512, 720, 62))
        colour = over((247, 241, 222), coverage(d * s), colour)
        return to_bytes(colour)

    return pixel


CODEX_SVG = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="1.68 1.75 16.65 16.5" fill="currentColor">
  <title>Codex</title>
  <path fill-rule="evenodd" d="M10 1.75c2.2 0 3.9 1.1 4.8 2.8 1.9.2 3.53 1.8 3.53 3.9 0 1.2-.5 2.2-1.3 2.9.4.6.6 1.3.6 2.1 0 2.3-1.9 4.1-4.2 4.1-.5 0-1-.1-1.4-.3-.6.6-1.4.95-2.3.95-1.3 0-2.4-.7-3-1.8-.3.1-.6.1-.9.1-2.3 0-4.15-1.8-4.15-4.1 0-.9.3-1.7.8-2.4-.5-.6-.8-1.4-.8-2.3 0-2 1.5-3.7 3.5-3.9C6.1 2.85 7.9 1.75 10 1.75zM6.6 7.6l-.9 1 2.4 2.2-2.4 2.2.9 1 3.5-3.2zM10.6 12.9v1.3h4.2v-1.3z"/>
</svg>
"""

OPENCODE_SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <title>OpenCode</title>
  <rect width="512" height="512" rx="96" fill="#131010"/>
  <path fill="#F1ECEC" fill-rule="evenodd" d="M128 96h256v320H128zM192 160v192h128V160z"/>
  <path fill="#4B4646" d="M192 256h128v96H192z"/>
</svg>
"""


def main():
    png("logos/claude.png", 48, 48, claude_mark(48))
    # The page shows these at 54 px at most: twice that covers high-density screens and keeps
    # the decode off the first frame's budget.
    png("logos/cursor.png", 64, 64, cursor_mark(64))
    png("velmora-icon.png", 128, 128, velmora_icon(128))
    png("velmora-icon-256.png", 256, 256, velmora_icon(256))  # the desktop's application icon
    with open("logos/codex.svg", "w") as out:
        out.write(CODEX_SVG)
    with open("logos/opencode.svg", "w") as out:
        out.write(OPENCODE_SVG)


if __name__ == "__main__":
    main()
