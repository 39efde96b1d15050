"""Minimal PNG reading and writing with the standard library only.

Reads 8-bit RGB or RGBA, non-interlaced PNGs (what browsers and vexmire write)
and writes 8-bit RGB. Enough for the demo to draw on difference images and for
make_samples.sh to shrink screenshots; not a general codec.
"""

import struct
import zlib
from collections.abc import Iterator, Sequence

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _chunks(data: bytes) -> Iterator[tuple[bytes, bytes]]:
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG file")
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def _paeth(a: int, b: int, c: int) -> int:
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(kind: int, line: bytes, prev: bytes | bytearray, bpp: int) -> bytes | bytearray:
    if kind == 0:
        return line
    out = bytearray(line)
    n = len(out)
    if kind == 1:
        for i in range(bpp, n):
            out[i] = (out[i] + out[i - bpp]) & 0xFF
    elif kind == 2:
        for i in range(n):
            out[i] = (out[i] + prev[i]) & 0xFF
    elif kind == 3:
        for i in range(n):
            left = out[i - bpp] if i >= bpp else 0
            out[i] = (out[i] + ((left + prev[i]) >> 1)) & 0xFF
    elif kind == 4:
        for i in range(n):
            left = out[i - bpp] if i >= bpp else 0
            upleft = prev[i - bpp] if i >= bpp else 0
            out[i] = (out[i] + _paeth(left, prev[i], upleft)) & 0xFF
    else:
        raise ValueError("bad PNG filter type %d" % kind)
    return out


def read_rgb(data: bytes) -> tuple[int, int, list[bytearray]]:
    """Decode PNG bytes to (width, height, rows), each row a bytearray of RGB."""
    header: tuple[int, ...] | None = None
    idat = bytearray()
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise ValueError("PNG without IHDR")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("only 8-bit RGB/RGBA non-interlaced PNGs are supported")
    bpp = 3 if colour == 2 else 4
    stride = width * bpp
    raw = zlib.decompress(bytes(idat))
    rows: list[bytearray] = []
    prev: bytes | bytearray = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        line = _unfilter(raw[start], raw[start + 1:start + 1 + stride], prev, bpp)
        prev = line
        if bpp == 4:
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[0::4], line[1::4], line[2::4]
            line = rgb
        rows.append(bytearray(line))
    return width, height, rows


def _filtered(line: bytes | bytearray, prev: bytes | bytearray) -> bytes:
    """Sub or Up filter, whichever leaves the smaller sum of magnitudes."""
    n = len(line)
    sub = bytes((line[i] - (line[i - 3] if i >= 3 else 0)) & 0xFF for i in range(n))
    up = bytes((line[i] - prev[i]) & 0xFF for i in range(n))

    def cost(f: bytes | bytearray) -> int:
        return sum(v if v < 128 else 256 - v for v in f)

    candidates = [(cost(line), 0, bytes(line)), (cost(sub), 1, sub), (cost(up), 2, up)]
    _, kind, body = min(candidates, key=lambda c: (c[0], c[1]))
    return bytes([kind]) + body


def write_rgb(width: int, height: int, rows: Sequence[bytes | bytearray], optimise: bool = False) -> bytes:
    """Encode RGB rows as PNG bytes (IHDR, IDAT, IEND only).

    optimise picks a filter per row for smaller files, at some seconds per
    screenshot in pure Python; without it rows are stored unfiltered.
    """
    raw = bytearray()
    prev: bytes | bytearray = bytes(width * 3)
    for line in rows:
        raw += _filtered(line, prev) if optimise else b"\x00" + bytes(line)
        prev = line

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
