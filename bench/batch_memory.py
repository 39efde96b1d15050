"""Peak memory of compare_batch over eight copies of one 37-megapixel pair.

Prints the size of the inputs and outputs beside the peak resident set
that the call adds to a process holding only the PNG bytes. Each
measurement runs in a fresh process, so the peak is the call's own.

    python bench/batch_memory.py [--width 3446 --height 10728 --copies 8]
"""

import argparse
import os
import subprocess
import sys
import tempfile

MEASURE = r"""
import resource, sys, time, vexmire
baseline_png, current_png = (open(p, "rb").read() for p in sys.argv[1:3])
copies = int(sys.argv[3])
pairs = [(baseline_png, current_png)] * copies
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
before = rss()
start = time.monotonic()
records = vexmire.compare_batch(pairs, return_diff=True)
took = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
outputs = sum(len(r[4]) for r in records)
print(before, peak, outputs, took)
"""

MAKE = r"""
import sys, vexmire
w, h = int(sys.argv[1]), int(sys.argv[2])
n = w * h * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
cur = bytearray(base)
cur[::4093] = b"\xff" * len(cur[::4093])
pair = vexmire.Comparison.from_rgba(base, w, h, bytes(cur), w, h)
open(sys.argv[3], "wb").write(pair.diff_image())
open(sys.argv[4], "wb").write(vexmire.Comparison.from_rgba(bytes(cur), w, h, base, w, h).diff_image())
"""


def mib(n):
    return f"{n / 2**20:,.0f} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--width", type=int, default=3446)
    parser.add_argument("--height", type=int, default=10728)
    parser.add_argument("--copies", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a.png"), os.path.join(tmp, "b.png")
        subprocess.run([sys.executable, "-c", MAKE, str(args.width), str(args.height), a, b],
                       check=True)
        out = subprocess.run([sys.executable, "-c", MEASURE, a, b, str(args.copies)],
                             check=True, capture_output=True, text=True).stdout.split()
    before, peak, outputs, took = int(out[0]), int(out[1]), int(out[2]), float(out[3])
    pixels = args.width * args.height
    decoded_pair = pixels * 4 * 2
    print(f"compare_batch(return_diff=True), {args.copies} copies of a "
          f"{args.width}x{args.height} pair, {os.cpu_count()} CPUs, {took:.1f} s")
    print("| quantity | size |")
    print("|---|---|")
    print(f"| one decoded pair (RGBA) | {mib(decoded_pair)} |")
    print(f"| process before the call (PNG inputs held) | {mib(before)} |")
    print(f"| outputs (diff PNGs) | {mib(outputs)} |")
    print(f"| peak RSS during the call | {mib(peak)} |")
    print(f"| peak added by the call | {mib(peak - before)} "
          f"({(peak - before) / decoded_pair:.2f}x a decoded pair) |")


if __name__ == "__main__":
    main()
