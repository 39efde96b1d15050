"""The peak resident memory that one Comparison call adds, as a table.

Each call runs in a fresh process that holds only the pair (and, for the
aligned calls, the pair's RowAlignment): the peak is read from VmHWM after
resetting it through /proc/self/clear_refs, less the resident size just
before the call. Two pairs:

- page: a screenshot-like 3446x10728 page against a copy with 200 rows
  inserted near the top (the bottom 200 rows fall off) and a few changed
  blocks further down;
- 1px: a page 1 pixel wide and 134,217,728 rows tall (the most rows that
  the decode limit allows), against a copy with 100 rows inserted, 100 rows
  deleted and 50 rows changed.

Each figure is MiB added and that as a multiple of the decoded pair (both
images' RGBA bytes), against the bound "decoded pair + 64 MiB".

    python bench/call_memory.py [--page | --1px] [--call NAME ...]
"""

import ctypes
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screenshots import changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402

MIB = 1048576
PAGE = (3446, 10728)
TALL_ROWS = 134217728

# name: (pairs it runs on, call). `a` is the pair's row alignment.
CALLS = {
    "diff_count": ("page 1px", lambda c, a: c.diff_count()),
    "diff_count_capped": ("page 1px", lambda c, a: c.diff_count_capped(1 << 40)),
    "diff_image": ("page 1px", lambda c, a: c.diff_image()),
    "ssim": ("page 1px", lambda c, a: c.ssim()),
    "current_thumbnail": ("page", lambda c, a: c.current_thumbnail()),
    "current_thumbnail full": ("page", lambda c, a: c.current_thumbnail(width=PAGE[0])),
    "clusters": ("page 1px", lambda c, a: c.clusters()),
    "row_alignment": ("page 1px", lambda c, a: c.row_alignment()),
    "aligned_clusters": ("page 1px", lambda c, a: c.aligned_clusters(a)),
    "aligned_diff_image": ("page 1px", lambda c, a: c.aligned_diff_image(a)),
    "aligned_ssim": ("page 1px", lambda c, a: c.aligned_ssim(a)),
    # The alignment comes from another Comparison of the same images, so the
    # call first computes this one's pair fingerprint.
    "aligned_ssim, new pair": ("page 1px", lambda c, a: c.aligned_ssim(a)),
}


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak():
    # Freed heap memory that is still resident would hide what the call takes.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def page_pair():
    w, h = PAGE
    base = screenshot(w, h, seed=3)
    cur = np.concatenate([base[:500], screenshot(w, 200, seed=4), base[500:h - 200]])
    cur = changed_blocks(cur, fraction=0.0005)
    return vexmire.Comparison.from_rgba(base.tobytes(), w, h, cur.tobytes(), w, h)


def tall_pixels(rows):
    """One RGBA pixel per row: runs of 1 to 4 equal rows, colours hashed."""
    i = np.arange(rows, dtype=np.uint32)
    colour = ((i >> np.uint32(2)) * np.uint32(2654435761)) >> np.uint32(8)
    return colour | np.uint32(0xFF000000)


def tall_pair():
    n = TALL_ROWS
    base = tall_pixels(n)
    base_bytes = base.tobytes()
    # 100 rows in at 1,000; 50 rows changed at 50 M; 100 rows out at 100 M.
    cur = np.concatenate([base[:1000], np.full(100, 0xFF00FF00, np.uint32),
                          base[1000:100_000_000 - 100], base[100_000_000:]])
    del base
    cur[50_000_000:50_000_050] = 0xFF0000FF
    cur_bytes = cur.tobytes()
    del cur
    return vexmire.Comparison.from_rgba(base_bytes, 1, n, cur_bytes, 1, n)


def child(pair, name):
    make = page_pair if pair == "page" else tall_pair
    a = make().row_alignment() if name.endswith("new pair") else None
    c = make()
    w, h = c.width, c.height
    decoded = (c.baseline_size[0] * c.baseline_size[1] + c.current_size[0] * c.current_size[1]) * 4
    if a is None and name.startswith("aligned"):
        a = c.row_alignment()
    if a is not None and not a.aligned:
        raise SystemExit(f"{pair}: the pair did not align")
    reset_peak()
    before = status("VmRSS")
    CALLS[name][1](c, a)
    added = status("VmHWM") - before
    print(decoded, added, w, h)


def run(pair, name):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", pair, name],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None, (out.stderr.strip().splitlines() or ["failed"])[-1]
    decoded, added, _, _ = map(int, out.stdout.split()[-4:])
    return decoded, added


def main():
    if "--child" in sys.argv:
        i = sys.argv.index("--child")
        child(sys.argv[i + 1], sys.argv[i + 2])
        return
    pairs = [p for p in ("page", "1px") if f"--{p}" in sys.argv] or ["page", "1px"]
    names = [sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--call"] or list(CALLS)
    print("Peak RSS that one call adds, fresh process holding the pair "
          "(bound: decoded pair + 64 MiB)")
    print(f"{'pair':>14} {'call':>24} {'pair MiB':>9} {'added MiB':>10} {'x pair':>7} "
          f"{'bound MiB':>10}  within")
    for pair in pairs:
        label = f"{PAGE[0]}x{PAGE[1]}" if pair == "page" else f"1x{TALL_ROWS}"
        for name in names:
            if pair not in CALLS[name][0].split():
                continue
            decoded, added = run(pair, name)
            if decoded is None:
                print(f"{label:>14} {name:>24}  error: {added}")
                continue
            bound = decoded + 64 * MIB
            print(f"{label:>14} {name:>24} {decoded / MIB:9.0f} {added / MIB:10.1f} "
                  f"{added / decoded:7.3f} {bound / MIB:10.0f}  {'yes' if added <= bound else 'NO'}",
                  flush=True)


if __name__ == "__main__":
    main()
