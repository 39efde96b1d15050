"""Whole operations at screenshot sizes, as a table.

Builds screenshot-like pairs (flat panels, anti-aliased text, a few
gradients), then times each operation through the Python API: best of
several runs, in milliseconds and nanoseconds per pixel. Every figure is
measured twice: with the pool on all CPUs this process may use, and in a
child process restricted to one core with `taskset -c 0` (the pool sizes
itself from the CPU affinity), which gives the speed-up of the pool.

    python bench/screenshots.py [--quick] [--decode]

--decode prints only the table of construction from browser-like PNG bytes
(the fast PNG path against libspng), which the full run prints last.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import time
import zlib
import struct

import numpy as np

import vexmire

QUICK = "--quick" in sys.argv


def png(rgba):
    """An 8-bit RGBA PNG of an (h, w, 4) uint8 array, written quickly."""
    h, w, _ = rgba.shape
    raw = np.zeros((h, w * 4 + 1), np.uint8)
    raw[:, 1:] = rgba.reshape(h, w * 4)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw.tobytes(), 1)) + chunk(b"IEND", b""))


def browser_png(rgba, text_after=False):
    """An 8-bit RGBA PNG written the way browsers write screenshots: the filter
    of each row chosen adaptively (least sum of the bytes taken as signed),
    zlib at its default level, 8 KiB IDAT chunks. With text_after, a tEXt
    chunk follows the image data, which leaves the file to libspng."""
    h, w, _ = rgba.shape
    flat = rgba.reshape(h, w * 4)
    raw = np.empty((h, w * 4 + 1), np.uint8)
    for y0 in range(0, h, 512):
        y1 = min(h, y0 + 512)
        cur = flat[y0:y1].astype(np.int16)
        up = np.zeros_like(cur)
        up[1:] = cur[:-1]
        if y0:
            up[0] = flat[y0 - 1]
        left = np.zeros_like(cur)
        left[:, 4:] = cur[:, :-4]
        upleft = np.zeros_like(cur)
        upleft[:, 4:] = up[:, :-4]
        p = left + up - upleft
        pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - upleft)
        paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))
        rows = np.stack([cur, cur - left, cur - up, cur - (left + up) // 2, cur - paeth])
        rows = (rows & 0xFF).astype(np.uint8)
        choice = np.abs(rows.view(np.int8).astype(np.int32)).sum(axis=2).argmin(axis=0)
        raw[y0:y1, 0] = choice
        raw[y0:y1, 1:] = rows[choice, np.arange(y1 - y0)]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))

    data = zlib.compress(raw.tobytes(), 6)
    idat = b"".join(chunk(b"IDAT", data[i:i + 8192]) for i in range(0, len(data), 8192))
    text = chunk(b"tEXt", b"Comment\0after the image") if text_after else b""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            idat + text + chunk(b"IEND", b""))


def tiled_examples(w, h):
    """A page made of the sample screenshots in examples/, tiled."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "examples"))
    import pngio
    tiles = []
    for name in ("baseline.png", "changed.png", "shifted.png"):
        with open(os.path.join(here, "..", "examples", name), "rb") as f:
            tw, th, rows = pngio.read_rgb(f.read())
        tiles.append(np.frombuffer(b"".join(rows[:1000]), np.uint8).reshape(1000, tw, 3))
    page = np.full((h, w, 4), 255, np.uint8)
    for y in range(0, h, 1000):
        for x in range(0, w, 800):
            tile = tiles[(x // 800 + y // 1000) % 3]
            ch, cw = min(1000, h - y), min(800, w - x)
            page[y:y + ch, x:x + cw, :3] = tile[:ch, :cw]
    return page


def decode_table():
    """Construction from browser-like PNG bytes, and with diff_count, on all
    CPUs: the fast PNG path against libspng (the same files with a tEXt chunk
    after the image data), best of several runs."""
    rep = 2 if QUICK else 5
    print(f"construction from PNG bytes, {len(os.sched_getaffinity(0))} CPUs, best of {rep}")
    print(f"{'page':12} {'PNG KiB':>8} {'construct ms':>13} {'libspng ms':>11} {'ratio':>6}"
          f" {'+diff_count ms':>15} {'libspng ms':>11} {'ratio':>6}")
    for w, h in ((1920, 1080), (3840, 2160), (3446, 10728)):
        base = tiled_examples(w, h)
        pngs = {path: (browser_png(base, path == "libspng"),
                       browser_png(changed_blocks(base), path == "libspng"))
                for path in ("fast", "libspng")}
        row = {}
        for path, (a, b) in pngs.items():
            row[path] = (best(lambda: vexmire.Comparison(a, b), rep),
                         best(lambda: vexmire.Comparison(a, b).diff_count(), rep))
        (fc, fd), (sc, sd) = row["fast"], row["libspng"]
        print(f"{w}x{h:<7} {len(pngs['fast'][0]) / 1024:8.0f} {fc * 1e3:13.1f} {sc * 1e3:11.1f}"
              f" {sc / fc:5.2f}x {fd * 1e3:15.1f} {sd * 1e3:11.1f} {sd / fd:5.2f}x")


def screenshot(w, h, seed=1, text_shift=0, text_rows=None):
    """A page: header bar, sidebar, cards, lines of anti-aliased 'text'."""
    rng = np.random.default_rng(seed)
    img = np.full((h, w, 4), 255, np.uint8)
    img[:56, :, :3] = (30, 45, 70)
    img[56:, :220, :3] = (244, 246, 249)
    for y in range(80, h - 200, 260):
        img[y:y + 180, 260:w - 40, :3] = (250, 251, 253)
        ramp = np.linspace(200, 90, min(300, w - 300)).astype(np.uint8)
        img[y + 20:y + 40, 280:280 + ramp.size, 2] = ramp
    # Text: rows of glyph-like blocks whose edges are grey (anti-aliased).
    glyphs = rng.integers(0, 2, size=(h // 20 + 1, w // 9 + 1))
    y_lo, y_hi = text_rows if text_rows else (0, h)
    for gy in range(3, h // 20 - 1):
        y = gy * 20
        if y < 70:
            continue
        shift = text_shift if y_lo <= y < y_hi else 0
        cols = np.nonzero(glyphs[gy, 28:(w - 60) // 9])[0] + 28
        for gx in cols[:: 1 if w < 3000 else 1]:
            x = gx * 9 + shift
            img[y:y + 11, x:x + 6, :3] = 40
            img[y:y + 11, x + 6:x + 7, :3] = 170
            img[y - 1:y, x:x + 6, :3] = 200
    return img


def changed_blocks(img, fraction=0.01, seed=2):
    out = img.copy()
    h, w, _ = img.shape
    rng = np.random.default_rng(seed)
    remaining = int(fraction * w * h)
    while remaining > 0:
        bw, bh = int(rng.integers(40, 200)), int(rng.integers(20, 80))
        x, y = int(rng.integers(0, w - bw)), int(rng.integers(0, h - bh))
        out[y:y + bh, x:x + bw, :3] = (220, 30, 60)
        remaining -= bw * bh
    return out


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def measure():
    """Every figure of this process, by name, in seconds."""
    r = {}
    rep = 2 if QUICK else 5
    sizes = [(1920, 1080), (3840, 2160)]
    for w, h in sizes:
        tag = f"{w}x{h}"
        base = screenshot(w, h)
        states = {
            "identical": base,
            "1% blocks": changed_blocks(base),
            "text moved 1px": screenshot(w, h, text_shift=1, text_rows=(0, h // 3)),
        }
        pngs = {k: png(v) for k, v in states.items()}
        r[f"construct {tag}"] = best(lambda: vexmire.Comparison(pngs["identical"],
                                                                pngs["1% blocks"]), rep)
        raw_a, raw_b = base.tobytes(), bytes(bytearray(base.tobytes()))
        r[f"memcmp {tag}"] = best(lambda: raw_a == raw_b, rep * 4)
        for name, cur in states.items():
            c = vexmire.Comparison.from_rgba(raw_a, w, h, cur.tobytes(), w, h)
            r[f"diff_count {tag} {name}"] = best(c.diff_count, rep * 2)
            r[f"diff_image {tag} {name}"] = best(c.diff_image, rep)
        c = vexmire.Comparison.from_rgba(raw_a, w, h, states["1% blocks"].tobytes(), w, h)
        r[f"ssim {tag}"] = best(c.ssim, rep)
        if w == 3840:
            scattered = base.copy()
            rng = np.random.default_rng(5)
            ys, xs = rng.integers(0, h, 3000), rng.integers(0, w, 3000)
            scattered[ys, xs, :3] = (255, 0, 0)
            for label, cur in (("few large", states["1% blocks"]), ("many scattered", scattered)):
                c = vexmire.Comparison.from_rgba(raw_a, w, h, cur.tobytes(), w, h)
                for radius in (4, 16):
                    r[f"clusters {tag} {label} r={radius}"] = best(
                        lambda: c.clusters(dilation=radius), rep)
    # A tall page: thumbnail and row alignment with 300 rows inserted.
    page = screenshot(1280, 20000, seed=7)
    inserted = np.concatenate([page[:400], screenshot(1280, 300, seed=9), page[400:]])
    inserted[15000:15004, 300:900, :3] = (200, 0, 0)
    page_png = png(page)
    r["thumbnail 1280x20000"] = best(lambda: vexmire.thumbnail(page_png), rep)
    tall = vexmire.Comparison.from_rgba(page.tobytes(), 1280, 20000, inserted.tobytes(), 1280,
                                        20300)
    r["row_alignment 1280x20000 +300 rows"] = best(tall.row_alignment, rep)
    # A batch of 64 screenshot pairs, against a Python loop doing the same.
    pairs = []
    for i in range(8):
        b = screenshot(1280, 800, seed=10 + i)
        pairs.append((png(b), png(changed_blocks(b, seed=i))))
    pairs = pairs * 8

    def loop():
        out = []
        for b, c in pairs:
            cmp = vexmire.Comparison(b, c)
            out.append((cmp.diff_count(), cmp.ssim(), cmp.width, cmp.height, None, None))
        return out

    assert loop() == vexmire.compare_batch(pairs)
    r["compare_batch 64 pairs"] = best(lambda: vexmire.compare_batch(pairs), rep)
    r["loop 64 pairs"] = best(loop, rep)
    r["peak rss MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return r


def pixels_of(name):
    for size in ("1920x1080", "3840x2160", "1280x20000"):
        if size in name:
            w, h = map(int, size.split("x"))
            return w * h
    return None


def main():
    if "--decode" in sys.argv:
        decode_table()
        return
    if "--child" in sys.argv:
        print(json.dumps(measure()))
        return
    here = measure()
    one = None
    if shutil.which("taskset") and len(os.sched_getaffinity(0)) > 1:
        out = subprocess.run(["taskset", "-c", "0", sys.executable, __file__, "--child"] +
                             (["--quick"] if QUICK else []), capture_output=True, text=True,
                             check=True).stdout
        one = json.loads(out.splitlines()[-1])
    cpus = len(os.sched_getaffinity(0))
    print(f"vexmire {vexmire.__version__}: whole operations, best of several runs "
          f"({cpus} CPUs vs taskset -c 0)")
    print(f"{'operation':46} {'ms':>9} {'ns/px':>7} {'1-core ms':>10} {'speed-up':>8}")
    for name, seconds in here.items():
        if name == "peak rss MiB":
            continue
        n = pixels_of(name)
        ns = f"{seconds * 1e9 / n:7.2f}" if n else f"{'':7}"
        single = one.get(name) if one else None
        extra = (f"{single * 1e3:10.2f} {single / seconds:7.2f}x" if single else "")
        print(f"{name:46} {seconds * 1e3:9.2f} {ns} {extra}")
    print()
    b, l = here["compare_batch 64 pairs"], here["loop 64 pairs"]
    print(f"compare_batch: {64 / b:.1f} pairs/s; Python loop: {64 / l:.1f} pairs/s", end="")
    if one:
        print(f"; batch on one core: {64 / one['compare_batch 64 pairs']:.1f} pairs/s "
              f"(speed-up {one['compare_batch 64 pairs'] / b:.2f}x)")
    else:
        print()
    s1, s4 = here["ssim 1920x1080"], here["ssim 3840x2160"]
    print(f"ssim: 4x the pixels costs {s4 / s1:.2f}x the time")
    for label in ("few large", "many scattered"):
        r4 = here[f"clusters 3840x2160 {label} r=4"]
        r16 = here[f"clusters 3840x2160 {label} r=16"]
        print(f"clusters {label}: radius 16 costs {r16 / r4:.2f}x radius 4")
    for tag in ("1920x1080", "3840x2160"):
        ratio = here[f"diff_count {tag} 1% blocks"] / here[f"memcmp {tag}"]
        one_ratio = (one[f"diff_count {tag} 1% blocks"] / one[f"memcmp {tag}"]) if one else None
        print(f"diff_count {tag} 1% blocks vs memcmp: {ratio:.2f}x"
              + (f" (one core: {one_ratio:.2f}x)" if one_ratio else ""))
    print(f"peak RSS: {here['peak rss MiB']:.0f} MiB")
    print()
    decode_table()


if __name__ == "__main__":
    main()
