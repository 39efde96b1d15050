"""Speed of the motion engine, as a table.

Times vexmire_tools._native.motion_check (decode, row alignment, band
offsets, moves, motion difference image) against the same pair's plain
Comparison work: decode plus diff_count, and decode plus row_alignment.
Ratios come from one interleaved run (best of N of each, taken in turn).

    python -P bench/motion_speed.py [--quick]
"""

import sys
import time

import numpy as np

import vexmire
from vexmire_tools import _native

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from screenshots import png  # noqa: E402

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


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


def main():
    print(f"{'pair':28} {'count ms':>9} {'align ms':>9} {'motion ms':>10} "
          f"{'vs count':>9} {'vs align':>9}  residual moves bands")
    for name, b, c in pairs():
        pb, pc = png(b), png(c)
        best = {"count": 1e9, "align": 1e9, "motion": 1e9}
        result = None
        for _ in range(REPEAT):
            t = time.perf_counter()
            vexmire.Comparison(pb, pc).diff_count()
            best["count"] = min(best["count"], time.perf_counter() - t)
            t = time.perf_counter()
            vexmire.Comparison(pb, pc).row_alignment()
            best["align"] = min(best["align"], time.perf_counter() - t)
            t = time.perf_counter()
            result = _native.motion_check(pb, pc, 0.1, False, 200, 200)
            best["motion"] = min(best["motion"], time.perf_counter() - t)
        ms = {k: v * 1e3 for k, v in best.items()}
        print(f"{name:28} {ms['count']:9.1f} {ms['align']:9.1f} {ms['motion']:10.1f} "
              f"{ms['motion'] / ms['count']:9.2f} {ms['motion'] / ms['align']:9.2f}  "
              f"{result['residual_count']:8} {len(result['moves']):5} {len(result['band_offsets']):5}")


if __name__ == "__main__":
    main()
