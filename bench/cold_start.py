"""The first Comparison of a fresh process against a warm one, as a table.

Builds the 3446x10728 page pair (the sample screenshots tiled, 1% of blocks
changed, written as browsers write PNGs), then starts fresh Python processes
(`python -P`, the installed package). Each one reads the two files, imports
vexmire, and times Comparison(baseline, current): first once, then again
several times, the median of which is the warm figure. Wall time and the
process's kernel and user time (getrusage, all threads) are taken around
each call. Ratios are first / warm within the same process; the summary
gives their median and worst over the processes.

    python bench/cold_start.py [--quick] [--processes N]
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

WARM_RUNS = 7


def child(base_path, cur_path):
    with open(base_path, "rb") as f:
        base = f.read()
    with open(cur_path, "rb") as f:
        cur = f.read()
    import vexmire

    def timed():
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        c = vexmire.Comparison(base, cur)
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        del c
        return wall, r1.ru_stime - r0.ru_stime, r1.ru_utime - r0.ru_utime

    first = timed()
    warm = [timed() for _ in range(WARM_RUNS)]
    med = [statistics.median(w[i] for w in warm) for i in range(3)]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"first": first, "warm": med, "peak_mib": peak}))


def main():
    if "--child" in sys.argv:
        i = sys.argv.index("--child")
        child(sys.argv[i + 1], sys.argv[i + 2])
        return
    quick = "--quick" in sys.argv
    processes = 4 if quick else 10
    if "--processes" in sys.argv:
        processes = int(sys.argv[sys.argv.index("--processes") + 1])

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from screenshots import browser_png, changed_blocks, tiled_examples

    w, h = 3446, 10728
    page = tiled_examples(w, h)
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, "baseline.png"), os.path.join(tmp, "current.png")]
        for path, img in zip(paths, (page, changed_blocks(page))):
            with open(path, "wb") as f:
                f.write(browser_png(img))
        del page
        thp = "?"
        try:
            with open("/sys/kernel/mm/transparent_hugepage/defrag") as f:
                thp = f.read().strip()
        except OSError:
            pass
        print(f"first Comparison of a fresh process vs the median of {WARM_RUNS} warm ones, "
              f"{w}x{h} pair, {processes} processes, {len(os.sched_getaffinity(0))} CPUs "
              f"(THP defrag: {thp})")
        print(f"{'process':>7} {'first ms':>9} {'warm ms':>8} {'ratio':>6} {'first sys':>10} "
              f"{'warm sys':>9} {'ratio':>6} {'first usr':>10} {'warm usr':>9} {'peak MiB':>9}")
        wall_ratios, sys_ratios = [], []
        for p in range(processes):
            out = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--child",
                                  *paths], capture_output=True, text=True, check=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            (fw, fs, fu), (ww, ws, wu) = r["first"], r["warm"]
            wall_ratios.append(fw / ww)
            # Kernel time is counted in clock ticks; a warm call may show none.
            sys_ratios.append(fs / max(ws, 0.01))
            print(f"{p:7d} {fw * 1e3:9.1f} {ww * 1e3:8.1f} {fw / ww:6.2f} {fs * 1e3:10.1f} "
                  f"{ws * 1e3:9.1f} {sys_ratios[-1]:6.2f} {fu * 1e3:10.1f} {wu * 1e3:9.1f} "
                  f"{r['peak_mib']:9.0f}")
        print(f"first / warm, wall: median {statistics.median(wall_ratios):.2f}, "
              f"worst {max(wall_ratios):.2f}; kernel (warm at least 10 ms): median "
              f"{statistics.median(sys_ratios):.2f}, worst {max(sys_ratios):.2f}")


if __name__ == "__main__":
    main()
