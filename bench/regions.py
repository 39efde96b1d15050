"""Ignore regions: the cost of a comparison with rectangles painted on both images.

Times the whole work a screenshot assertion does, count + SSIM + clusters, on a
screenshot-like pair: once plain (`vexmire.Comparison` on the PNG bytes) and once with
ignore regions (`vexmire_tools.regions.masked_comparison`: the native helper decodes
both PNGs in parallel into the buffers for `Comparison.from_rgba` and paints there).
Best of several alternating runs, in milliseconds; the ratio is masked / plain. The
machine's load makes single figures noisy: run it a few times and read ranges. The cpu
ratio compares the best processor times (every thread of the process) instead, which
other processes on the machine disturb less than the elapsed times.

    python bench/regions.py [--quick]
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vexmire  # noqa: E402
from screenshots import changed_blocks, png, screenshot  # noqa: E402

from vexmire_tools.regions import masked_comparison  # noqa: E402

QUICK = "--quick" in sys.argv
SIZES = [(1920, 1080), (3840, 2160)] if not QUICK else [(1920, 1080)]
REPEAT = 3 if QUICK else 7


def regions(w, h):
    """A header clock, an ad slot, a sidebar widget, one reaching past the right edge, and
    one past the bottom: what a test suite typically hides."""
    return [
        (w - 260, 12, 240, 32),
        (300, 400, 728, 90),
        (20, h // 2, 180, 240),
        (w - 100, h // 3, 400, 60),
        (0, h - 40, w, 400),
    ]


def best_of_both(plain, masked, repeat):
    """Best elapsed and processor times of two callables, run alternately so that the
    load of the machine weighs on both alike."""
    times = ([], [])
    cpu = ([], [])
    for _ in range(repeat):
        for fn, out, out_cpu in ((plain, times[0], cpu[0]), (masked, times[1], cpu[1])):
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            out.append(time.perf_counter() - start)
            out_cpu.append(time.process_time() - start_cpu)
    return min(times[0]), min(times[1]), min(cpu[1]) / min(cpu[0])


def work(c):
    c.diff_count()
    c.ssim()
    c.clusters()


def main():
    print(f"{'size':>11} {'step':<34} {'plain ms':>9} {'ignore ms':>10} {'ratio':>6} {'cpu ratio':>9}")
    for w, h in SIZES:
        base = screenshot(w, h)
        cur = changed_blocks(base)
        base_png, cur_png = png(base), png(cur)
        rects = regions(w, h)
        rows = [
            (
                "decode the pair",
                lambda: vexmire.Comparison(base_png, cur_png),
                lambda: masked_comparison(base_png, cur_png, rects),
            ),
            (
                "decode + count + SSIM + clusters",
                lambda: work(vexmire.Comparison(base_png, cur_png)),
                lambda: work(masked_comparison(base_png, cur_png, rects)),
            ),
        ]
        for step, plain, masked in rows:
            plain_s, masked_s, cpu_ratio = best_of_both(plain, masked, REPEAT)
            print(
                f"{f'{w}x{h}':>11} {step:<34} {plain_s * 1e3:9.1f} {masked_s * 1e3:10.1f} "
                f"{masked_s / plain_s:6.2f} {cpu_ratio:9.2f}"
            )


if __name__ == "__main__":
    main()
