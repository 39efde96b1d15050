"""Speed of the motion engine, as a table.

Times vexmire_tools._native.motion_check without its image (decode, row
alignment, band offsets, moves) against the same pair's plain Comparison
work: decode plus diff_count, and decode plus row_alignment; then the
motion difference image (motion_check with its PNG) against today's
row_alignment plus aligned_diff_image. Milliseconds are CPU time of all
threads, the fair cost on a shared machine; "(wall)" is the wall-clock
ratio of motion to align. Ratios come from one interleaved run (the median
of N of each, taken in turn).

    python -P bench/motion_speed.py [--quick]
"""

import statistics
import sys
import time

import numpy as np

import vexmire
from vexmire_tools import _native

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from screenshots import png  # noqa: E402

QUICK = "--quick" in sys.argv
REPEAT = 5 if QUICK else 9


def screenshot(w, h, seed):
    rng = np.random.default_rng(seed)
    img = np.full((h, w, 4), 255, np.uint8)
    for y in range(20, h - 120, 140):
        for x in range(20, w - 300, 320):
            block = np.full((110, 290, 4), (236, 238, 242, 255), np.uint8)
            ink = rng.random((110, 290)) < 0.15
            block[ink] = (20, 30, 60, 255)
            img[y:y + 110, x:x + 290] = block
    return img


def pairs():
    out = []
    b = screenshot(1920, 1080, 1)
    c = b.copy()
    c[500:520, 700:760] = (255, 0, 0, 255)
    out.append(("1080p edit", b, c))
    c = np.full_like(b, 255)
    c[:, 7:] = b[:, :-7]
    out.append(("1080p shifted 7 px", b, c))
    c = b.copy()
    c[300:410, 340:630] = 255
    c[460:570, 500:790] = b[300:410, 340:630]
    c[900:910, 100:140] = (0, 0, 255, 255)
    out.append(("1080p moved block + edit", b, c))
    lone = np.full_like(b, 255)
    lone[:, 60:62] = (0, 0, 0, 255)  # a rule down the page that stays
    c = lone.copy()
    lone[400:510, 800:1090] = b[20:130, 20:310]
    c[400:510, 812:1102] = b[20:130, 20:310]
    out.append(("1080p lone block moved 12 px", lone, c))
    c = b.copy()
    rng = np.random.default_rng(9)
    ys, xs = rng.integers(0, 1075, 10000), rng.integers(0, 1915, 10000)
    for y, x in zip(ys, xs):
        c[y:y + 2, x:x + 2] = (255, 0, 0, 255)
    out.append(("1080p 10,000 small edits", b, c))
    if not QUICK:
        tall = screenshot(1920, 19300, 2)  # 37 MP
        c = tall.copy()
        c[9000:9020, 700:760] = (255, 0, 0, 255)
        c[15000:15110, 1000:1290] = 255
        c[15030:15140, 1100:1390] = tall[15000:15110, 1000:1290]
        out.append(("37 MP page, edit + move", tall, c))
    return out


def aligned_image(pb, pc):
    """Today's deciding image: the aligned difference image, or the plain one."""
    k = vexmire.Comparison(pb, pc)
    a = k.row_alignment()
    return k.aligned_diff_image(a) if a.aligned else k.diff_image()


def timed(fn):
    """(wall seconds, CPU seconds of all threads) of one call."""
    w, c = time.perf_counter(), time.process_time()
    out = fn()
    return time.perf_counter() - w, time.process_time() - c, out


def main():
    # CPU time (every thread of the process) is the cost on a shared machine; wall time beside it.
    print(f"{'pair':28} {'count':>7} {'align':>7} {'motion':>7} {'vs count':>8} {'vs align':>8} "
          f"{'(wall)':>7} {'img':>6} {'m.img':>6} {'vs img':>6}  residual moves bands")
    for name, b, c in pairs():
        pb, pc = png(b), png(c)
        runs = {
            "count": lambda: vexmire.Comparison(pb, pc).diff_count(),
            "align": lambda: vexmire.Comparison(pb, pc).row_alignment(),
            "motion": lambda: _native.motion_check(pb, pc, 0.1, False, 200, 200, False),
            "img": lambda: aligned_image(pb, pc),
            "m.img": lambda: _native.motion_check(pb, pc, 0.1, False, 200, 200, True),
        }
        cpus: dict[str, list[float]] = {k: [] for k in runs}
        walls: dict[str, list[float]] = {k: [] for k in runs}
        result = None
        for _ in range(REPEAT):
            for key, fn in runs.items():
                w, t, out = timed(fn)
                walls[key].append(w)
                cpus[key].append(t)
                if key == "motion":
                    result = out
        wall = {k: statistics.median(v) for k, v in walls.items()}
        ms = {k: statistics.median(v) * 1e3 for k, v in cpus.items()}
        print(f"{name:28} {ms['count']:7.1f} {ms['align']:7.1f} {ms['motion']:7.1f} "
              f"{ms['motion'] / ms['count']:8.2f} {ms['motion'] / ms['align']:8.2f} "
              f"{wall['motion'] / wall['align']:7.2f} {ms['img']:6.1f} {ms['m.img']:6.1f} "
              f"{ms['m.img'] / ms['img']:6.2f}  "
              f"{result['residual_count']:8} {len(result['moves']):5} {len(result['band_offsets']):5}")


if __name__ == "__main__":
    main()
