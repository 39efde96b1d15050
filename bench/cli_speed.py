"""`vexmire diff` as a whole process against its parts, in one interleaved run.

For each pair size (1080p, 4K and the 37 MP page), on an identical pair and on a pair with 0.2% of
its blocks changed, times, alternately:
- `python -c "import vexmire"`: the interpreter and the module, nothing else;
- `Comparison(a, b).diff_count()` (and with `diff_image()`) in a warm process;
- the command's own work in a warm process (`vexmire_tools.cli.main`, output discarded): what it
  computes beyond that answer, such as the change regions and row shift a failing pair prints;
- `vexmire diff A B` (and `--diff OUT.png`) as a whole process.
The budget of the command is import + 1.1 x the in-process answer + 5 ms.

    python -P bench/cli_speed.py [--runs 7]
"""

import argparse
import contextlib
import io
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402
from vexmire_tools import cli  # noqa: E402

SIZES = [("1080p", 1920, 1080), ("4K", 3840, 2160), ("37 MP", 3840, 9600)]
VEXMIRE = [sys.executable, "-P", "-m", "vexmire_tools"]


def wall(command: list[str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode not in (0, 1):
        raise SystemExit(f"{command} failed with {done.returncode}")
    return time.perf_counter() - start


def in_process(a: bytes, b: bytes, with_image: bool) -> float:
    start = time.perf_counter()
    c = vexmire.Comparison(a, b)
    c.diff_count()
    if with_image:
        c.diff_image()
    return time.perf_counter() - start


def warm_command(argv: list[str]) -> float:
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        cli.main(argv)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    print(f"medians of {args.runs} interleaved runs, ms, {os.cpu_count()} CPUs")
    print(f"{'pair':<8}{'kind':<9}{'what':<8}{'import':>9}{'in proc':>9}{'warm cmd':>9}{'command':>9}"
          f"{'budget':>9}{'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for label, w, h in SIZES:
            base = screenshot(w, h, seed=3)
            a, b = root / "a.png", root / "b.png"
            a.write_bytes(browser_png(base))
            b.write_bytes(browser_png(changed_blocks(base, fraction=0.002)))
            for kind, current in [("same", a), ("changed", b)]:
                pa, pb = a.read_bytes(), current.read_bytes()
                for what, extra, with_image in [("count", [], False),
                                                ("--diff", ["--diff", str(root / "d.png")], True)]:
                    argv = ["diff", str(a), str(current), *extra]
                    imports, inside, warm, commands = [], [], [], []
                    for _ in range(args.runs):
                        imports.append(wall([sys.executable, "-P", "-c", "import vexmire"]))
                        inside.append(in_process(pa, pb, with_image))
                        warm.append(warm_command(argv))
                        commands.append(wall(VEXMIRE + argv))
                    imp, ins, wrm, cmd = (1000 * statistics.median(x) for x in (imports, inside, warm, commands))
                    budget = imp + 1.1 * ins + 5
                    print(f"{label:<8}{kind:<9}{what:<8}{imp:>9.1f}{ins:>9.1f}{wrm:>9.1f}{cmd:>9.1f}"
                          f"{budget:>9.1f}{cmd / budget:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
