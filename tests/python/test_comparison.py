"""Constructing a Comparison, its attributes and its errors."""

import gc
import subprocess
import sys

import pytest

import vexmire
from conftest import png_bytes, solid

LENGTH_MSG = "invalid RGBA buffer length: expected {} bytes for {}x{}, got {}"


def test_identical_pngs():
    png = png_bytes(7, 4)
    c = vexmire.Comparison(png, png)
    assert (c.width, c.height) == (7, 4)
    assert c.baseline_size == c.current_size == (7, 4)
    assert c.size_mismatch is False
    assert repr(c) == "Comparison(7x4, 28 pixels)"


def test_sizes_of_a_mismatched_pair():
    c = vexmire.Comparison(png_bytes(3, 2), png_bytes(2, 3))
    assert (c.width, c.height) == (3, 3)
    assert c.baseline_size == (3, 2)
    assert c.current_size == (2, 3)
    assert c.size_mismatch is True
    assert repr(c) == "Comparison(3x3, 9 pixels)"


def test_keyword_construction():
    png = png_bytes(2, 2)
    c = vexmire.Comparison(current_png=png, baseline_png=png)
    assert c.width == 2


def test_decode_errors_report_the_baseline_first():
    good = png_bytes(2, 2)
    with pytest.raises(ValueError) as info:
        vexmire.Comparison(b"", good)
    assert str(info.value).startswith("failed to decode PNG: ")
    with pytest.raises(ValueError) as both:
        vexmire.Comparison(b"", b"\xff\xd8\xff\xe0 jpeg")
    with pytest.raises(ValueError) as baseline_only:
        vexmire.Comparison(b"", good)
    assert str(both.value) == str(baseline_only.value)


@pytest.mark.parametrize("value, name", [("png", "str"), (bytearray(b"x"), "bytearray"),
                                         (None, "NoneType"), (memoryview(b"x"), "memoryview")])
def test_png_arguments_must_be_bytes(value, name):
    with pytest.raises(TypeError) as info:
        vexmire.Comparison(value, b"")
    assert str(info.value) == (
        f"argument 'baseline_png': '{name}' object cannot be converted to 'PyBytes'")
    with pytest.raises(TypeError) as info:
        vexmire.Comparison(png_bytes(1, 1), value)
    assert str(info.value) == (
        f"argument 'current_png': '{name}' object cannot be converted to 'PyBytes'")


def test_bytes_subclass_is_accepted():
    class Png(bytes):
        pass

    assert vexmire.Comparison(Png(png_bytes(2, 2)), png_bytes(2, 2)).width == 2


def test_from_rgba():
    base = solid(3, 2, (1, 2, 3, 255))
    cur = solid(2, 3, (9, 9, 9, 255))
    c = vexmire.Comparison.from_rgba(base, 3, 2, cur, 2, 3)
    assert (c.width, c.height, c.size_mismatch) == (3, 3, True)
    empty = vexmire.Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
    assert (empty.width, empty.height) == (0, 0)
    assert repr(empty) == "Comparison(0x0, 0 pixels)"


@pytest.mark.parametrize("args, message", [
    ((bytes(399), 10, 10, bytes(400), 10, 10), LENGTH_MSG.format(400, 10, 10, 399)),
    ((bytes(399), 10, 10, bytes(399), 10, 10), LENGTH_MSG.format(400, 10, 10, 399)),
    ((bytes(400), 10, 10, bytes(4), 2, 1), LENGTH_MSG.format(8, 2, 1, 4)),
    ((b"", 2**32, 2**32, b"", 0, 0), "image dimensions overflowed"),
    ((b"", 2**31, 2**31, bytes(3), 10, 10), "image dimensions overflowed"),
    ((b"", 0, 5, bytes(3), 10, 10), LENGTH_MSG.format(400, 10, 10, 3)),
])
def test_from_rgba_validation(args, message):
    with pytest.raises(ValueError) as info:
        vexmire.Comparison.from_rgba(*args)
    assert str(info.value) == message


def test_canvas_that_overflows_is_refused():
    # Each image alone is valid; their canvas has 2^62 pixels.
    with pytest.raises(ValueError) as info:
        vexmire.Comparison.from_rgba(b"", 2**31, 0, b"", 0, 2**31)
    assert str(info.value) == "image dimensions overflowed"


@pytest.mark.parametrize("index, value, exc, message", [
    (1, -1, OverflowError, None),
    (2, 2**64, OverflowError, None),
    (4, 2.0, TypeError,
     "argument 'current_width': 'float' object cannot be interpreted as an integer"),
    (0, [0, 0], TypeError, "argument 'baseline_rgba': 'list' object cannot be converted to 'PyBytes'"),
])
def test_from_rgba_conversions(index, value, exc, message):
    args = [b"", 0, 0, b"", 0, 0]
    args[index] = value
    with pytest.raises(exc) as info:
        vexmire.Comparison.from_rgba(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_instance_owns_its_pixels():
    base = bytearray(solid(4, 4, (10, 20, 30, 255)))
    png_a, png_b = png_bytes(4, 4), png_bytes(4, 4)
    c = vexmire.Comparison.from_rgba(bytes(base), 4, 4, bytes(base), 4, 4)
    d = vexmire.Comparison(png_a, png_b)
    del base, png_a, png_b
    gc.collect()
    assert repr(c) == "Comparison(4x4, 16 pixels)"
    assert d.current_size == (4, 4)


def _answers(c):
    return (c.diff_count(), c.diff_image(), c.ssim(), c.current_thumbnail(width=3),
            c.baseline_thumbnail(width=3))


@pytest.mark.parametrize("make", ["png", "rgba"])
@pytest.mark.parametrize("cw, ch", [(5, 6), (4, 7)])
def test_results_survive_the_inputs(make, cw, ch):
    # Inputs made here and dropped after construction; their memory is
    # reused before the instance is asked again.
    base = bytes((x * 5 + y) % 256 for y in range(6) for x in range(5) for _ in range(4))
    cur = bytes((x * 11 + y * 3) % 256 for y in range(ch) for x in range(cw) for _ in range(4))
    if make == "png":
        args = [png_bytes(5, 6, base), png_bytes(cw, ch, cur)]
        c = vexmire.Comparison(*args)
    else:
        args = [bytes(base), 5, 6, bytes(cur), cw, ch]
        c = vexmire.Comparison.from_rgba(*args)
    first = _answers(c)
    del args, base, cur
    gc.collect()
    churn = [bytes([i % 256]) * 120 for i in range(2000)]
    assert _answers(c) == first
    del churn


def test_reference_counts_stay_flat():
    png = png_bytes(3, 3)
    before = sys.getrefcount(png)
    for _ in range(200):
        vexmire.Comparison(png, png)
        with pytest.raises(ValueError):
            vexmire.Comparison(png, b"broken")
    assert sys.getrefcount(png) == before


def test_arbitrary_bytes_never_crash():
    import random

    rng = random.Random(1234)
    valid = png_bytes(9, 7)
    for _ in range(3000):
        data = bytearray(valid)
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data[:rng.randint(0, len(data))]) if rng.random() < 0.3 else bytes(data)
        try:
            c = vexmire.Comparison(data, valid)
        except ValueError as e:
            assert str(e).startswith("failed to decode PNG: ")
        else:
            assert c.width >= 9


CANVAS_MSG = ("images of {} and {} pixels need a {} canvas of {} bytes, "
              "more than the limit of 536870912 bytes")


@pytest.mark.parametrize("make, message", [
    # Two PNGs of a few hundred bytes whose canvas would need 1 GiB.
    (lambda: vexmire.Comparison(png_bytes(16384, 1), png_bytes(1, 16384)),
     CANVAS_MSG.format("16384x1", "1x16384", "16384x16384", 1073741824)),
    # Both images are empty; their canvas would need 2^62 bytes.
    (lambda: vexmire.Comparison.from_rgba(b"", 2**30, 0, b"", 0, 2**30),
     CANVAS_MSG.format("1073741824x0", "0x1073741824", "1073741824x1073741824", 2**62)),
    (lambda: vexmire.diff_count_batch([(png_bytes(2, 2), png_bytes(2, 2)),
                                       (png_bytes(1, 16384), png_bytes(16384, 1))]),
     CANVAS_MSG.format("1x16384", "16384x1", "16384x16384", 1073741824)),
    (lambda: vexmire.Comparison.batch([(png_bytes(16384, 1), png_bytes(1, 16384))]),
     CANVAS_MSG.format("16384x1", "1x16384", "16384x16384", 1073741824)),
])
def test_a_canvas_beyond_the_decode_limit_is_refused(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_images_of_one_size_are_never_refused_for_their_canvas():
    c = vexmire.Comparison.from_rgba(b"", 0, 2**61, b"", 0, 2**61)
    assert (c.width, c.height) == (0, 2**61)


EMPTY_PAIR_CALLS = """
import sys, vexmire
bw, bh, cw, ch = (int(v) for v in sys.argv[1:])
c = vexmire.Comparison.from_rgba(b"", bw, bh, b"", cw, ch)
calls = [c.diff_count, lambda: c.diff_count_capped(1), c.diff_image, c.ssim,
         lambda: c.clusters(merge_gap=3, min_pixels=0), c.current_thumbnail,
         c.baseline_thumbnail, lambda: c.current_thumbnail(min_width=1, min_height=1)]
a = c.row_alignment()
if a.aligned:
    calls += [lambda: c.aligned_clusters(a), lambda: c.aligned_diff_image(a),
              lambda: c.aligned_ssim(a)]
for call in calls:
    try:
        call()
    except ValueError:
        pass
print("answered", len(calls))
"""


@pytest.mark.parametrize("sizes", [(0, 2**61, 0, 2**61), (0, 2**61, 0, 5), (2**61, 0, 2**61, 0)])
def test_empty_images_cost_nothing_per_declared_row(sizes):
    # Before, diff_image walked all 2^61 empty rows: the call never ended.
    done = subprocess.run([sys.executable, "-c", EMPTY_PAIR_CALLS, *map(str, sizes)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("answered ")
