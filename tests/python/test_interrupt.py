"""Ctrl-C during long calls: KeyboardInterrupt soon after the signal, and the
objects still answer as before."""

import os
import subprocess
import sys

import pytest

# The child builds a 12-megapixel pair and times one whole call in processor
# time. Then a thread sends SIGINT to the process a little way into the same
# call and notes the processor time. The stop is measured in processor time
# too: on a busy machine the wall clock stretches, but the work done after
# the signal does not. After the KeyboardInterrupt the same objects must give
# the answers they gave before the call. SIGINT is set to raise
# KeyboardInterrupt first, whatever the disposition the child inherited (a
# run under nohup ignores it).
CHILD = r"""
import os, signal, sys, threading, time, vexmire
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
tiny = vexmire.Comparison.from_rgba(base[:4096], 32, 32, cur[:4096], 32, 32)
small = [(tiny.diff_image(), tiny.diff_image(diff_color=(0, 0, 255)))]
calls = {
    "compare_batch": lambda: vexmire.compare_batch([(png_a, png_b)] * 8, return_diff=True),
    "ssim_batch": lambda: vexmire.ssim_batch([(png_a, png_b)] * 8),
    "ssim": pair.ssim,
    "clusters": lambda: dots.clusters(merge_gap=1),
    "thumbnail": lambda: vexmire.thumbnail(png_a, width=3000),
    "row_alignment": pair.row_alignment,  # every row differs
}
call = calls[sys.argv[1]]
before = (pair.diff_count(), pair.ssim(), vexmire.diff_count_batch(small))
start = time.process_time()
call()
whole = time.process_time() - start
under_way = threading.Event()
sent = []
def interrupt():
    under_way.wait()
    time.sleep(0.02)
    sent.append(time.process_time())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    under_way.set()
    call()
    time.sleep(5)  # a signal that arrives after the call still interrupts
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.process_time() - sent[0], whole, flush=True)
after = (pair.diff_count(), pair.ssim(), vexmire.diff_count_batch(small))
print("same" if after == before else f"changed {before} {after}", flush=True)
"""

LONG_CALLS = ["compare_batch", "ssim_batch", "ssim", "clusters", "thumbnail", "row_alignment"]


@pytest.mark.parametrize("call", LONG_CALLS)
def test_ctrl_c_stops_a_long_call_long_before_its_end(call):
    out = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("interrupted "), (lines, out.stderr)
    after_signal, whole = map(float, lines[0].split()[1:])
    # A call that ran on to its end after the signal spends nearly all of it;
    # a stopped one at most half of it, or what every CPU can do in the 50 ms
    # of two and a half poll periods, the bound of calls too short to halve.
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    bound = max(whole / 2, 0.05 * cpus)
    assert after_signal < bound, f"{after_signal:.3f} s of {whole:.3f} s, bound {bound:.3f} s"
    assert lines[-1] == "same"


def test_a_call_that_is_not_interrupted_is_unchanged_by_a_signal_handler_that_returns():
    # A handler that does not raise lets the work run on to its result.
    script = r"""
import signal, threading, os, vexmire
hits = []
signal.signal(signal.SIGUSR1, lambda *a: hits.append(1))
W, H = 1500, 1000
n = W * H * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
cur = bytes(reversed(base))
pair = vexmire.Comparison.from_rgba(base, W, H, cur, W, H)
expected = pair.ssim()
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1)).start()
got = []
while (not hits or len(got) < 5) and len(got) < 100000:  # calls before and after the signal
    got.append(pair.ssim())
print(hits == [1] and set(got) == {expected})
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout == "True\n", out.stderr
