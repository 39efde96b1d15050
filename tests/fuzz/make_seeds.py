"""Writes the hand-made seeds of the fuzz targets (run from anywhere; the
files are kept in the repository, so this is only needed to change them).

The corpora also hold found-<hash> files: the inputs of a long afl-fuzz run
that reach coverage the hand-made seeds do not, reduced with afl-cmin."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, depth, colour_type, rows, extra=b"", interlace=0, split=1):
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    raw = zlib.compress(b"".join(rows))
    step = max(1, len(raw) // split + 1)
    idat = b"".join(chunk(b"IDAT", raw[i:i + step]) for i in range(0, len(raw), step))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + idat + chunk(b"IEND", b"")


def rows_of(width, height, bytes_per_pixel, filter_type=0, seed=1):
    out = []
    for y in range(height):
        line = bytes((seed * 31 + x * 7 + y * 13) % 256 for x in range(width * bytes_per_pixel))
        out.append(bytes([filter_type]) + line)
    return out


def packed_rows(width, height, depth, filter_type=0):
    stride = (width * depth + 7) // 8
    return [bytes([filter_type]) + bytes((x * 37 + y * 11) % 256 for x in range(stride))
            for y in range(height)]


def png_seeds():
    seeds = {
        "rgba8": png(5, 4, 8, 6, rows_of(5, 4, 4)),
        "rgb8_filters": png(6, 5, 8, 2, [r for f in range(5) for r in rows_of(6, 1, 3, f, f)]),
        "rgb16": png(3, 3, 16, 2, rows_of(3, 3, 6, 1)),
        "rgba16": png(3, 2, 16, 6, rows_of(3, 2, 8, 4)),
        "grey1": png(9, 3, 1, 0, packed_rows(9, 3, 1)),
        "grey4": png(5, 3, 4, 0, packed_rows(5, 3, 4, 2)),
        "grey16_trns": png(4, 2, 16, 0, rows_of(4, 2, 2), chunk(b"tRNS", b"\x12\x34")),
        "grey_alpha8": png(4, 4, 8, 4, rows_of(4, 4, 2, 3)),
        "palette2_trns": png(7, 3, 2, 3, packed_rows(7, 3, 2),
                             chunk(b"PLTE", bytes(range(12))) + chunk(b"tRNS", b"\x00\x80")),
        "palette8": png(4, 4, 8, 3, [b"\x00" + bytes([x % 3 for x in range(4)])] * 4,
                        chunk(b"PLTE", bytes(range(9)))),
        "rgb8_trns": png(3, 3, 8, 2, rows_of(3, 3, 3), chunk(b"tRNS", b"\x00\x01\x00\x02\x00\x03")),
        "interlaced_rgba8": png(9, 9, 8, 6, rows_of(1, 1, 4), interlace=1),
        "split_idat": png(8, 8, 8, 2, rows_of(8, 8, 3, 1), split=3),
        "ancillary": png(2, 2, 8, 6, rows_of(2, 2, 4),
                         chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"tEXt", b"k\x00v")),
    }
    # An interlaced image needs the seven passes' rows; libpng-style writers
    # produce them, here a plain zlib stream of the right length stands in.
    passes = b""
    for (x0, y0, dx, dy) in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                             (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
        pw = max(0, (9 - x0 + dx - 1) // dx)
        ph = max(0, (9 - y0 + dy - 1) // dy)
        if pw and ph:
            passes += b"".join(b"\x00" + bytes(4 * pw) for _ in range(ph))
    header = struct.pack(">IIBBBBB", 9, 9, 8, 6, 0, 0, 1)
    seeds["interlaced_rgba8"] = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                                 chunk(b"IDAT", zlib.compress(passes)) + chunk(b"IEND", b""))
    return seeds


PALETTE = bytes([255, 255, 255, 255, 0, 0, 0, 255, 250, 250, 250, 255, 128, 128, 128, 255,
                 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0, 200, 200, 200, 128])


def pipeline(bw, bh, cw, ch, threshold, flags, dilation, gap, base, cur):
    return bytes([bw, bh, cw, ch, threshold, flags, dilation, gap]) + PALETTE + bytes(base + cur)


def pipeline_seeds():
    text = [(0 if (x // 2 + y) % 3 else 1) for y in range(12) for x in range(12)]
    moved = [0] * 36 + text[:-36]  # three rows inserted on top
    spots = [1 if (x % 5 == 0 and y % 5 == 0) else 0 for y in range(16) for x in range(16)]
    changed = list(text)
    for i in (13, 14, 25, 26, 100, 101):
        changed[i] = 4
    aa = [(x + y) % 4 for y in range(10) for x in range(10)]
    return {
        "identical": pipeline(12, 12, 12, 12, 25, 0, 0, 0, text, text),
        "changed": pipeline(12, 12, 12, 12, 25, 5, 4, 0, text, changed),
        "shifted": pipeline(12, 12, 12, 12, 25, 0, 1, 2, text, moved),
        "spots_merge": pipeline(16, 16, 16, 16, 0, 0, 0, 5, [0] * 256, spots),
        "sizes_differ": pipeline(12, 12, 9, 14, 25, 66, 2, 3, text, text[:126]),
        "antialiased": pipeline(10, 10, 10, 10, 10, 1, 4, 0, aa, [3 - v for v in aa]),
        "empty": pipeline(0, 5, 3, 0, 25, 0, 0, 0, [], []),
    }


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(os.path.join(HERE, "corpus", "png_decode"), png_seeds())
    write(os.path.join(HERE, "corpus", "pipeline"), pipeline_seeds())
