#!/usr/bin/env python3
"""Turns one PCF2 frame record (as `preview/frame` answers it, or as the
engine streams it) into a PNG file you can open.

    tools/engine/pcf2png.py frame.pcf2 frame.png
    curl ... /api/source-workspace/preview/frame | tools/engine/pcf2png.py - frame.png

The record: "PCF2", sequence u32, width u16, height u16, format u8 (1:
RGB565), stride u16, length u32 (all little-endian), then `length` bytes of
pixels, `stride` bytes a row."""

import struct
import sys
import zlib

HEADER = struct.Struct("<4sIHHBHI")


def decode(record):
    """(sequence, width, height, RGB8 rows) of a record; ValueError if it is not one."""
    if len(record) < HEADER.size:
        raise ValueError("shorter than a PCF2 header")
    magic, sequence, width, height, fmt, stride, length = HEADER.unpack_from(record)
    if magic != b"PCF2" or fmt != 1:
        raise ValueError("not an RGB565 PCF2 record")
    if width == 0 or height == 0 or stride < 2 * width or length != stride * height:
        raise ValueError("inconsistent PCF2 header")
    if len(record) != HEADER.size + length:
        raise ValueError(f"{len(record) - HEADER.size} pixel bytes, the header says {length}")
    rows = []
    for y in range(height):
        start = HEADER.size + y * stride
        pixels = struct.unpack_from(f"<{width}H", record, start)
        row = bytearray()
        for p in pixels:
            r, g, b = p >> 11, (p >> 5) & 63, p & 31
            row += bytes((r * 8 + r // 4, g * 4 + g // 16, b * 8 + b // 4))
        rows.append(bytes(row))
    return sequence, width, height, rows


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: pcf2png.py <record|-> <out.png>\n")
        return 2
    source = sys.stdin.buffer.read() if argv[1] == "-" else open(argv[1], "rb").read()
    try:
        sequence, width, height, rows = decode(source)
    except ValueError as e:
        sys.stderr.write(f"pcf2png: {e}\n")
        return 1
    with open(argv[2], "wb") as out:
        out.write(png(width, height, rows))
    print(f"frame {sequence}: {width}x{height} written to {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
