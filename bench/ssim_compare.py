"""SSIM speed and memory beside OpenCV and scikit-image, as tables.

Speed: screenshot-like pairs (panels, anti-aliased text, gradients, 1% of
blocks changed) at 1920x1080, 3840x2160 and a 3446x10728 page (37 MP). Each
figure is the best of several runs from RGBA bytes to the score; the
others get the same pixels: OpenCV as the usual float32 box-filter SSIM
(11 x 11 `cv2.blur`), scikit-image's `structural_similarity` on the luma
plane (11 x 11 uniform window, data_range 255). Ratios are from one run.

Memory: in a fresh process that holds a 37 MP pair in a Comparison, the
peak resident size that one `ssim()` (and one `aligned_ssim()` of a pair
with rows inserted) adds, read from VmHWM after resetting it.

    python bench/ssim_compare.py [--quick] [--speed | --memory]
        --quick: fewer runs, no scikit-image at 37 MP; --speed / --memory: one table only

OpenCV and scikit-image come from scripts/requirements-bench.txt.
"""

import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screenshots import best, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402

QUICK = "--quick" in sys.argv
SIZES = [(1920, 1080), (3840, 2160), (3446, 10728)]
C1, C2 = 6.5025, 58.5225


def luma(rgba, dtype):
    rgb = rgba[..., :3].astype(dtype)
    return (rgb[..., 0] * dtype(0.299) + rgb[..., 1] * dtype(0.587)) + rgb[..., 2] * dtype(0.114)


def opencv_ssim(a, b):
    import cv2

    x, y = luma(a, np.float32), luma(b, np.float32)
    blur = lambda p: cv2.blur(p, (11, 11), borderType=cv2.BORDER_REFLECT_101)  # noqa: E731
    mx, my = blur(x), blur(y)
    mxx, myy, mxy = mx * mx, my * my, mx * my
    sx = blur(x * x) - mxx
    sy = blur(y * y) - myy
    sxy = blur(x * y) - mxy
    num = (2 * mxy + C1) * (2 * sxy + C2)
    den = (mxx + myy + C1) * (sx + sy + C2)
    return float(cv2.mean(num / den)[0])


def skimage_ssim(a, b):
    from skimage.metrics import structural_similarity

    return structural_similarity(luma(a, np.float64), luma(b, np.float64), win_size=11,
                                 data_range=255.0, gaussian_weights=False,
                                 use_sample_covariance=False)


def best_cpu(fn, repeat):
    """The least processor time of all threads over `repeat` calls, in seconds."""
    times = []
    for _ in range(repeat):
        t = time.process_time()
        fn()
        times.append(time.process_time() - t)
    return min(times)


def speed():
    print("SSIM speed, best of several runs (ms; ms per megapixel; others / vexmire)")
    head = (f"{'pair':>11} {'vexmire ms':>10} {'ms/MP':>6} {'OpenCV ms':>10} {'ms/MP':>6} "
            f"{'ratio':>6} {'skimage ms':>11} {'ms/MP':>7} {'ratio':>6}  scores (vexmire, OpenCV, skimage)")
    print(head)
    per_mp, cv_ratio, cpu_per_mp = {}, {}, {}
    for w, h in SIZES:
        base = screenshot(w, h)
        cur = changed_blocks(base)
        mp = w * h / 1e6
        reps = 3 if QUICK else (7 if mp < 10 else 5)
        cmp = vexmire.Comparison.from_rgba(base.tobytes(), w, h, cur.tobytes(), w, h)
        ours = best(cmp.ssim, reps)
        cpu_per_mp[(w, h)] = best_cpu(cmp.ssim, reps) * 1e3 / mp
        score = cmp.ssim()
        del cmp
        cv = best(lambda: opencv_ssim(base, cur), reps)
        cv_score = opencv_ssim(base, cur)
        if QUICK and mp > 10:
            sk, sk_score = float("nan"), float("nan")
        else:
            sk = best(lambda: skimage_ssim(base, cur), 1 if mp > 10 else 3)
            sk_score = skimage_ssim(base, cur)
        per_mp[(w, h)] = ours * 1e3 / mp
        cv_ratio[(w, h)] = ours / cv
        print(f"{f'{w}x{h}':>11} {ours * 1e3:10.1f} {ours * 1e3 / mp:6.2f} {cv * 1e3:10.1f} "
              f"{cv * 1e3 / mp:6.2f} {cv / ours:6.2f} {sk * 1e3:11.1f} {sk * 1e3 / mp:7.2f} "
              f"{sk / ours:6.2f}  {score:.6f} {cv_score:.6f} {sk_score:.6f}")
    ratio = per_mp[SIZES[2]] / per_mp[SIZES[1]]
    print(f"ms/MP at 37 MP over ms/MP at 4K: {ratio:.2f}")
    for size in SIZES[1:]:
        print(f"{size[0]}x{size[1]}: {per_mp[size]:.2f} ms/MP (processor time of all threads "
              f"{cpu_per_mp[size]:.2f} ms/MP), vexmire / OpenCV {cv_ratio[size]:.3f}")


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def reset_peak():
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory_child():
    w, h = SIZES[2]
    base = screenshot(w, h)
    cur = changed_blocks(base)
    cmp = vexmire.Comparison.from_rgba(base.tobytes(), w, h, cur.tobytes(), w, h)
    del base, cur
    reset_peak()
    before = status("VmRSS")
    cmp.ssim()
    ssim_added = status("VmHWM") - before
    del cmp
    # Rows inserted near the top and removed further down: most rows move.
    page = screenshot(w, h, seed=3)
    shifted = np.concatenate([page[:500], screenshot(w, 200, seed=4), page[500:h - 200]])
    shifted[6000:6010, 400:900, :3] = (200, 0, 0)
    cmp = vexmire.Comparison.from_rgba(page.tobytes(), w, h, shifted.tobytes(), w, h)
    del page, shifted
    alignment = cmp.row_alignment()
    matched = sum(s.len for s in alignment.segments if s.kind in ("equal", "replace"))
    stacks = 2 * matched * w * 4 / 1048576
    reset_peak()
    before = status("VmRSS")
    cmp.aligned_ssim(alignment)
    aligned_added = status("VmHWM") - before
    pair = 2 * w * h * 4 / 1048576
    print(f"{pair:.1f} {ssim_added:.1f} {stacks:.1f} {aligned_added:.1f}")


def memory():
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child"],
                         capture_output=True, text=True, check=True).stdout.split()
    pair, ssim_added, stacks, aligned_added = map(float, out[-4:])
    print()
    print(f"Peak RSS added by one call, fresh process holding a {SIZES[2][0]}x{SIZES[2][1]} "
          f"pair ({pair:.0f} MiB of RGBA)")
    print(f"{'call':>14} {'added MiB':>10} {'limit MiB':>10}")
    print(f"{'ssim':>14} {ssim_added:10.1f} {64:10.1f}")
    print(f"{'aligned_ssim':>14} {aligned_added:10.1f} {stacks + 64:10.1f}  "
          f"(stacks {stacks:.0f} MiB + 64)")


def main():
    if "--memory-child" in sys.argv:
        memory_child()
        return
    if "--memory" not in sys.argv:
        speed()
    if "--speed" not in sys.argv:
        memory()


if __name__ == "__main__":
    main()
