"""How soon Ctrl-C ends a long call: wall-clock latency from SIGINT to
KeyboardInterrupt, per call, at 12 megapixels.

The tests check the stop in processor time, which a busy machine leaves
alone; this is the figure a user feels, and its target is 0.2 s (the poll
period is 20 ms). Run it on a quiet machine. Each call runs in a fresh
child, again and again, and the parent sends SIGINT 0.5 s after the child
is ready; the child reports on CLOCK_MONOTONIC, which the processes of one
machine share.

    python bench/interrupt.py [--runs 3]
"""

import argparse
import signal
import statistics
import subprocess
import sys
import time

CHILD = r"""
import signal, sys, time, vexmire
signal.signal(signal.SIGINT, signal.default_int_handler)
W, H = 4000, 3000
n = W * H * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
def spotted(step):
    out = bytearray(base)
    out[::step] = b"\xff" * len(out[::step])
    return bytes(out)
cur = spotted(4093)
pair = vexmire.Comparison.from_rgba(base, W, H, cur, W, H)
dots = vexmire.Comparison.from_rgba(base, W, H, spotted(401), W, H)
png_a = pair.diff_image()
png_b = vexmire.Comparison.from_rgba(cur, W, H, base, W, H).diff_image()
calls = {
    "compare_batch": lambda: vexmire.compare_batch([(png_a, png_b)] * 8, return_diff=True),
    "ssim_batch": lambda: vexmire.ssim_batch([(png_a, png_b)] * 8),
    "ssim": pair.ssim,
    "clusters": lambda: dots.clusters(merge_gap=1),
    "thumbnail": lambda: vexmire.thumbnail(png_a, width=3000),
    "row_alignment": pair.row_alignment,
}
call = calls[sys.argv[1]]
print("ready", flush=True)
try:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        call()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""

CALLS = ["compare_batch", "ssim_batch", "ssim", "clusters", "thumbnail", "row_alignment"]


def latency(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        if child.stdout.readline() != "ready\n":
            raise SystemExit(child.stderr.read())
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    first = out.split()
    if first[:1] != ["interrupted"]:
        raise SystemExit(f"{call}: {out}{err}")
    return float(first[1]) - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print(f"{'call':<15} {'median ms':>10} {'worst ms':>9}   target 200 ms")
    for call in CALLS:
        times = [latency(call) * 1000 for _ in range(args.runs)]
        print(f"{call:<15} {statistics.median(times):>10.0f} {max(times):>9.0f}", flush=True)


if __name__ == "__main__":
    main()
