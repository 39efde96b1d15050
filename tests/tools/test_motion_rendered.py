"""Moved content on pages Chromium renders (bench/motion/suite.py): shifted bands, a collapsed
sidebar, swapped cards and moved blocks give no residual and their exact offsets; an edit beside
them is counted exactly as its own pixels, and the verdict absorbing shifts fails it."""

import os
import sys
from pathlib import Path

import pytest

import vexmire
from vexmire_tools import _native
from vexmire_tools.verdict import Options, judge

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "motion"))
from suite import ARGS, CASES, CHROMIUM, Case, Renderer  # noqa: E402

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def renderer():
    sync_api = pytest.importorskip("playwright.sync_api")
    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=ARGS)
        r = Renderer(browser)
        yield r
        r.close()
        browser.close()


@pytest.mark.parametrize("edit", [False, True], ids=["pure", "with_edit"])
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_rendered_moves(renderer: Renderer, case: Case, edit: bool) -> None:
    b, c = renderer.pair(case, edit)
    assert b != c
    # The edit's own pixels: the unmoved page with the edit against the baseline.
    edited = vexmire.Comparison(b, renderer.edit_only(case)).diff_count() if edit else 0
    assert edited > 0 or not edit
    r = _native.motion_check(b, c, 0.1, False, 200, 200, False)
    assert r["residual_count"] == edited
    assert {o["dx"] for o in r["band_offsets"] if o["dx"]} == case.band_dx
    # A block whose parts lie apart may come as several records of its translation.
    assert sorted({(m["dx"], m["dy"]) for m in r["moves"]}) == case.moves
    assert all(m["exact"] for m in r["moves"])
    v, _ = judge(b, c, Options(shifts="absorb"))
    assert (v.status, v.passed, v.count) == (("changed", False, edited) if edit
                                             else ("shifted", True, 0))
