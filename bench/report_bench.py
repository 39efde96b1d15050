"""`vexmire report` on growing folders: wall time and peak memory of the whole command.

The pairs are the sample screenshots (800x1000, half of them changed, half shifted) linked many
times over. Peak memory should stay flat as the number of pairs grows: the pairs are compared
in chunks, and only their small results are kept.

    python bench/report_bench.py [--pairs 50,200,800] [--shifts absorb]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def folders(root: pathlib.Path, count: int) -> tuple[pathlib.Path, pathlib.Path]:
    b, c = root / f"b{count}", root / f"c{count}"
    for d in (b, c):
        d.mkdir()
    for i in range(count):
        os.link(EXAMPLES / "baseline.png", b / f"page{i:05d}.png")
        os.link(EXAMPLES / ("shifted.png" if i % 2 else "changed.png"), c / f"page{i:05d}.png")
    return b, c


def run(args: list[str]) -> tuple[float, int, int]:
    """Wall seconds, peak RSS in MiB and exit status of one command."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss // 1024, os.waitstatus_to_exitcode(status)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", default="50,200,800")
    parser.add_argument("--shifts", default="fail", choices=("fail", "absorb"))
    opts = parser.parse_args()
    print(f"vexmire report, 800x1000 pairs, --shifts {opts.shifts}, {os.cpu_count()} CPUs")
    print(f"{'pairs':>6} {'seconds':>8} {'pairs/s':>8} {'peak MiB':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for count in (int(n) for n in opts.pairs.split(",")):
            b, c = folders(root, count)
            seconds, peak, code = run([sys.executable, "-m", "vexmire_tools", "report", str(b), str(c),
                                       "--out", str(root / f"out{count}"), "--shifts", opts.shifts])
            assert code == 1, code
            print(f"{count:>6} {seconds:>8.2f} {count / seconds:>8.1f} {peak:>9}")


if __name__ == "__main__":
    main()
