"""`vexmire report` against the engine's floor for the same work, in one interleaved run.

200 screenshot-like pairs of 1280x2000: a quarter each unchanged, changed, shifted (a banner
inserted near the top) and changed-and-shifted. Timed, alternately:

- `vexmire report` as a whole process (SSIM, thumbnails, clusters, the row alignment of the
  failing pairs, the difference images and the files of the report);
- `compare_batch(return_diff=True, thumbnail_width=...)` over the same pairs in one process: the
  same decoding, counting, SSIM, difference images and thumbnails, and nothing else.

    python bench/report_speed.py [--pairs 200] [--runs 5]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402

WIDTH, HEIGHT = 1280, 2000
THUMB_WIDTH, THUMB_HEIGHT = 240, 320


def shifted(img: np.ndarray, rows: int = 64) -> np.ndarray:
    """The page with a banner of `rows` rows inserted below its header; the bottom falls off."""
    banner = np.zeros((rows, img.shape[1], 4), np.uint8)
    banner[..., :3] = (255, 214, 102)
    banner[..., 3] = 255
    return np.concatenate([img[:56], banner, img[56:-rows]])


def make_pairs(root: pathlib.Path, count: int) -> tuple[pathlib.Path, pathlib.Path]:
    b, c = root / "baseline", root / "current"
    b.mkdir()
    c.mkdir()
    kinds = ["unchanged", "changed", "shifted", "changed-shifted"]
    pages = 8  # distinct pages, each used by count / pages pairs
    made: dict[tuple[int, str], tuple[bytes, bytes]] = {}
    for i in range(count):
        page, kind = i % pages, kinds[(i // pages) % 4]
        if (page, kind) not in made:
            base = screenshot(WIDTH, HEIGHT, seed=page + 1)
            current = base
            if kind.startswith("changed"):  # not "unchanged"
                current = changed_blocks(current, fraction=0.002, seed=page + 7)
            if "shifted" in kind:
                current = shifted(current)
            made[page, kind] = browser_png(base), browser_png(current)
        base_png, current_png = made[page, kind]
        (b / f"{kind}-{i:04d}.png").write_bytes(base_png)
        (c / f"{kind}-{i:04d}.png").write_bytes(current_png)
    return b, c


def time_report(b: pathlib.Path, c: pathlib.Path, out: pathlib.Path) -> float:
    command = [sys.executable, "-P", "-m", "vexmire_tools", "report", str(b), str(c), "--out", str(out)]
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1) or not (out / "index.html").is_file():
        raise SystemExit(f"the report failed ({done.returncode}): {done.stderr.strip()}")
    return elapsed


def time_floor(b: pathlib.Path, c: pathlib.Path) -> float:
    start = time.perf_counter()
    names = sorted(p.name for p in b.iterdir())
    for first in range(0, len(names), 16):  # the report's default chunk of 16 pairs
        pairs = [((b / n).read_bytes(), (c / n).read_bytes()) for n in names[first:first + 16]]
        vexmire.compare_batch(pairs, return_diff=True, thumbnail_width=THUMB_WIDTH,
                              thumbnail_height=THUMB_HEIGHT)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        b, c = make_pairs(root, args.pairs)
        reports, floors = [], []
        for run in range(args.runs):
            floors.append(time_floor(b, c))
            reports.append(time_report(b, c, root / f"out{run}"))
        report, floor = statistics.median(reports), statistics.median(floors)
        print(f"{args.pairs} pairs of {WIDTH}x{HEIGHT}, median of {args.runs} interleaved runs, "
              f"{os.cpu_count()} CPUs")
        print(f"{'what':<44}{'seconds':>10}{'ms/pair':>10}")
        for what, value in [("compare_batch (the floor)", floor), ("vexmire report (whole process)", report)]:
            print(f"{what:<44}{value:>10.2f}{1000 * value / args.pairs:>10.1f}")
        print(f"{'report / floor':<44}{report / floor:>10.2f}   (target at most 1.25)")


if __name__ == "__main__":
    main()
