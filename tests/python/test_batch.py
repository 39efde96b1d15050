"""The module functions: thumbnail and the parallel batch calls."""

import gc
import sys

import pytest

import vexmire
from conftest import grey_pattern, png_bytes, solid

A = png_bytes(30, 20)
B = png_bytes(30, 20, solid(30, 20, (200, 10, 10, 255)))
C = png_bytes(10, 10)
D = png_bytes(10, 12)
PAIRS = [(A, A), (A, B), (C, D)]

DOCS = {
    "thumbnail": ("(png_bytes, width=200, height=None)",
                  "Create a lossless WebP thumbnail from a PNG image.\n\n"
                  "Scales down to `width`, preserving aspect ratio. If `height` is set,\n"
                  "crops from the top after resizing \u2014 useful for fixed-size grid cells.\n"
                  "Images already within bounds are re-encoded without resizing."),
    "diff_batch": ("(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
                   "aa_color=..., diff_color_alt=None)", "Diff multiple image pairs in parallel."),
    "diff_count_batch": ("(pairs, threshold=0.1, include_aa=False)",
                         "Count mismatched pixels for multiple image pairs in parallel."),
    "ssim_batch": ("(pairs)", "Compute SSIM for multiple image pairs in parallel."),
    "compare_batch": ("(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
                      "aa_color=..., diff_color_alt=None, return_diff=False, "
                      "thumbnail_width=None, thumbnail_height=None)",
                      "Compare multiple image pairs in parallel (diff count + SSIM per pair).\n\n"
                      "Batch version of `compare()`. Set `thumbnail_width` to generate a\n"
                      "thumbnail per pair."),
}


@pytest.mark.parametrize("name", DOCS)
def test_docstrings(name):
    func = getattr(vexmire, name)
    assert func.__text_signature__ == DOCS[name][0]
    assert func.__doc__ == DOCS[name][1]
    assert func.__module__ == "vexmire"
    assert vexmire.Comparison.batch.__text_signature__ == "(pairs)"
    assert vexmire.Comparison.batch.__doc__ == "Decode multiple PNG pairs in parallel."


@pytest.mark.parametrize("func", [vexmire.diff_batch, vexmire.diff_count_batch,
                                  vexmire.ssim_batch, vexmire.compare_batch,
                                  vexmire.Comparison.batch])
def test_empty_batches(func):
    assert func([]) == []
    assert func(()) == []


def test_shapes_order_and_agreement_with_comparison():
    comparisons = [vexmire.Comparison(b, c) for b, c in PAIRS]
    diffs = vexmire.diff_batch(PAIRS)
    counts = vexmire.diff_count_batch(PAIRS)
    scores = vexmire.ssim_batch(PAIRS)
    compared = vexmire.compare_batch(PAIRS)
    built = vexmire.Comparison.batch(PAIRS)
    for i, c in enumerate(comparisons):
        png, count, width, height = diffs[i]
        assert png == c.diff_image()
        assert (count, width, height) == (c.diff_count(), c.width, c.height)
        assert counts[i] == (c.diff_count(), c.width, c.height)
        assert scores[i] == c.ssim()
        assert compared[i] == (c.diff_count(), c.ssim(), c.width, c.height, None, None)
        assert repr(built[i]) == repr(c)
        assert built[i].current_size == c.current_size
    assert counts[2][1:] == (10, 12)


def test_compare_batch_options():
    plain = vexmire.compare_batch(PAIRS)
    with_diff = vexmire.compare_batch(PAIRS, return_diff=True, thumbnail_width=5)
    only_height = vexmire.compare_batch(PAIRS, thumbnail_height=100)
    assert [r[4:] for r in only_height] == [(None, None)] * 3
    for p, d, (b, c) in zip(plain, with_diff, PAIRS):
        assert p[:4] == d[:4]
        assert d[4] == vexmire.Comparison(b, c).diff_image()
        assert d[5] == vexmire.Comparison(b, c).current_thumbnail(width=5)
    # The thumbnail is made from the current image at its own size.
    assert with_diff[2][5] == vexmire.thumbnail(D, width=5)


OPTIONS = dict(threshold=0.3, alpha=0.5, include_aa=True, diff_color=(0, 0, 255),
               aa_color=(0, 255, 0), diff_color_alt=(10, 20, 30))
COUNT_OPTIONS = dict(threshold=0.3, include_aa=True)


def test_options_reach_every_pair():
    lighter = png_bytes(30, 20, bytes(min(v + 40, 255) for v in grey_pattern(30, 20)))
    pairs = [(A, B), (B, A), (A, lighter)]
    diffs = vexmire.diff_batch(pairs, **OPTIONS)
    compared = vexmire.compare_batch(pairs, **OPTIONS, return_diff=True)
    counts = vexmire.diff_count_batch(pairs, **COUNT_OPTIONS)
    for i, (b, c) in enumerate(pairs):
        c = vexmire.Comparison(b, c)
        png, count = c.diff_image(**OPTIONS), c.diff_count(**COUNT_OPTIONS)
        assert diffs[i][:2] == (png, count)
        assert (compared[i][4], compared[i][0]) == (png, count)
        assert counts[i][0] == count
    # The options change the answers, so a dropped or shifted one shows.
    assert [d[0] for d in diffs] != [d[0] for d in vexmire.diff_batch(pairs)]
    assert [n[0] for n in counts] != [n[0] for n in vexmire.diff_count_batch(pairs)]


def test_exact_match_count_may_exceed_the_rendered_count():
    near = png_bytes(4, 4, solid(4, 4, (100, 100, 100, 255)))
    near2 = png_bytes(4, 4, solid(4, 4, (100, 100, 101, 255)))
    counted = vexmire.compare_batch([(near, near2)], threshold=0.0)[0][0]
    rendered = vexmire.compare_batch([(near, near2)], threshold=0.0, return_diff=True)[0][0]
    assert counted == 16
    assert rendered <= counted


def test_a_broken_pair_fails_the_whole_call():
    pairs = [(A, A), (A, b"not a png"), (A, B)]
    for func in (vexmire.diff_batch, vexmire.diff_count_batch, vexmire.ssim_batch,
                 vexmire.compare_batch, vexmire.Comparison.batch):
        with pytest.raises(ValueError) as info:
            func(pairs)
        assert str(info.value).startswith("failed to decode PNG: ")


def test_both_broken_reports_the_baseline():
    with pytest.raises(ValueError) as both:
        vexmire.diff_count_batch([(b"", b"\x89PNG")])
    with pytest.raises(ValueError) as baseline:
        vexmire.Comparison(b"", b"\x89PNG")
    assert str(both.value) == str(baseline.value)


def test_thumbnail_function():
    assert vexmire.thumbnail(A) == vexmire.Comparison(A, A).current_thumbnail()
    with pytest.raises(ValueError) as info:
        vexmire.thumbnail(A, width=0)
    assert str(info.value) == "thumbnail max_width must be > 0"
    with pytest.raises(ValueError) as info:
        vexmire.thumbnail(b"GIF89a")
    assert str(info.value).startswith("failed to decode PNG: ")


def test_many_pairs_and_flat_reference_counts():
    pairs = [(A, B), (B, A), (C, D)] * 40
    gc.collect()
    before = [sys.getrefcount(x) for x in (A, B, C, D)]
    for _ in range(3):
        results = vexmire.compare_batch(pairs, return_diff=True)
        assert len(results) == 120
        assert results[0] == results[3] and results[2] == results[119]
    assert [sys.getrefcount(x) for x in (A, B, C, D)] == before
