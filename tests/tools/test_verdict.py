"""The one verdict, without a command or pytest: options, limits and what a reader is told."""

import pickle

import pytest
import vexmire

from vexmire_tools.verdict import Band, Options, Region, Verdict, Want, failure_lines, judge, summary_lines


def stripes(make_png, width, colours):
    """A PNG of one-pixel-high rows, one colour (r, g, b) per row."""
    return make_png(width, len(colours), b"".join(bytes([*c, 255]) * width for c in colours))


ROWS = [(i * 40 % 256, i * 90 % 256, i * 20 % 256) for i in range(12)]
INSERTED = ROWS[:3] + [(255, 0, 255)] * 2 + ROWS[3:]


@pytest.mark.parametrize(
    ("current_rows", "shifts", "status", "passed", "count"),
    [
        (ROWS, "fail", "unchanged", True, 0),
        (INSERTED, "fail", "shifted", False, None),  # within the limits once aligned; fails on the plain count
        (INSERTED, "absorb", "shifted", True, 0),
        (ROWS[:3] + [(255, 0, 255)] * 2 + ROWS[3:8] + [(0, 0, 0)] + ROWS[9:], "absorb", "changed", False, 4),
    ],
)
def test_shifts_are_absorbed_only_when_asked(make_png, current_rows, shifts, status, passed, count):
    baseline, current = stripes(make_png, 4, ROWS), stripes(make_png, 4, current_rows)
    verdict, _ = judge(baseline, current, Options(shifts=shifts))
    plain = vexmire.Comparison(baseline, current).diff_count()
    assert (verdict.status, verdict.passed, verdict.count) == (status, passed, plain if count is None else count)
    assert verdict.plain_count == plain


def test_rows_painted_over_in_place_are_no_shift(make_png):
    # Striped rows pair as two rows inserted where the paint is and two deleted further down, each
    # matched row standing on a copy of itself: nothing moved, so nothing is absorbed.
    rows = [(250, 250, 250), (30, 60, 90)] * 6
    painted = rows[:4] + [(255, 0, 255)] * 2 + rows[6:]
    baseline, current = stripes(make_png, 4, rows), stripes(make_png, 4, painted)
    alignment = vexmire.Comparison(baseline, current).row_alignment()
    assert alignment.inserted_rows and alignment.deleted_rows and alignment.residual_count == 0
    verdict, _ = judge(baseline, current, Options(shifts="absorb"))
    assert (verdict.status, verdict.passed, verdict.count, verdict.plain_count) == ("changed", False, 8, 8)
    assert "shift: the rows could not be aligned" in summary_lines(verdict)


def test_a_size_change_fails_even_without_differing_pixels(make_png):
    small = make_png(3, 2, bytes(24))  # transparent black, like the canvas padding
    tall = make_png(3, 3, bytes(36))
    verdict, _ = judge(small, tall, Options())
    assert (verdict.passed, verdict.plain_count, verdict.status) == (False, 0, "shifted")
    assert failure_lines(verdict, "s") == [
        "snapshot 's': 0 pixels differ (0.0000% of 3x3; allowed 0), aligned SSIM 1.0000",
        "  sizes differ: baseline 3x2, current 3x3",
        "  shift: 1 row inserted at y=2; residual 0 px",
        "  would pass with shifts absorb: residual 0 px",
    ]
    assert judge(small, tall, Options(shifts="absorb"))[0].passed


@pytest.mark.parametrize(
    ("limits", "passed", "allowed"),
    [
        ({}, False, "allowed 0"),
        ({"max_diff_pixels": 4}, True, "allowed 4"),
        ({"max_diff_ratio": 0.1}, True, "allowed 10.0000%"),  # alone, the ratio is the limit
        ({"max_diff_ratio": 0.01}, False, "allowed 1.0000%"),
        ({"max_diff_pixels": 0, "max_diff_ratio": 0.1}, False, "allowed 0 and 10.0000%"),
        ({"max_diff_pixels": 4, "max_diff_ratio": 0.1}, True, "allowed 4 and 10.0000%"),
        ({"max_diff_pixels": 4, "min_ssim": 1.0}, False, "allowed 4"),
    ],
)
def test_limits_are_one_rule(make_png, limits, passed, allowed):
    # 4 of 48 pixels differ: one changed row of a 4x12 image.
    current_rows = ROWS[:5] + [(255, 0, 255)] + ROWS[6:]
    baseline, current = stripes(make_png, 4, ROWS), stripes(make_png, 4, current_rows)
    verdict, _ = judge(baseline, current, Options(**limits))
    assert (verdict.passed, verdict.count) == (passed, 4)
    assert f"; {allowed})" in failure_lines(verdict, "s")[0]


def test_ssim_is_computed_when_it_is_shown(make_png):
    baseline = stripes(make_png, 4, ROWS)
    changed = stripes(make_png, 4, ROWS[:5] + [(255, 0, 255)] + ROWS[6:])
    assert judge(baseline, baseline, Options())[0].ssim is None  # a pass needs no explanation
    assert judge(baseline, baseline, Options(), Want(ssim="always"))[0].ssim == 1.0
    assert judge(baseline, changed, Options())[0].ssim == vexmire.Comparison(baseline, changed).ssim()
    assert summary_lines(judge(baseline, baseline, Options())[0]) == [
        "pass: 0 differing pixels (0.0000% of 4x12), limit 0"]


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"threshold": 1.5}, ValueError, "threshold must be in the range [0.0, 1.0], not 1.5"),
        ({"max_diff_pixels": -1}, ValueError, "max_diff_pixels must not be negative, not -1"),
        ({"max_diff_pixels": 2.5}, TypeError, "max_diff_pixels must be an int, not 2.5"),
        ({"max_diff_ratio": 2}, ValueError, "max_diff_ratio must be in the range [0.0, 1.0], not 2"),
        ({"min_ssim": -0.5}, ValueError, "min_ssim must be in the range [0.0, 1.0], not -0.5"),
        ({"shifts": "ignore"}, ValueError, "shifts must be 'fail' or 'absorb', not 'ignore'"),
        ({"ignore": [(0, 0, -1, 2)]}, ValueError, "ignore[0] = (0, 0, -1, 2): width must not be negative"),
    ],
)
def test_bad_options_are_named(options, error, message):
    with pytest.raises(error) as info:
        Options(**options)
    assert str(info.value) == message


def test_options_travel_as_plain_values():
    opts = Options(threshold=0.2, include_aa=True, max_diff_pixels=5, min_ssim=0.5, shifts="absorb",
                   ignore=((1, 2, 3, 4),))
    assert Options.from_dict(opts.to_dict()) == opts
    assert Options.from_dict({}) == Options()


@pytest.mark.parametrize(
    "record, other",
    [
        (Options(max_diff_pixels=3, ignore=[(0, 0, 1, 1)]), Options(max_diff_pixels=4, ignore=[(0, 0, 1, 1)])),
        (Want(ssim="always"), Want()),
        (Region(1, 2, 3, 4, 5), Region(1, 2, 3, 4, 5, "00000000000000ff")),
        (Verdict("changed", False, Options(), count=3, regions=(Region(1, 2, 3, 4, 5),)),
         Verdict("changed", False, Options(), count=4, regions=(Region(1, 2, 3, 4, 5),))),
    ],
)
def test_records_are_immutable_values(record, other):
    """Equal by their fields (never to a tuple of them), hashable, immutable, and the same after a
    pickle round trip."""
    twin = pickle.loads(pickle.dumps(record))
    assert (twin, hash(twin), repr(twin)) == (record, hash(record), repr(record))
    assert record != other
    assert record != tuple(getattr(record, name) for name in record.__slots__)
    name = record.__slots__[0]
    with pytest.raises(AttributeError) as raised:
        setattr(record, name, None)
    assert str(raised.value) == f"cannot assign to field {name!r} of an immutable {type(record).__name__}"


def test_a_record_shows_its_fields():
    assert repr(Band("inserted", 3, 2)) == "Band(kind='inserted', y=3, rows=2)"
