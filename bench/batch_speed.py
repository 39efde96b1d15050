"""The batch functions on 24 1080p pairs, as a table.

Each pair is a screenshot-like page and the same page with 1% of blocks
changed, written as browsers write PNGs (different pages per pair). The
four batches run interleaved, one after the other in every round, so that
the load of the machine falls on all of them alike; each figure is the
median over the rounds, and the ratios are of those medians. Processor time
(all threads, user and kernel) and page faults are given beside wall time,
which the load of a shared machine disturbs most.

    python bench/batch_speed.py [--quick] [--rounds N]
"""

import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screenshots import browser_png, changed_blocks, screenshot  # noqa: E402

import vexmire  # noqa: E402

PAIRS = 24
W, H = 1920, 1080


def make_pairs():
    pairs = []
    for i in range(PAIRS):
        page = screenshot(W, H, seed=10 + i)
        pairs.append((browser_png(page), browser_png(changed_blocks(page, seed=40 + i))))
    return pairs


def main():
    rounds = 3 if "--quick" in sys.argv else 9
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    pairs = make_pairs()
    ops = {
        "diff_count_batch": lambda: vexmire.diff_count_batch(pairs),
        "diff_batch": lambda: vexmire.diff_batch(pairs),
        "ssim_batch": lambda: vexmire.ssim_batch(pairs),
        "compare_batch(return_diff=True)": lambda: vexmire.compare_batch(pairs, return_diff=True),
    }
    for fn in ops.values():  # the pool's threads, the allocator's first pages
        fn()
    times = {name: [] for name in ops}
    cpu = {name: [] for name in ops}
    faults = {name: [] for name in ops}
    for _ in range(rounds):
        for name, fn in ops.items():
            f = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            c = time.process_time()
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
            cpu[name].append(time.process_time() - c)
            faults[name].append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f)
    med = {name: statistics.median(v) for name, v in times.items()}
    med_cpu = {name: statistics.median(v) for name, v in cpu.items()}
    print(f"{PAIRS} pairs of {W}x{H}, {len(os.sched_getaffinity(0))} CPUs, "
          f"median of {rounds} interleaved rounds")
    print(f"{'batch':32} {'ms':>8} {'ms/pair':>8} {'cpu ms':>8} {'page faults':>12}")
    for name in ops:
        print(f"{name:32} {med[name] * 1e3:8.1f} {med[name] * 1e3 / PAIRS:8.2f} "
              f"{med_cpu[name] * 1e3:8.1f} {statistics.median(faults[name]):12.0f}")
    both = med["diff_batch"] + med["ssim_batch"]
    both_cpu = med_cpu["diff_batch"] + med_cpu["ssim_batch"]
    print(f"diff_batch / diff_count_batch: {med['diff_batch'] / med['diff_count_batch']:.2f} "
          f"(processor time {med_cpu['diff_batch'] / med_cpu['diff_count_batch']:.2f})")
    print(f"compare_batch(return_diff=True) / (diff_batch + ssim_batch): "
          f"{med['compare_batch(return_diff=True)'] / both:.2f} "
          f"(processor time {med_cpu['compare_batch(return_diff=True)'] / both_cpu:.2f})")


if __name__ == "__main__":
    main()
