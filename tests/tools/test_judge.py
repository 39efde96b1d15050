"""The native verdict: `_native.judge` and `_native.judge_batch` against the module's answers."""

import math
import struct
import sys

import numpy as np
import pytest
import vexmire

from vexmire_tools import _native

from conftest import png_of
from test_motion import decode_rgb


def _pattern(width: int, height: int) -> np.ndarray:
    y, x = np.mgrid[0:height, 0:width]
    img = np.empty((height, width, 4), np.uint8)
    img[..., 0] = (x * 7 + y) & 255
    img[..., 1] = (y * 5) & 255
    img[..., 2] = (x * y) & 255
    img[..., 3] = 255
    return img


def _png(img: np.ndarray) -> bytes:
    return png_of(img.shape[1], img.shape[0], img.tobytes())


BASE = _pattern(64, 48)
CHANGED = BASE.copy()
CHANGED[10:20, 10:20] = 255
SHIFTED = np.concatenate([BASE[:20], np.full((5, 64, 4), 128, np.uint8), BASE[20:43]])
PNG, CHANGED_PNG, SHIFTED_PNG = _png(BASE), _png(CHANGED), _png(SHIFTED)
ALL = {"ssim": "always", "explain": "always", "diff_image": "always", "thumbnail_width": 40}


def test_a_changed_pair_gives_the_comparisons_answers():
    r = _native.judge(PNG, CHANGED_PNG, ALL)
    c = vexmire.Comparison(PNG, CHANGED_PNG)
    clusters = c.clusters(max_clusters=100)
    assert {k: r[k] for k in ("status", "passed", "count", "plain_count", "width", "height")} == {
        "status": "changed",
        "passed": False,
        "count": 100,
        "plain_count": c.diff_count(),
        "width": 64,
        "height": 48,
    }
    assert (r["baseline_size"], r["current_size"], r["size_mismatch"]) == ((64, 48), (64, 48), False)
    assert r["ssim"] == c.ssim() and not r["aligned_ssim_used"]
    assert r["regions"] == [
        (k.bbox.x, k.bbox.y, k.bbox.width, k.bbox.height, 100, k.pixel_count) for k in clusters.clusters
    ]
    assert r["total_regions"] == clusters.total_clusters
    assert r["images"] == {
        "diff": c.diff_image(),
        "baseline_thumb": vexmire.thumbnail(PNG, 40),
        "current_thumb": vexmire.thumbnail(CHANGED_PNG, 40),
        "diff_thumb": vexmire.thumbnail(c.diff_image(), 40),
    }


@pytest.mark.parametrize(("absorb", "passed"), [(False, False), (True, True)])
def test_a_shift_is_decided_by_the_alignment(absorb, passed):
    r = _native.judge(PNG, SHIFTED_PNG, {**ALL, "absorb_shifts": absorb})
    c = vexmire.Comparison(PNG, SHIFTED_PNG)
    a = c.row_alignment()
    assert (r["status"], r["passed"], r["count"]) == ("shifted", passed, 0)
    assert r["plain_count"] == c.diff_count() > 0
    assert r["alignment"] == {
        "aligned": True,
        "inserted_rows": 5,
        "deleted_rows": 5,
        "residual_count": 0,
        "bands": [(b.kind, b.y, b.rows) for b in a.bands],
    }
    assert r["ssim"] == c.aligned_ssim(a) and r["aligned_ssim_used"]
    assert r["regions"] == [] and r["total_regions"] == 0
    # The module's aligned image, with inserted rows and the deleted-rows marker in their own
    # colours instead of the change colour.
    mine, module = decode_rgb(r["images"]["diff"]), decode_rgb(c.aligned_diff_image(a))
    colours = {"inserted": (0, 140, 255), "deleted": (0, 60, 160)}
    for b in a.bands:
        rows = slice(b.y, b.y + (1 if b.kind == "deleted" else b.rows))
        assert (module[rows] == (255, 0, 0)).all() and (mine[rows] == colours[b.kind]).all()
        module[rows] = colours[b.kind]
    assert (mine == module).all()
    assert r["images"]["plain_diff"] == c.diff_image()
    assert r["motion"] == {"residual_count": 0, "moved_count": 0, "decided": False,
                           "band_offsets": [], "moves": []}


def test_ignore_rectangles_hide_a_change_but_not_from_the_thumbnails():
    rects = struct.pack("<4q", 8, 8, 14, 14)
    r = _native.judge(PNG, CHANGED_PNG, {**ALL, "ignore": rects})
    assert (r["status"], r["plain_count"], r["images"].keys()) == (
        "unchanged",
        0,
        {"baseline_thumb", "current_thumb"},
    )
    assert r["images"]["current_thumb"] == vexmire.thumbnail(CHANGED_PNG, 40)


@pytest.mark.parametrize(
    ("options", "status"),
    [
        ({}, "changed"),
        ({"max_diff_pixels": 100}, "unchanged"),
        ({"max_diff_ratio": 100 / 3072}, "unchanged"),
        ({"max_diff_pixels": 100, "max_diff_ratio": 0.01}, "changed"),
        ({"max_diff_pixels": 100, "min_ssim": 0.99}, "changed"),
    ],
)
def test_the_limits(options, status):
    assert _native.judge(PNG, CHANGED_PNG, options)["status"] == status


def test_a_batch_answers_every_pair_and_names_the_failing_side():
    out = _native.judge_batch(
        [(PNG, CHANGED_PNG), (b"junk", PNG), (PNG, b"junk"), (PNG, PNG)], {"explain": "never"}
    )
    message = "failed to decode PNG: end of stream"
    assert out[1] == {"error": message, "side": "baseline", "kind": "value"}
    assert out[2] == {"error": message, "side": "current", "kind": "value"}
    assert out[0]["status"] == "changed" and out[0]["alignment"] is None
    assert out[3]["status"] == "unchanged"
    assert out[0] == _native.judge(PNG, CHANGED_PNG, {"explain": "never"})


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"nope": 1, "threshold": 0.1, 3: 4}, ValueError, "unknown options: 'nope', 3"),
        ({"threshold": 2.0}, ValueError, "threshold must be in the range [0.0, 1.0]"),
        ({"min_ssim": math.nan}, ValueError, "min_ssim must be in the range [0.0, 1.0]"),
        ({"max_diff_ratio": 1.5}, ValueError, "max_diff_ratio must be in the range [0.0, 1.0]"),
        ({"thumbnail_width": 0}, ValueError, "thumbnail max_width must be > 0"),
        ({"ignore": b"x" * 31}, ValueError, "packed rectangles must be a multiple of 32 bytes"),
        (
            {"diff_image": "sometimes"},
            ValueError,
            "argument 'diff_image' must be 'never', 'on_failure' or 'always', not 'sometimes'",
        ),
        ({"absorb_shifts": 1}, TypeError, "argument 'absorb_shifts': 'int' object cannot be converted to 'PyBool'"),
        ([], TypeError, "argument 'options': 'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_bad_options_raise_before_any_pair(options, error, message):
    for call in (lambda: _native.judge(b"junk", PNG, options), lambda: _native.judge_batch([(b"junk", PNG)], options)):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


def test_a_single_pair_raises_the_modules_decode_error():
    with pytest.raises(ValueError) as info:
        _native.judge(PNG, b"junk", {})
    assert str(info.value) == "failed to decode PNG: end of stream"


def test_reference_counts_stay_flat():
    pairs = [(PNG, CHANGED_PNG), (b"junk", PNG)]
    before = sys.getrefcount(PNG), sys.getrefcount(ALL)
    for _ in range(50):
        _native.judge_batch(pairs, ALL)
        _native.judge(PNG, SHIFTED_PNG, ALL)
    assert (sys.getrefcount(PNG), sys.getrefcount(ALL)) == before


# The interpreter exits while a daemon thread is inside the helper's batch call: the process
# ends as the main thread asked, never with an abort.
EXIT_CHILD = r"""
import sys, threading, vexmire
from vexmire_tools import _native
W, H = 2000, 1500
n = W * H * 4
base = (bytes(range(251)) * (n // 251 + 1))[:n]
cur = bytes(reversed(base))
a = vexmire.Comparison.from_rgba(base, W, H, cur, W, H).diff_image()
b = vexmire.Comparison.from_rgba(cur, W, H, base, W, H).diff_image()
started = threading.Event()
def busy():
    while True:
        started.set()
        _native.judge_batch([(a, b)] * 4, {"ssim": "always", "explain": "always"})
threading.Thread(target=busy, daemon=True).start()
started.wait()
print("leaving", flush=True)
if sys.argv[1] == "raise":
    raise RuntimeError("the main thread failed")
"""


@pytest.mark.parametrize("ending, code", [("return", 0), ("raise", 1)])
def test_a_daemon_thread_inside_judge_batch_does_not_abort_the_exit(ending, code):
    import signal
    import subprocess

    out = subprocess.run([sys.executable, "-c", EXIT_CHILD, ending], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode != -signal.SIGABRT, out.stderr
    assert "FATAL" not in out.stderr
    assert (out.returncode, out.stdout) == (code, "leaving\n"), out.stderr
