"""`vexmire report` on growing folders: wall time and peak memory of the whole command.

The pairs are the sample screenshots (800x1000, half of them changed, half shifted) linked many
times over. Peak memory should stay flat as the number of pairs grows: the pairs are compared
in chunks, and only their small results are kept. "batch only" is `compare_batch` over the same
pairs in this process, the floor the report builds on (it adds clusters, difference images,
thumbnails and the files for every changed pair).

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


def bare_batch(b: pathlib.Path, c: pathlib.Path, count: int) -> float:
    """Seconds of compare_batch alone over the same pairs, in chunks of 16, files read first."""
    import vexmire

    names = sorted(p.name for p in b.iterdir())[:count]
    pairs = [((b / n).read_bytes(), (c / n).read_bytes()) for n in names]
    start = time.perf_counter()
    for i in range(0, len(pairs), 16):
        vexmire.compare_batch(pairs[i:i + 16], thumbnail_width=240, thumbnail_height=320)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", default="50,200,800")
    parser.add_argument("--shifts", default="fail", choices=("fail", "absorb"))
    opts = parser.parse_args()
    print(f"vexmire report, 800x1000 pairs, --shifts {opts.shifts}, {os.cpu_count()} CPUs")
    print(f"{'pairs':>6} {'seconds':>8} {'pairs/s':>8} {'peak MiB':>9} {'batch only s':>13} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for count in (int(n) for n in opts.pairs.split(",")):
            b, c = folders(root, count)
            out = root / f"out{count}"
            # -P: the installed package, not the source tree beside this script.
            seconds, peak, code = run([sys.executable, "-P", "-m", "vexmire_tools", "report", str(b),
                                       str(c), "--out", str(out), "--shifts", opts.shifts])
            # Changed pairs exit 1, and so does a crash: only a written report counts.
            assert code == 1 and (out / "index.html").is_file(), code
            bare = bare_batch(b, c, count)
            print(f"{count:>6} {seconds:>8.2f} {count / seconds:>8.1f} {peak:>9} {bare:>13.2f} {seconds / bare:>6.2f}")


if __name__ == "__main__":
    main()
