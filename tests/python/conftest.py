"""Fixtures shared by the surface tests: tiny images made in the test."""

import os
import struct
import zlib

import pytest

# Set by scripts/check when the module under test is the ASan+UBSan build.
# There a failed allocation (an address-space limit, a size beyond the
# allocator's) ends the process with a report instead of raising MemoryError.
raises_memory_error = pytest.mark.skipif(
    os.environ.get("VEXMIRE_ASAN") == "1",
    reason="the sanitizer's allocator aborts instead of failing an allocation")


def grey_pattern(width, height):
    """RGBA bytes of a grey ramp: every channel, alpha too, is (7x + 13y) % 256."""
    return bytes((x * 7 + y * 13) % 256 for y in range(height) for x in range(width)
                 for _ in range(4))


def png_bytes(width, height, pixels=None, colour_type=6):
    """An 8-bit PNG of RGBA `pixels` (bytes, row-major); grey_pattern if None.

    colour_type 6 writes RGBA, 2 writes RGB (alpha dropped).
    """
    channels = 4 if colour_type == 6 else 3
    if pixels is None:
        pixels = grey_pattern(width, height)
    rows = []
    for y in range(height):
        row = pixels[y * width * 4:(y + 1) * width * 4]
        if channels == 3:
            row = b"".join(row[i:i + 3] for i in range(0, len(row), 4))
        rows.append(b"\x00" + row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def solid(width, height, rgba):
    return bytes(rgba) * (width * height)


def read_png_rgb(data):
    """Decodes an 8-bit RGB non-interlaced PNG (what the library writes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, chunks = 8, b"", []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        chunks.append(kind.decode())
        if kind == b"IHDR":
            width, height, depth, colour_type = struct.unpack(">IIBB", body[:10])
            assert (depth, colour_type) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out += line
        prev = line
    return width, height, bytes(out), chunks


@pytest.fixture
def pair():
    """A 6 x 5 baseline and a current image with one block changed."""
    import vexmire

    base = bytearray(solid(6, 5, (255, 255, 255, 255)))
    cur = bytearray(base)
    for y in range(1, 3):
        for x in range(2, 4):
            cur[(y * 6 + x) * 4:(y * 6 + x) * 4 + 4] = bytes((0, 0, 0, 255))
    return vexmire.Comparison(png_bytes(6, 5, bytes(base)), png_bytes(6, 5, bytes(cur)))
