"""Ignore regions: checking the rectangles, and painting them natively on both images."""

import math

import numpy as np
import pytest
import vexmire

from vexmire_tools import _native
from vexmire_tools.regions import IGNORE_COLOUR, masked_comparison, normalise_rects, pack_rects


@pytest.mark.parametrize(
    ("ignore", "message"),
    [
        ([(0, 0, -5, 10)], "ignore[0] = (0, 0, -5, 10): width must not be negative"),
        ([(1, 2, 3, 4), (0, 0, 5, -1)], "ignore[1] = (0, 0, 5, -1): height must not be negative"),
        ([(1, 2, 3, 4), ("a", 0, 1, 1)], "ignore[1] = ('a', 0, 1, 1): x must be a number, not str"),
        ([(0, None, 1, 1)], "ignore[0] = (0, None, 1, 1): y must be a number, not NoneType"),
        ([(True, 0, 1, 1)], "ignore[0] = (True, 0, 1, 1): x must be a number, not bool"),
        ([(0, 0, math.nan, 1)], "ignore[0] = (0, 0, nan, 1): width must be finite, not nan"),
        ([(0, 0, 1)], "ignore[0] = (0, 0, 1): expected (x, y, width, height)"),
        ([5], "ignore[0] = 5: expected (x, y, width, height)"),
        ([{"x": 1, "y": 2, "width": 3}], "ignore[0] = {'x': 1, 'y': 2, 'width': 3}: missing height"),
        ("abc", "ignore must be a sequence of (x, y, width, height) rectangles, not 'abc'"),
        ((0, 0, 4, 4), "ignore[0] = 0: expected (x, y, width, height)"),
    ],
)
def test_bad_rectangles_name_the_item(ignore, message):
    with pytest.raises(ValueError) as info:
        normalise_rects(ignore)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("rect", "pixels"),
    [
        ((3, 4, 5, 6), (3, 4, 5, 6)),
        ((1.5, 2.2, 3.0, 1.0), (1, 2, 4, 2)),  # every touched pixel is covered
        ({"x": 8.0, "y": 8, "width": 384, "height": 38.5}, (8, 8, 384, 39)),
        ([-7, -2, 0, 0], (-7, -2, 0, 0)),
        ((-(10**30), 0, 10**31, 5), (-(2**61), 0, 2**62, 5)),  # clamped far outside any image
    ],
)
def test_rectangles_become_whole_pixels(rect, pixels):
    assert normalise_rects([rect]) == [pixels]


def paint(image: np.ndarray, rects) -> np.ndarray:
    out = image.copy()
    height, width = image.shape[:2]
    for x, y, w, h in rects:
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + w, width), min(y + h, height)
        if x1 > x0 and y1 > y0:
            out[y0:y1, x0:x1] = IGNORE_COLOUR
    return out


RECTS = [
    [(10, 5, 20, 12)],
    [(-5, -5, 12, 9), (55, 40, 100, 100)],  # before the origin and past the edges
    [(0, 0, 0, 7), (30, 30, 1, 1), (20, 10, 15, 30)],
    [(0, 0, 1000, 1000)],
]


@pytest.mark.parametrize("rects", RECTS)
def test_masked_comparison_equals_painting_first(make_png, rects):
    rng = np.random.default_rng(12)
    base = rng.integers(0, 256, (48, 64, 4), dtype=np.uint8)
    base[..., 3] = 255
    cur = base.copy()
    cur[::3, ::2, 0] ^= 0x80  # a pattern of changes everywhere
    cur = np.pad(cur, ((0, 22), (0, 0), (0, 0)), constant_values=200)  # taller current
    base_png = make_png(64, 48, base.tobytes())
    cur_png = make_png(64, 70, cur.tobytes())

    masked = masked_comparison(base_png, cur_png, rects)
    pb, pc = paint(base, rects), paint(cur, rects)
    plain = vexmire.Comparison.from_rgba(pb.tobytes(), 64, 48, pc.tobytes(), 64, 70)
    assert (masked.baseline_size, masked.current_size) == ((64, 48), (64, 70))
    assert masked.diff_count() == plain.diff_count()
    assert masked.ssim() == plain.ssim()
    assert masked.diff_image() == plain.diff_image()
    assert [c.bbox.x for c in masked.clusters().clusters] == [
        c.bbox.x for c in plain.clusters().clusters
    ]


def test_no_rectangles_is_the_plain_comparison(make_png):
    a = make_png(2, 1, bytes([0, 0, 0, 255, 9, 9, 9, 255]))
    b = make_png(2, 1, bytes([0, 0, 0, 255, 99, 9, 9, 255]))
    assert masked_comparison(a, b).diff_count() == 1
    assert masked_comparison(a, b, [(1, 0, 1, 1)]).diff_count() == 0


@pytest.mark.parametrize(
    ("baseline", "current"),
    [(b"", "good"), ("good", b"not a png"), (b"x", b"y"), ("good", "truncated")],
)
def test_decoding_errors_match_the_module(make_png, baseline, current):
    good = make_png(4, 4, bytes(64))
    pick = {"good": good, "truncated": good[:-20]}
    baseline, current = pick.get(baseline, baseline), pick.get(current, current)
    with pytest.raises(ValueError) as expected:
        vexmire.Comparison(baseline, current)
    with pytest.raises(ValueError) as info:
        masked_comparison(baseline, current, [(0, 0, 1, 1)])
    assert str(info.value) == str(expected.value)


def test_paint_png_paints_in_the_given_colour(make_png):
    grey, blue = bytes([10, 20, 30, 255]), bytes([0, 160, 255, 255])
    png = make_png(3, 2, grey * 6)
    painted = _native.paint_png(png, pack_rects(normalise_rects([(1, 0, 5, 1)])), (0, 160, 255))
    expected = make_png(3, 2, grey + blue + blue + grey * 3)
    assert vexmire.Comparison(painted, expected).diff_count(threshold=0.0) == 0


def test_the_pool_can_be_capped_and_freed():
    before = _native.pool_size()  # under pytest-xdist the plugin caps the pool already
    _native.limit_pool(0)
    full = _native.pool_size()
    _native.limit_pool(1)
    assert _native.pool_size() == 1
    _native.limit_pool(0)
    assert _native.pool_size() == full
    _native.limit_pool(before)
    with pytest.raises(ValueError) as info:
        _native.limit_pool(-1)
    assert str(info.value) == "threads must be >= 0"


def test_the_helper_exports_only_its_init_and_holds_no_references(make_png):
    import shutil
    import subprocess
    import sys

    nm = shutil.which("nm")
    if nm is not None:
        listing = subprocess.run(
            [nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True
        ).stdout
        assert [line.split()[1:] for line in listing.splitlines()] == [["T", "PyInit__native"]]
    png = make_png(8, 8, bytes(256))
    rects = pack_rects([(1, 1, 3, 3)])
    before = [sys.getrefcount(o) for o in (png, rects)]
    for _ in range(200):
        _native.decode_masked(png, png, rects)
        _native.paint_png(png, rects, (1, 2, 3))
    assert [sys.getrefcount(o) for o in (png, rects)] == before
