"""The cost of the rendering-noise verdict against the plain count, as a table.

For screenshot-like pages (bench/screenshots.py) at 1920x1080, 3840x2160 and
a 37 MP page, times from PNG bytes:
- plain: Comparison(baseline, current).diff_count(), decode and count;
- render: the verdict with noise="render" and max_diff_pixels=0 (no SSIM, no
  regions): decode, count and, for a pair that fails, the mask, its clusters
  and the noise judgement of every cluster;
on three pairs: identical pages, a page with one small edit (untouched
elsewhere) and a page whose text moved by one pixel everywhere (noise all
over). The two are run interleaved, best of several runs each (15 at 1080p), and the
ratio render / plain is printed.

    python bench/noise_speed.py [--quick]
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import numpy as np  # noqa: E402

import vexmire  # noqa: E402
from vexmire_tools.verdict import Options, Want, judge  # noqa: E402
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

QUICK = "--quick" in sys.argv
SIZES = [("1080p", 1920, 1080), ("4K", 3840, 2160), ("37 MP", 3840, 9600)]


def pairs(w, h):
    base = screenshot(w, h)
    edit = base.copy()
    edit[200:214, 400:460, :3] = (220, 30, 60)
    noise = screenshot(w, h, text_shift=1)
    png = browser_png(base)
    return [("identical", png, png), ("one edit", png, browser_png(edit)),
            ("noise all over", png, browser_png(noise))]


OPTIONS = Options(noise="render", max_diff_pixels=0)
WANT = Want(ssim="never", explain="never")


def main():
    print(f"{'page':<8}{'pair':<16}{'differ':>9}{'unexcused':>11}{'plain ms':>10}{'render ms':>11}{'ratio':>7}")
    for label, w, h in SIZES[:2] if QUICK else SIZES:
        # More runs of the smaller pages, whose times vary most from run to run.
        repeat = 2 if QUICK else max(5, 15 * 1920 * 1080 // (w * h))
        for name, base, cur in pairs(w, h):
            plain, render = [], []
            for _ in range(repeat):
                t = time.perf_counter()
                count = vexmire.Comparison(base, cur).diff_count()
                plain.append(time.perf_counter() - t)
                t = time.perf_counter()
                verdict, _ = judge(base, cur, OPTIONS, WANT)
                render.append(time.perf_counter() - t)
            n, unexcused = verdict.plain_count, verdict.count
            assert n == count
            p, r = min(plain) * 1e3, min(render) * 1e3
            print(f"{label:<8}{name:<16}{count:>9}{unexcused:>11}{p:>10.1f}{r:>11.1f}{r / p:>7.2f}")


if __name__ == "__main__":
    main()
