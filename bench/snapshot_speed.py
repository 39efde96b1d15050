"""One `image_snapshot` of PNG bytes against a bare comparison of the same pair, in one interleaved run.

A 1280x720 screenshot-like page. "pass": the current image is the baseline's bytes; "fail": the
same page with a small edit (a block of about 0.2% of the pixels). Each round times, alternately:
- `Comparison(baseline, current).diff_count()`, the bare answer;
- the verdict the snapshot asks for (`judge_many` with the snapshot's `Want`), in-process;
- one `image_snapshot` call as the plugin's fixture makes it: a fresh `ImageSnapshot` over a
  temporary baseline folder, soft (the test would fail at its end), its record staged for the run
  report. A failing call includes writing its artifacts (baseline, current, diff and diff_boxes
  PNGs) and its message.
The table gives the medians and the ratio of the snapshot to the bare answer (target: 1.3).

    python -P bench/snapshot_speed.py [--runs 15]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time
from types import SimpleNamespace

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402
from vexmire_tools import runreport  # noqa: E402
from vexmire_tools.snapshot import _SNAPSHOT, ImageSnapshot, SnapshotSettings  # noqa: E402
from vexmire_tools.verdict import Options, judge_many  # noqa: E402

W, H = 1280, 720


def bare(a: bytes, b: bytes) -> float:
    start = time.perf_counter()
    vexmire.Comparison(a, b).diff_count()
    return time.perf_counter() - start


def verdict(a: bytes, b: bytes) -> float:
    start = time.perf_counter()
    judge_many([(a, b)], Options(), _SNAPSHOT)
    return time.perf_counter() - start


def snapshot(root: pathlib.Path, current: bytes, passes: bool) -> float:
    item = SimpleNamespace(nodeid="test_page.py::test_page", path=root / "test_page.py")
    stage = root / "run" / "main"
    start = time.perf_counter()
    # What the fixture does for a test: its settings, an ImageSnapshot whose records are staged.
    settings = SnapshotSettings(test_file=root / "test_page.py", rootdir=root,
                                failure_dir=root / "failures" / "test_page.py__test_page",
                                test_name="test_page", test_id=item.nodeid, update="missing", soft=True)
    snap = ImageSnapshot(settings, recorder=lambda r: runreport.stage(stage, root, item, r))  # type: ignore[arg-type]
    snap(current, "page")
    took = time.perf_counter() - start
    assert (snap.failure_message() is None) == passes
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    page = screenshot(W, H, seed=3)
    baseline = browser_png(page)
    cases = [("pass", baseline), ("fail", browser_png(changed_blocks(page, fraction=0.002)))]
    print(f"{W}x{H}, medians of {args.runs} interleaved runs, ms, {os.cpu_count()} CPUs")
    print(f"{'case':<6}{'diff_count':>11}{'verdict':>9}{'snapshot':>10}{'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        folder = root / "__snapshots__" / "test_page"
        folder.mkdir(parents=True)
        (folder / "page.png").write_bytes(baseline)
        times: dict[str, tuple[list[float], list[float], list[float]]] = {c: ([], [], []) for c, _ in cases}
        for name, current in cases:  # the pool's threads, the allocator's first pages
            bare(baseline, current), verdict(baseline, current), snapshot(root, current, name == "pass")
        for _ in range(args.runs):
            for name, current in cases:
                t = times[name]
                t[0].append(bare(baseline, current))
                t[1].append(verdict(baseline, current))
                t[2].append(snapshot(root, current, name == "pass"))
        for name, _ in cases:
            b, v, s = (1000 * statistics.median(x) for x in times[name])
            print(f"{name:<6}{b:>11.2f}{v:>9.2f}{s:>10.2f}{s / b:>7.2f}")


if __name__ == "__main__":
    main()
