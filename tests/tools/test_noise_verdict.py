"""Rendering noise in the verdict: what noise="render" excuses, what it does not, and that
noise="none" answers exactly as before."""

import pytest

from vexmire_tools import _native
from vexmire_tools.verdict import Options, Want, failure_lines, judge, summary_lines, to_json

WIDTH, HEIGHT = 40, 24
ALWAYS = Want(ssim="always", explain="always", diff_image="always")


def page(make_png, strokes, extra=()):
    """White, with dark vertical strokes (x, y0, y1) and single dark pixels `extra`."""
    px = bytearray(b"\xff" * (WIDTH * HEIGHT * 4))
    ink = [(x, y) for x, y0, y1 in strokes for y in range(y0, y1)] + list(extra)
    for x, y in ink:
        px[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3] = b"\x20\x20\x20"
    return make_png(WIDTH, HEIGHT, bytes(px))


STROKES = [(8, 4, 20), (20, 4, 20)]
MOVED = [(9, 4, 20), (21, 4, 20)]  # one pixel to the right: rendering noise
EDITED = [(9, 4, 20), (21, 4, 20), (35, 4, 20)]  # moved, and a third stroke: an edit


@pytest.fixture
def pairs(make_png):
    base = page(make_png, STROKES)
    return base, page(make_png, MOVED), page(make_png, EDITED)


def test_none_answers_as_before(pairs):
    base, moved, edited = pairs
    for current in (base, moved, edited):
        plain, plain_images = judge(base, current, Options(), ALWAYS)
        none, none_images = judge(base, current, Options(noise="none"), ALWAYS)
        assert (none.excused, to_json(none), none_images) == ((), to_json(plain), plain_images)
        assert "excused" not in to_json(none)
        native = _native.judge(base, current, {"noise": "none", "diff_image": "always"})
        assert native["excused"] == []


def test_render_excuses_a_one_pixel_move(pairs):
    base, moved, _ = pairs
    verdict, images = judge(base, moved, Options(noise="render"), ALWAYS)
    assert (verdict.status, verdict.passed, verdict.count, verdict.plain_count) == ("unchanged", True, 0, 64)
    assert [(e.pixels, e.reason) for e in verdict.excused] == [(32, "edges moved by at most 1 px")] * 2
    assert (verdict.regions, verdict.total_regions) == ((), 0)
    assert summary_lines(verdict)[:2] == [
        "pass: 0 differing pixels not excused (64 in all; 0.0000% of 40x24), limit 0",
        "excused as rendering noise: 2 regions, 64 px",
    ]
    assert to_json(verdict)["excused"] == [
        {"x": e.x, "y": e.y, "width": e.width, "height": e.height, "pixels": e.pixels,
         "reason": "edges moved by at most 1 px"} for e in verdict.excused]
    # The excused pixels are sky blue in the difference image, none of them red.
    diff, *_ = _native.decode_masked(images["diff"], images["diff"], b"")
    colours = {diff[i:i + 3] for i in range(0, len(diff), 4)}
    assert b"\x00\xa0\xff" in colours and b"\xff\x00\x00" not in colours


def test_render_does_not_excuse_an_edit(pairs):
    base, _, edited = pairs
    verdict, _ = judge(base, edited, Options(noise="render"))
    assert (verdict.status, verdict.passed) == ("changed", False)
    assert verdict.count == verdict.plain_count - verdict.excused_pixels > 0
    assert [(r.x, r.width) for r in verdict.regions ] == [(31, 9)]
    lines = failure_lines(verdict, "s")
    assert lines[0] == (f"snapshot 's': {verdict.count} pixels differ not excused ({verdict.ratio:.4%} of 40x24; "
                        f"{verdict.plain_count} in all; allowed 0), SSIM {verdict.ssim:.4f}")
    assert "  excused as rendering noise: 2 regions, 64 px" in lines


def test_a_limit_counts_only_what_is_not_excused(pairs):
    base, _, edited = pairs
    verdict, _ = judge(base, edited, Options(noise="render", max_diff_pixels=16))
    assert (verdict.passed, verdict.count) == (True, 16)


@pytest.mark.parametrize("value", ["all", None, 1])
def test_bad_noise_values_name_the_allowed_ones(pairs, value):
    base, moved, _ = pairs
    with pytest.raises(ValueError) as info:
        Options(noise=value)
    assert str(info.value) == f"noise must be 'none' or 'render', not {value!r}"
    with pytest.raises(ValueError) as info:
        _native.judge(base, moved, {"noise": value})
    assert str(info.value) == f"argument 'noise' must be 'none' or 'render', not {value!r}"


def test_noise_travels_with_the_options():
    opts = Options(noise="render", max_diff_pixels=3)
    assert Options.from_dict(opts.to_dict()) == opts


def bannered(make_png, strokes, banner_rows=2):
    """The page of `strokes` pushed down by a blue banner of `banner_rows` rows."""
    height = HEIGHT + banner_rows
    px = bytearray(b"\x30\x40\xc0\xff" * (WIDTH * banner_rows) + b"\xff" * (WIDTH * HEIGHT * 4))
    for x, y0, y1 in strokes:
        for y in range(y0 + banner_rows, y1 + banner_rows):
            px[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3] = b"\x20\x20\x20"
    return make_png(WIDTH, height, bytes(px))


SHORT = [(8, 4, 8), (20, 4, 8)]  # short strokes: the rows they change fit the alignment's budget
ONE_MOVED = [(9, 4, 8), (20, 4, 8)]  # one stroke a pixel over, the other where it was


@pytest.mark.parametrize(("strokes", "status", "count"), [(ONE_MOVED, "shifted", 0),
                                                          (ONE_MOVED + [(35, 4, 8)], "changed", 4)])
def test_with_shifts_absorbed_noise_is_judged_on_what_the_alignment_leaves(make_png, strokes, status, count):
    base, current = page(make_png, SHORT), bannered(make_png, strokes)
    verdict, images = judge(base, current, Options(noise="render", shifts="absorb"), ALWAYS)
    assert (verdict.status, verdict.passed, verdict.count) == (status, status == "shifted", count)
    assert verdict.alignment is not None and verdict.alignment.residual_count == 8 + count
    assert [(e.pixels, e.reason) for e in verdict.excused] == [(8, "edges moved by at most 1 px")]
    assert verdict.excused_pixels == 8
    assert [(r.x <= 35 < r.x + r.width, r.pixels) for r in verdict.regions] == ([(True, 4)] if count else [])
    lines = summary_lines(verdict)
    assert lines[0].startswith(f"{'pass' if count == 0 else 'FAIL'}: {count} differing pixels not excused "
                               f"({8 + count} in all; ")
    assert "excused as rendering noise: 1 region, 8 px" in lines
    assert to_json(verdict)["excused_pixels"] == 8
    # The excused pixels are sky blue in the deciding difference image, in current coordinates.
    diff, *_ = _native.decode_masked(images["diff"], images["diff"], b"")
    assert diff[(6 * WIDTH + 9) * 4:(6 * WIDTH + 9) * 4 + 3] == b"\x00\xa0\xff"
    # Without absorbing, the pair fails on its plain count, of which nothing is excused; it would
    # pass absorbing when only noise is left.
    plain, _ = judge(base, current, Options(noise="render"))
    assert (plain.status, plain.passed, plain.excused, plain.count) == (status, False, (), plain.plain_count)


def test_noise_is_judged_on_what_a_band_offset_leaves(make_png):
    # Strokes shifted right by 8, one of them a pixel further: the band's offset explains the
    # shift, and the pixel left over is rendering noise.
    width, xs = 200, [13, 21, 34, 40, 55, 71, 78, 96, 103, 121, 140, 147, 166, 180]

    def strokes(positions):
        px = bytearray(b"\xff" * (width * HEIGHT * 4))
        for x in positions:
            for y in range(4, 8):
                px[(y * width + x) * 4:(y * width + x) * 4 + 3] = b"\x20\x20\x20"
        return make_png(width, HEIGHT, bytes(px))

    moved = [x + 8 for x in xs]
    moved[5] += 1
    verdict, _ = judge(strokes(xs), strokes(moved), Options(noise="render", shifts="absorb"))
    assert [b.dx for b in verdict.band_offsets] == [8]
    assert (verdict.status, verdict.passed, verdict.count, verdict.motion_residual) == ("shifted", True, 0, 8)
    assert (verdict.excused_pixels, len(verdict.excused)) == (8, 1)
