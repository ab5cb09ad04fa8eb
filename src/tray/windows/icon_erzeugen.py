#!/usr/bin/env python3
"""Draws the tray's icon (the shield of the Linux tray's SVG) into telvarinox-agent.ico: eight
32-bit images of 16 to 256 pixels, each stored as PNG. Run once when the picture changes; the
.ico is kept in the repository so that the build needs no image tools."""
import struct
import sys
import zlib

GROESSEN = [16, 24, 32, 48, 64, 96, 128, 256]
BLAU, RAND, WEISS = (0x1F, 0x5F, 0xA8), (0x0D, 0x2F, 0x57), (0xFF, 0xFF, 0xFF)


def bezier(p0, p1, p2, p3, n=16):
    out = []
    for i in range(1, n + 1):
        t = i / n
        u = 1 - t
        out.append(tuple(u**3 * a + 3 * u * u * t * b + 3 * u * t * t * c + t**3 * d for a, b, c, d in zip(p0, p1, p2, p3)))
    return out


# M32 4 L56 12 V30 C56 45 46 55 32 60 C18 55 8 45 8 30 V12 Z on a 64 grid
SCHILD = [(32, 4), (56, 12), (56, 30)] + bezier((56, 30), (56, 45), (46, 55), (32, 60)) + bezier((32, 60), (18, 55), (8, 45), (8, 30)) + [(8, 12)]
HAKEN = [(20, 32), (29, 41), (45, 23)]


def innen(x, y, poly):
    drin = False
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            drin = not drin
    return drin


def abstand(x, y, linie):
    best = 1e9
    for (x1, y1), (x2, y2) in zip(linie, linie[1:]):
        dx, dy = x2 - x1, y2 - y1
        t = max(0, min(1, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, ((x - x1 - t * dx) ** 2 + (y - y1 - t * dy) ** 2) ** 0.5)
    return best


def farbe(x, y):
    """Colour with alpha at a point of the 64 grid."""
    rand = SCHILD + SCHILD[:1]
    if abstand(x, y, HAKEN) <= 3:
        return WEISS + (255,)
    if abstand(x, y, rand) <= 1.5:
        return RAND + (255,)
    if innen(x, y, SCHILD):
        return BLAU + (255,)
    return (0, 0, 0, 0)


def bild(n, ss=4):
    zeilen = []
    for py in range(n):
        zeile = bytearray([0])
        for px in range(n):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = farbe((px + (sx + 0.5) / ss) * 64 / n, (py + (sy + 0.5) / ss) * 64 / n)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3]
            zeile += bytes([acc[0] // a, acc[1] // a, acc[2] // a, a // (ss * ss)] if a else [0, 0, 0, 0])
        zeilen.append(bytes(zeile))
    return png(n, b"".join(zeilen))


def png(n, roh):
    def block(typ, daten):
        return struct.pack(">I", len(daten)) + typ + daten + struct.pack(">I", zlib.crc32(typ + daten))

    return (b"\x89PNG\r\n\x1a\n" + block(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            block(b"IDAT", zlib.compress(roh, 9)) + block(b"IEND", b""))


def ico(bilder):
    kopf = struct.pack("<HHH", 0, 1, len(bilder))
    versatz = 6 + 16 * len(bilder)
    eintraege, daten = b"", b""
    for n, p in bilder:
        eintraege += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(p), versatz + len(daten))
        daten += p
    return kopf + eintraege + daten


if __name__ == "__main__":
    ziel = sys.argv[1] if len(sys.argv) > 1 else "telvarinox-agent.ico"
    with open(ziel, "wb") as f:
        f.write(ico([(n, bild(n)) for n in GROESSEN]))
