"""Files that module tests serve and check: a PNG made in memory, and an independent reader of
icon files (Pillow under Debian's own interpreter; scripts/setup.sh installs python3-pil)."""
import json
import struct
import subprocess
import zlib


def png(width, height, rgba=(10, 20, 30, 255)):
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def blank_png(width, height):
    """A transparent RGBA image of any size, compressed row by row: a large one stays small."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    z = zlib.compressobj(9)
    row = bytes(1 + 4 * width)
    idat = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


# Prints width, height, frame count and the first pixel.
ICO_READER = """
import json, sys, warnings
from PIL import Image
warnings.simplefilter("ignore")
with Image.open(sys.argv[1]) as im:
    assert im.format == "ICO", im.format
    im.load()
    print(json.dumps([im.size[0], im.size[1], len(im.info["sizes"]), list(im.convert("RGBA").getpixel((0, 0)))]))
"""


def read_ico(path):
    p = subprocess.run(["/usr/bin/python3", "-c", ICO_READER, path], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("the icon reader failed: " + p.stderr)
    return json.loads(p.stdout)
