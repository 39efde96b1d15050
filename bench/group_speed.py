"""What change fingerprints and groups add to `vexmire report`, in one interleaved run.

2,000 small pages (480x320, screenshot-like bodies of their own): 60% share one header edit,
10% one footer edit, 10% an edit of their own, 20% are unchanged. Timed, alternately, as whole
processes: `vexmire report` as shipped, and the same with VEXMIRE_GROUPS=0 (no fingerprints, no
groups; a switch kept for this measurement only). The table gives the medians and their ratio, of
the wall time and of the CPU time (user and system, every thread of the report's process), which
other work on a shared machine disturbs far less.

    python bench/group_speed.py [--pairs 2000] [--runs 5]
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from screenshots import png, screenshot  # noqa: E402

WIDTH, HEIGHT = 480, 320


def edited(img: np.ndarray, edit: str, page: int) -> np.ndarray:
    out = img.copy()
    if edit == "header":  # another word in the header bar
        out[12:22, 300:360] = (30, 60, 120, 255)
        out[14:20, 304:330] = (250, 250, 250, 255)
        out[14:20, 334:352] = (250, 250, 250, 255)
    elif edit == "footer":
        out[HEIGHT - 16:HEIGHT - 6, 20:120] = (200, 40, 40, 255)
    elif edit == "own":
        y = 60 + page % 200
        out[y:y + 12, 200:260] = (0, 160, 0, 255)
    return out


def make_pairs(root: pathlib.Path, count: int) -> tuple[pathlib.Path, pathlib.Path]:
    b, c = root / "baseline", root / "current"
    b.mkdir()
    c.mkdir()
    for i in range(count):
        share = i % 10
        edit = "header" if share < 6 else "footer" if share == 6 else "own" if share == 7 else None
        base = screenshot(WIDTH, HEIGHT, seed=i + 1)
        base[:34] = (30, 60, 120, 255)  # every page's header bar, with its word
        base[14:20, 300:340] = (250, 250, 250, 255)
        (b / f"page{i:04d}.png").write_bytes(png(base))
        (c / f"page{i:04d}.png").write_bytes(png(edited(base, edit, i) if edit else base))
    return b, c


def cpu_of_children() -> float:
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def time_report(b: pathlib.Path, c: pathlib.Path, out: pathlib.Path,
                grouping: bool) -> tuple[float, float, int]:
    """The wall and CPU seconds of one report, and its largest group."""
    command = [sys.executable, "-P", "-m", "vexmire_tools", "report", str(b), str(c), "--out", str(out)]
    env = {**os.environ, "VEXMIRE_GROUPS": "1" if grouping else "0"}
    cpu, start = cpu_of_children(), time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    elapsed, cpu = time.perf_counter() - start, cpu_of_children() - cpu
    if done.returncode not in (0, 1) or not (out / "index.html").is_file():
        raise SystemExit(f"the report failed ({done.returncode}): {done.stderr.strip()}")
    groups = json.loads((out / "report.json").read_text())["groups"]
    return elapsed, cpu, max((g["size"] for g in groups), default=0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        b, c = make_pairs(root, args.pairs)
        wall: dict[bool, list[float]] = {True: [], False: []}
        cpu: dict[bool, list[float]] = {True: [], False: []}
        largest = {}
        for run in range(args.runs):
            for grouping in (run % 2 == 0, run % 2 != 0):  # interleaved, each order in turn
                w, t, largest[grouping] = time_report(b, c, root / f"out-{grouping}", grouping)
                wall[grouping].append(w)
                cpu[grouping].append(t)
                print(f"run {run + 1} {'with' if grouping else 'without'}: {w:.2f} s, cpu {t:.2f} s",
                      file=sys.stderr, flush=True)
        median = {k: (statistics.median(wall[k]), statistics.median(cpu[k])) for k in (False, True)}
        print(f"{args.pairs} pairs of {WIDTH}x{HEIGHT}, {args.runs} runs each, interleaved (medians)")
        print(f"{'report':<30}{'wall s':>9}{'cpu s':>9}{'largest group':>15}")
        for k, title in ((False, "without fingerprints/groups"), (True, "with fingerprints and groups")):
            print(f"{title:<30}{median[k][0]:>9.2f}{median[k][1]:>9.2f}{largest[k]:>15}")
        ratio = [median[True][i] / median[False][i] for i in (0, 1)]
        print(f"{'ratio (target <= 1.10)':<30}{ratio[0]:>9.3f}{ratio[1]:>9.3f}")
        # Each run times both reports back to back: the median of those runs' own ratios leaves out
        # most of what other work did to the machine between runs.
        paired = [statistics.median(t / f for t, f in zip(m[True], m[False], strict=True)) for m in (wall, cpu)]
        print(f"{"median of each run's ratio":<30}{paired[0]:>9.3f}{paired[1]:>9.3f}")

if __name__ == "__main__":
    main()
