"""Ctrl-C during long calls: KeyboardInterrupt soon after the signal, and the
objects still answer as before."""

import os
import signal
import subprocess
import sys
import time

import pytest

# The child builds a 12-megapixel pair, reports "ready", runs one long call,
# and on KeyboardInterrupt reports when it caught it (CLOCK_MONOTONIC is
# shared by the processes of the machine); then the same objects must give
# the answers they gave before the call.
CHILD = r"""
import sys, time, vexmire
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
    "row_alignment": pair.row_alignment,  # every row differs: a long edit-script search
}
before = (pair.diff_count(), pair.ssim(), vexmire.diff_count_batch(small))
print("ready", flush=True)
try:
    # Again and again, so that the signal meets a call under way however
    # fast the machine answers one.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        calls[sys.argv[1]]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
after = (pair.diff_count(), pair.ssim(), vexmire.diff_count_batch(small))
print("same" if after == before else f"changed {before} {after}", flush=True)
"""

LONG_CALLS = ["compare_batch", "ssim_batch", "ssim", "clusters", "thumbnail", "row_alignment"]


def interrupt(call):
    """Latency from SIGINT to KeyboardInterrupt in the child, and its last line."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    lines = out.splitlines()
    assert child.returncode == 0, err
    assert lines[0].startswith("interrupted "), (lines, err)
    return float(lines[0].split()[1]) - sent, lines[-1]


@pytest.mark.skipif(sys.platform != "linux", reason="CLOCK_MONOTONIC shared between processes")
@pytest.mark.parametrize("call", LONG_CALLS)
def test_ctrl_c_ends_a_long_call_within_a_fifth_of_a_second(call):
    latency, last = interrupt(call)
    # The sanitized build runs every pixel step a few times slower; there the
    # test proves the way out, not the shipped build's speed.
    limit = 0.6 if os.environ.get("VEXMIRE_ASAN") == "1" else 0.2
    assert latency < limit, f"KeyboardInterrupt {latency:.3f} s after SIGINT"
    assert last == "same"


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
