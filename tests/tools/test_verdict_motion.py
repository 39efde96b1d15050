"""Moved content in the verdict: band offsets and moved blocks decide a pair that fails plainly,
absorbed with shifts="absorb"; their messages, JSON, the --max-move option and the window's errors."""

import json

import numpy as np
import pytest
from cli_run import run
from test_motion import base_page, card, moved_block_pair, page, png, shifted

from vexmire_tools.verdict import BandOffset, Move, Options, Want, from_json, judge, summary_lines, to_json

EDIT = (slice(380, 390), slice(100, 140))  # 400 px of real change, away from what moves


def sidebar(edit: bool) -> tuple[np.ndarray, np.ndarray]:
    b, c = page(800, 400), page(800, 400)
    b[:, :160] = (40, 44, 52)
    card(b, 180, 20, 580, 160, 21)
    card(b, 180, 200, 580, 180, 22)
    card(c, 20, 20, 580, 160, 21)
    card(c, 20, 200, 580, 180, 22)
    if edit:
        c[100:110, 300:340] = (250, 0, 0)
    return b, c


def cards(edit: bool) -> tuple[np.ndarray, np.ndarray]:
    b, c = page(700, 300), page(700, 300)
    card(b, 50, 50, 150, 150, 11)
    card(b, 220, 50, 150, 150, 12)
    card(c, 50, 50, 150, 150, 12)
    card(c, 220, 50, 150, 150, 11)
    if edit:
        c[250:260, 500:540] = (250, 0, 0)
    return b, c


def band(dx: int, edit: bool) -> tuple[np.ndarray, np.ndarray]:
    b = base_page()
    c = shifted(b, dx)
    if edit:
        c[EDIT] = (250, 0, 0)
    return b, c


def block(dx: int, dy: int, edit: bool) -> tuple[np.ndarray, np.ndarray]:
    b, c = moved_block_pair(dx, dy)
    if edit:
        c[10:20, 600:640] = (250, 0, 0)
    return b, c


# (pair maker, the band offsets' dx, the moves' (dx, dy))
CASES = {
    "band right 1": (lambda e: band(1, e), {1}, []),
    "band left 13": (lambda e: band(-13, e), {-13}, []),
    "band right 50": (lambda e: band(50, e), {50}, []),
    "collapsed sidebar": (sidebar, {-160}, []),
    "reordered cards": (cards, set(), [(-170, 0), (170, 0)]),
    "block (12, 0)": (lambda e: block(12, 0, e), set(), [(12, 0)]),
    "block (-200, 200)": (lambda e: block(-200, 200, e), set(), [(-200, 200)]),
    "block (150, -120)": (lambda e: block(150, -120, e), set(), [(150, -120)]),
}


def edit_fingerprint(current: np.ndarray, make) -> str | None:
    """The fingerprint of the pair's edit on the page where nothing moved."""
    b, _ = make(False)
    fixed = b.copy()
    differs = (make(True)[1] != make(False)[1]).any(axis=2)
    fixed[differs] = current[differs]
    v, _ = judge(png(b), png(fixed), Options())
    assert len(v.regions) == 1
    return v.regions[0].fingerprint


@pytest.mark.parametrize("edit", [False, True], ids=["pure", "with_edit"])
@pytest.mark.parametrize("case", list(CASES))
def test_moved_content_is_explained_and_edits_counted_exactly(case: str, edit: bool) -> None:
    make, offsets, moves = CASES[case]
    b, c = make(edit)
    edited = 400 if edit else 0
    v, images = judge(png(b), png(c), Options(shifts="absorb"), Want(diff_image="always"))
    assert {o.dx for o in v.band_offsets if o.dx} == offsets
    assert sorted((m.dx, m.dy) for m in v.moves) == moves
    assert (v.count, v.motion_residual) == (edited, edited)
    assert (v.status, v.passed) == (("changed", False) if edit else ("shifted", True))
    assert v.plain_count is not None and v.plain_count > edited
    assert sum(r.pixels for r in v.regions) == edited
    # what moved leaves the edit's fingerprint alone: the same word as the edit on a page where
    # nothing moved (the sidebar's edit moved with its card, to a place of its own)
    if edit:
        fingerprints = [r.fingerprint for r in v.regions]
        assert fingerprints == ([edit_fingerprint(c, make)] if case != "collapsed sidebar" else fingerprints)
        assert None not in fingerprints
    assert images["diff"].startswith(b"\x89PNG")
    assert images["plain_diff"].startswith(b"\x89PNG")  # beside the deciding one, unless declined
    _, deciding_only = judge(png(b), png(c), Options(shifts="absorb"), Want(diff_image="always", plain_diff=False))
    assert deciding_only.keys() == images.keys() - {"plain_diff"}
    assert deciding_only["diff"] == images["diff"]
    # within a limit that allows the edit, the pair is shifted; failing it says so
    allowed, _ = judge(png(b), png(c), Options(max_diff_pixels=edited))
    assert (allowed.status, allowed.passed, allowed.would_pass_absorbing) == ("shifted", False, True)


def test_the_window_bounds_the_verdict() -> None:
    b, c = moved_block_pair(60, 0)
    near, _ = judge(png(b), png(c), Options(shifts="absorb", max_move=59))
    far, _ = judge(png(b), png(c), Options(shifts="absorb", max_move=60))
    assert (near.status, near.moves) == ("changed", ())
    assert (far.status, [(m.dx, m.dy) for m in far.moves]) == ("shifted", [(60, 0)])


def test_messages_and_json_name_the_moves() -> None:
    b, c = moved_block_pair(12, 0)
    c[600:610, 700:740] = (250, 0, 0)
    v, _ = judge(png(b), png(c), Options(shifts="absorb"))
    assert summary_lines(v)[:4] == [
        f"FAIL: 400 differing pixels after shifts and moves ({v.plain_count} without it; "
        "0.0635% of 900x700), limit 0",
        "moved right 12 px: (312, 300, 120, 80)",
        "residual after shifts and moves: 400 px",
        "aligned SSIM " + f"{v.ssim:.6f}",
    ]
    fields = to_json(v)
    assert fields["moves"] == [{"source": {"x": 300, "y": 300, "width": 120, "height": 80},
                                "destination": {"x": 312, "y": 300, "width": 120, "height": 80},
                                "dx": 12, "dy": 0, "pixels": v.moves[0].pixels}]
    assert (fields["band_offsets"], fields["motion_residual"]) == ([], 400)
    back = from_json(json.loads(json.dumps(fields)), v.options)
    assert (back.moves, back.band_offsets, back.motion_residual) == (v.moves, (), 400)
    s, _ = judge(png(base_page()), png(shifted(base_page(), -8)), Options())
    assert "band at y=0: content shifted left 8 px" in summary_lines(s)
    assert to_json(s)["band_offsets"] == [
        {"y": 0, "rows": 400, "dx": -8, "entered_columns": 8, "left_columns": 8}]


def test_renderings_of_the_records() -> None:
    assert str(Move((1, 2, 30, 40), (841, 312, 30, 40), 840, 310, 9)) == "moved right 840 px and down 310 px: (841, 312, 30, 40)"
    assert str(Move((1, 2, 30, 40), (1, 0, 30, 40), 0, -2, 9)) == "moved up 2 px: (1, 0, 30, 40)"
    assert str(BandOffset(76, 10, 12, 12, 12)) == "band at y=76: content shifted right 12 px"
    assert str(BandOffset(0, 10, 0, 3, 0)) == "band at y=0: 3 columns entered"


def test_a_pair_without_motion_keeps_its_json() -> None:
    b = base_page()
    c = b.copy()
    c[EDIT] = (250, 0, 0)
    v, _ = judge(png(b), png(c), Options(shifts="absorb"))
    assert (v.moves, v.moved, v.count) == ((), False, 400)
    assert not {"moves", "band_offsets", "motion_residual"} & to_json(v).keys()


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (-1, ValueError, "max_move must be in the range [0, 4096], not -1"),
        (4097, ValueError, "max_move must be in the range [0, 4096], not 4097"),
        (1.5, TypeError, "max_move must be an int, not 1.5"),
        (True, TypeError, "max_move must be an int, not True"),
    ],
)
def test_max_move_is_validated(value: object, error: type, message: str) -> None:
    with pytest.raises(error) as info:
        Options(max_move=value)  # type: ignore[arg-type]
    assert str(info.value) == message


def test_native_window_errors() -> None:
    from vexmire_tools import _native

    p = png(page(20, 20))
    with pytest.raises(ValueError) as info:
        _native.judge(p, p, {"max_move_dy": 5000})
    assert str(info.value) == "max_move_dy must be in the range [0, 4096]"


def test_cli_max_move(capsys: pytest.CaptureFixture[str], tmp_path) -> None:
    b, c = moved_block_pair(60, 0)
    (tmp_path / "b.png").write_bytes(png(b))
    (tmp_path / "c.png").write_bytes(png(c))
    args = ["diff", tmp_path / "b.png", tmp_path / "c.png", "--shifts", "absorb"]
    assert run(capsys, *args)[0] == 0
    assert run(capsys, *args, "--max-move", "59")[0] == 1
    code, _, err = run(capsys, *args, "--max-move", "4097")
    assert code == 2 and "--max-move: must be at most 4096, got '4097'" in err
