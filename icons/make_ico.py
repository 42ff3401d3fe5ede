#!/usr/bin/env python3
"""Writes icons/icon.ico: the six square PNG images 16, 24, 32, 48, 64 and 256 of this folder,
each kept as PNG (32-bit RGBA) in the icon file, smallest first.

    python3 icons/make_ico.py [out.ico]
"""
import os
import struct
import sys

SIZES = (16, 24, 32, 48, 64, 256)
HERE = os.path.dirname(os.path.abspath(__file__))


def png_rgba(path, size):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{path}: not a PNG file")
    width, height, depth, color = struct.unpack(">IIBB", data[16:26])
    # 8 bits a channel, colour type 6 (RGBA): 32 bits a pixel as the icon entry says.
    if (width, height, depth, color) != (size, size, 8, 6):
        sys.exit(f"{path}: {width}x{height}, depth {depth}, colour type {color}; want {size}x{size} RGBA 8-bit")
    return data


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "icon.ico")
    images = [png_rgba(os.path.join(HERE, f"{s}x{s}.png"), s) for s in SIZES]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    for size, data in zip(SIZES, images):
        side = 0 if size >= 256 else size  # 256 is written as 0
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(head + entries + b"".join(images))


if __name__ == "__main__":
    main()
