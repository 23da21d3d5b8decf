#!/usr/bin/env python3
"""Draws the tool's simple icons (run once; the PNGs are kept in the repository)."""
import math
import struct
import zlib


def png(path, w, h, shader, ss=4):
    rows = []
    for y in range(h):
        row = bytearray([0])
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = shader((x + (sx + 0.5) / ss) / w, (y + (sy + 0.5) / ss) / h)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


CLEAR = (0, 0, 0, 0)


def rgb(hexstr, a=1.0):
    v = int(hexstr.lstrip("#"), 16)
    return (v >> 16 & 255, v >> 8 & 255, v & 255, a)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) <= r


def title_button(glyph, bg):
    def shade(x, y):
        if glyph(x, y):
            return rgb("#ffffff")
        if bg and in_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.18):
            return bg
        return CLEAR
    return shade


def glyph_close(x, y):
    return min(seg_dist(x, y, 0.3, 0.3, 0.7, 0.7), seg_dist(x, y, 0.7, 0.3, 0.3, 0.7)) < 0.06


def glyph_min(x, y):
    return seg_dist(x, y, 0.28, 0.62, 0.72, 0.62) < 0.06


def glyph_about(x, y):
    return math.hypot(x - 0.5, y - 0.3) < 0.07 or seg_dist(x, y, 0.5, 0.45, 0.5, 0.74) < 0.06


def glyph_lens(x, y):
    d = math.hypot(x - 0.5, y - 0.5)
    return 0.2 <= d <= 0.3 or d <= 0.09


def page_tab(fill, border):
    def shade(x, y):
        if in_round_rect(x, y, 0.02, 0.02, 0.98, 0.98, 0.08):
            inner = in_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.07)
            return fill if inner else border
        return CLEAR
    return shade


def toolbar(x, y):
    top, bottom = (52, 74, 104), (33, 52, 78)
    return tuple(round(t + (b - t) * y) for t, b in zip(top, bottom)) + (1.0,)


def down(x, y):
    # a filled triangle pointing down
    return rgb("#5a6b7d") if y >= 0.2 and y <= 0.8 and abs(x - 0.5) <= (0.8 - y) * 0.75 else CLEAR


def badge(color, glyph):
    def shade(x, y):
        if math.hypot(x - 0.5, y - 0.5) <= 0.46:
            return rgb("#ffffff") if glyph(x, y) else rgb(color)
        return CLEAR
    return shade


def warning(x, y):
    # rounded-free triangle with an exclamation mark
    inside = y <= 0.9 and y >= 0.1 and abs(x - 0.5) <= (y - 0.1) * 0.6
    if not inside:
        return CLEAR
    mark = seg_dist(x, y, 0.5, 0.38, 0.5, 0.64) < 0.05 or math.hypot(x - 0.5, y - 0.77) < 0.05
    return rgb("#2d3e50") if mark else rgb("#f5b82e")


def logo(w, h, sub=False):
    aspect = w / h

    def shade(x, y):
        X = x * aspect
        # a lens: ring and pupil, then three bars
        d = math.hypot(X - 0.5, y - 0.5)
        if d <= 0.42:
            if d >= 0.3 or d <= 0.14:
                return rgb("#2e88c4")
            return CLEAR
        for i, bx in enumerate((1.05, 1.35, 1.65)):
            top = 0.25 + 0.1 * i if not sub else 0.35
            if bx <= X <= bx + 0.18 and top <= y <= 0.78:
                return rgb("#ffffff" if not sub else "#45a4e3")
        return CLEAR
    return shade


def main():
    states = {"normal": None, "hover": rgb("#45a4e3", 0.9), "pressed": rgb("#2e88c4")}
    for name, glyph in (("close", glyph_close), ("about", glyph_about), ("min", glyph_min)):
        for state, bg in states.items():
            if name == "close" and state != "normal":
                bg = rgb("#e04343") if state == "hover" else rgb("#b73131")
            png(f"{name}-{state}.png", 24, 24, title_button(glyph, bg))
    png("page-tab-normal.png", 96, 72, page_tab(rgb("#f3f4f5"), rgb("#b5c4d3")))
    png("page-tab-hover.png", 96, 72, page_tab(rgb("#dbe9f5"), rgb("#45a4e3")))
    png("page-tab-pressed.png", 96, 72, page_tab(rgb("#cfe1f1"), rgb("#2e88c4")))
    png("page-tab-disable.png", 96, 72, page_tab(rgb("#dddddd"), rgb("#c4c4c4")))
    png("toolbar.png", 64, 48, toolbar, ss=1)
    png("down.png", 12, 12, down)
    png("logo.png", 120, 40, logo(120, 40))
    png("logo_sub.png", 80, 40, logo(80, 40, sub=True))
    png("information.png", 48, 48, badge("#2e88c4", glyph_about))
    png("about-logo.png", 64, 64, badge("#2e88c4", glyph_lens))
    png("warning.png", 48, 48, warning)


if __name__ == "__main__":
    main()
