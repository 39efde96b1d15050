"""Python allocations that fail inside the binding: each representative call,
with the interpreter's allocators failing from the N-th allocation on (and
then at the N-th alone), for N = 0, 1, 2, ... until the call completes, must
raise MemoryError or give its usual answer; never crash, never a wrong
answer. The core's own buffers get the same treatment in the C++ tests."""

import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

# The child runs every call under the failing allocator and prints one line
# per call; a crash shows as a signal exit status.
CHILD = r"""
import sys, _testcapi, vexmire
W, H = 64, 48
n = W * H * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
cur = bytearray(base); cur[::97] = b"\xff" * len(cur[::97]); cur = bytes(cur)
pair = vexmire.Comparison.from_rgba(base, W, H, cur, W, H)
shift = vexmire.Comparison.from_rgba(base, W, H, base[:W * 32] + base, W, H + 8)
png_a = pair.diff_image()
png_b = vexmire.Comparison.from_rgba(cur, W, H, base, W, H).diff_image()
al = shift.row_alignment()
calls = {
    "Comparison": lambda: vexmire.Comparison(png_a, png_b).diff_count(),
    "from_rgba": lambda: vexmire.Comparison.from_rgba(base, W, H, cur, W, H).height,
    "diff_count": pair.diff_count,
    "diff_image": pair.diff_image,
    "clusters": lambda: repr(pair.clusters().clusters),
    "row_alignment": lambda: repr((shift.row_alignment(), shift.row_alignment().segments)),
    "aligned_diff_image": lambda: shift.aligned_diff_image(al),
    "aligned_clusters": lambda: repr(shift.aligned_clusters(al).clusters),
    "aligned_ssim": lambda: shift.aligned_ssim(al),
    "ssim": pair.ssim,
    "thumbnail": pair.baseline_thumbnail,
    "compare_batch": lambda: repr(vexmire.compare_batch([(png_a, png_b)] * 3, return_diff=True)),
    "diff_batch": lambda: repr(vexmire.diff_batch([(png_a, png_b)] * 3)),
    "ssim_batch": lambda: vexmire.ssim_batch([(png_a, png_b)] * 3),
    "diff_count_batch": lambda: vexmire.diff_count_batch([(png_a, png_b)] * 3),
}

def under(call, start, stop):
    _testcapi.set_nomemory(start, stop)
    try:
        return call()
    except MemoryError:
        return MemoryError
    finally:
        _testcapi.remove_mem_hooks()

for name, call in calls.items():
    want = call()
    n = 0
    while under(call, n, 0) is MemoryError:  # from the n-th allocation on
        n += 1
    assert under(call, n, 0) == want, name
    for k in range(n):  # the k-th alone
        got = under(call, k, k + 1)
        assert got is MemoryError or got == want, (name, k)
    print(name, n, flush=True)
"""


def test_failed_python_allocations_raise_memory_error_and_leave_no_damage():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    calls = [line.split()[0] for line in done.stdout.splitlines()]
    assert len(calls) == 15, done.stdout
