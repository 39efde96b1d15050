"""The snapshot comparison without pytest or a browser: verdicts and option checks."""

import pytest
import vexmire

from vexmire_tools._compare import Tolerance, compare_pngs, failure_message


def stripes(make_png, width, colours):
    """A PNG of one-pixel-high rows, one colour (r, g, b) per row."""
    return make_png(width, len(colours), b"".join(bytes([*c, 255]) * width for c in colours))


ROWS = [(i * 40 % 256, i * 90 % 256, i * 20 % 256) for i in range(12)]


@pytest.mark.parametrize(
    ("current_rows", "shifts", "passed", "count"),
    [
        (ROWS, "fail", True, 0),
        (ROWS[:3] + [(255, 0, 255)] * 2 + ROWS[3:], "fail", False, None),  # the plain count
        (ROWS[:3] + [(255, 0, 255)] * 2 + ROWS[3:], "absorb", True, 0),  # an inserted band
        (ROWS[:3] + [(255, 0, 255)] * 2 + ROWS[3:8] + [(0, 0, 0)] + ROWS[9:], "absorb", False, 4),
    ],
)
def test_shifts_are_absorbed_only_when_asked(make_png, current_rows, shifts, passed, count):
    baseline, current = stripes(make_png, 4, ROWS), stripes(make_png, 4, current_rows)
    outcome = compare_pngs(baseline, current, Tolerance(shifts=shifts))
    if count is None:
        count = vexmire.Comparison(baseline, current).diff_count()
    assert (outcome.passed, outcome.count) == (passed, count)


def test_a_size_change_fails_even_without_differing_pixels(make_png):
    small = make_png(3, 2, bytes(24))  # transparent black, like the canvas padding
    tall = make_png(3, 3, bytes(36))
    outcome = compare_pngs(small, tall, Tolerance())
    assert (outcome.passed, outcome.diff_pixels) == (False, 0)
    assert failure_message(outcome, "s", Tolerance(), None) == (
        "snapshot 's': 0 pixels differ (0.0000% of 3x3; allowed 0), SSIM 1.0000\n"
        "  sizes differ: baseline 3x2, current 3x3\n"
        "  shift: 1 row inserted at y=2; residual 0 px"
    )
    assert compare_pngs(small, tall, Tolerance(shifts="absorb")).passed


@pytest.mark.parametrize(
    ("limits", "passed", "allowed"),
    [
        ({}, False, "allowed 0"),
        ({"max_diff_pixels": 4}, True, "allowed 4"),
        ({"max_diff_ratio": 0.1}, True, "allowed 10.0000%"),  # alone, the ratio is the limit
        ({"max_diff_ratio": 0.01}, False, "allowed 1.0000%"),
        ({"max_diff_pixels": 0, "max_diff_ratio": 0.1}, False, "allowed 0 and 10.0000%"),
        ({"max_diff_pixels": 4, "max_diff_ratio": 0.1}, True, "allowed 4 and 10.0000%"),
    ],
)
def test_limits_apply_as_in_the_cli(make_png, limits, passed, allowed):
    # 4 of 48 pixels differ: one changed row of a 4x12 image.
    current_rows = ROWS[:5] + [(255, 0, 255)] + ROWS[6:]
    baseline, current = stripes(make_png, 4, ROWS), stripes(make_png, 4, current_rows)
    tolerance = Tolerance(**limits)
    outcome = compare_pngs(baseline, current, tolerance)
    assert (outcome.passed, outcome.count) == (passed, 4)
    assert f"; {allowed})" in failure_message(outcome, "s", tolerance, None)


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"threshold": 1.5}, ValueError, "threshold must be in the range [0.0, 1.0], not 1.5"),
        ({"max_diff_pixels": -1}, ValueError, "max_diff_pixels must not be negative, not -1"),
        ({"max_diff_pixels": 2.5}, TypeError, "max_diff_pixels must be an int, not 2.5"),
        ({"max_diff_ratio": 2}, ValueError, "max_diff_ratio must be in the range [0.0, 1.0], not 2"),
        ({"shifts": "ignore"}, ValueError, "shifts must be 'fail' or 'absorb', not 'ignore'"),
    ],
)
def test_bad_options_are_named(options, error, message):
    with pytest.raises(error) as info:
        Tolerance(**options)
    assert str(info.value) == message
