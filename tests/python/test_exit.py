"""The interpreter exits while a daemon thread is inside a long call: the
process ends as the main thread asked, never with an abort."""

import signal
import subprocess
import sys

import pytest

# The daemon thread makes its calls again and again, so that the exit meets
# one under way; the main thread leaves once the first call has started. A
# module torn down at finalisation waits a little, as one flushing a file or
# closing a socket does, which lets the daemon thread run on meanwhile.
CHILD = r"""
import sys, threading, time, types, vexmire
class Slow:
    def __del__(self):
        time.sleep(0.2)
torn_down = types.ModuleType("torn_down")
torn_down.slow = Slow()
sys.modules["torn_down"] = torn_down
W, H = 2000, 1500
n = W * H * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
cur = bytes(reversed(base))
pair = vexmire.Comparison.from_rgba(base, W, H, cur, W, H)
png_a, png_b = pair.diff_image(), vexmire.Comparison.from_rgba(cur, W, H, base, W, H).diff_image()
calls = {
    "ssim": pair.ssim,
    "diff_batch": lambda: vexmire.diff_batch([(png_a, png_b)] * 4),
}
started = threading.Event()
def busy():
    while True:
        started.set()
        calls[sys.argv[1]]()
threading.Thread(target=busy, daemon=True).start()
started.wait()
print("leaving", flush=True)
if sys.argv[2] == "return":
    pass
elif sys.argv[2] == "exit":
    sys.exit(3)
else:
    raise RuntimeError("the main thread failed")
"""

# How the main thread leaves, and the exit status that must follow.
ENDINGS = {"return": 0, "exit": 3, "raise": 1}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("call", ["ssim", "diff_batch"])
def test_a_daemon_thread_inside_a_call_does_not_abort_the_exit(call, ending):
    out = subprocess.run([sys.executable, "-c", CHILD, call, ending], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode != -signal.SIGABRT, out.stderr
    assert "FATAL" not in out.stderr
    assert (out.returncode, out.stdout) == (ENDINGS[ending], "leaving\n"), out.stderr
