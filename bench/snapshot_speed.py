"""One `image_snapshot` of PNG bytes against a bare comparison of the same pair, in one interleaved run.

A 1280x720 screenshot-like page. "pass": the current image is the baseline's bytes; "fail": the
same page with a small edit (a block of about 0.2% of the pixels). Each round times, alternately:
- `Comparison(baseline, current).diff_count()`, the bare answer;
- the verdict the snapshot asks for (`judge_many` with the snapshot's `Want`), in-process;
- one `image_snapshot` call as the plugin's fixture makes it: a fresh `ImageSnapshot` over a
  temporary baseline folder, soft (the test would fail at its end), its record staged for the run
  report in new files of one stage folder, as in a session. A failing call includes writing its artifacts (baseline,
  current, diff and diff_boxes PNGs) and its message.
The table gives the medians and the ratio of the snapshot to the bare answer (target: 1.3), in wall
time and in processor time (all threads, user and kernel), which the load of a shared machine
disturbs less.

    python -P bench/snapshot_speed.py [--runs 15]
"""

import argparse
import itertools
import os
import pathlib
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from types import SimpleNamespace

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402
from vexmire_tools import runreport  # noqa: E402
from vexmire_tools.snapshot import _SNAPSHOT, ImageSnapshot, SnapshotSettings  # noqa: E402
from vexmire_tools.verdict import Options, judge_many  # noqa: E402

W, H = 1280, 720


Timing = tuple[float, float]  # wall seconds, processor seconds (all threads)


def timed(fn: Callable[[], object]) -> Timing:
    cpu, start = time.process_time(), time.perf_counter()
    fn()
    return time.perf_counter() - start, time.process_time() - cpu


def bare(a: bytes, b: bytes) -> Timing:
    return timed(lambda: vexmire.Comparison(a, b).diff_count())


def verdict(a: bytes, b: bytes) -> Timing:
    return timed(lambda: judge_many([(a, b)], Options(), _SNAPSHOT))


def snapshot(root: pathlib.Path, baseline: bytes, current: bytes, passes: bool, call: int) -> Timing:
    item = SimpleNamespace(nodeid="test_page.py::test_page", path=root / "test_page.py")
    # A baseline of its own for each call, so that each is staged into new files in the folders
    # of the session's stage, as the snapshots of a session are (rewriting a file in place costs
    # ext4 a flush that a session never pays).
    name = f"page{call}"
    (root / "__snapshots__" / "test_page" / f"{name}.png").write_bytes(baseline)
    stage = root / "run" / "main"
    # What the fixture does for a test: its settings, an ImageSnapshot whose records are staged.
    settings = SnapshotSettings(test_file=root / "test_page.py", rootdir=root,
                                failure_dir=root / "failures" / "test_page.py__test_page",
                                test_name="test_page", test_id=item.nodeid, update="missing", soft=True)
    snap = ImageSnapshot(settings, recorder=lambda r: runreport.stage(stage, root, item, r))  # type: ignore[arg-type]
    took = timed(lambda: snap(current, name))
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
    print(f"{'':<6}{'wall':>35}{'processor time':>36}")
    print(f"{'case':<6}" + f"{'diff_count':>11}{'verdict':>9}{'snapshot':>10}{'ratio':>7}" * 2)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "__snapshots__" / "test_page").mkdir(parents=True)
        times: dict[str, tuple[list[Timing], list[Timing], list[Timing]]] = {c: ([], [], []) for c, _ in cases}
        calls = itertools.count()
        for name, current in cases:  # the pool's threads, the allocator's first pages
            bare(baseline, current), verdict(baseline, current), snapshot(root, baseline, current, name == "pass", next(calls))
        for _ in range(args.runs):
            for name, current in cases:
                t = times[name]
                t[0].append(bare(baseline, current))
                t[1].append(verdict(baseline, current))
                t[2].append(snapshot(root, baseline, current, name == "pass", next(calls)))
        for name, _ in cases:
            row = f"{name:<6}"
            for kind in (0, 1):
                b, v, s = (1000 * statistics.median(t[kind] for t in x) for x in times[name])
                row += f"{b:>11.2f}{v:>9.2f}{s:>10.2f}{s / b:>7.2f}"
            print(row)


if __name__ == "__main__":
    main()
