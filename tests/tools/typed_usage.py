"""Typed use of the vexmire module, checked by mypy --strict and pyright --strict.

The last line is wrong on purpose (a misspelt keyword): the type checkers must reject it,
so it carries an ignore comment that test_stubs removes to see the error.
"""

from __future__ import annotations

from typing import Literal

import vexmire


def summary(baseline: bytes, current: bytes) -> tuple[int, float, list[tuple[int, int, int, int]]]:
    c = vexmire.Comparison(baseline, current)
    count: int = c.diff_count(threshold=0.2, include_aa=True)
    capped: int = c.diff_count_capped(10)
    score: float = c.ssim()
    png: bytes = c.diff_image(alpha=0.5, diff_color=(0, 0, 255), diff_color_alt=None)
    thumb: bytes = c.current_thumbnail(width=100, min_height=None) + c.baseline_thumbnail()
    width, height = c.baseline_size
    mismatch: bool = c.size_mismatch or c.current_size != (width, height)
    result: vexmire.ClustersResult = c.clusters(min_pixels=4, max_clusters=None)
    boxes = [(k.bbox.x, k.bbox.y, k.bbox.width, k.bbox.height) for k in result.clusters]
    centroid: tuple[float, float] = result.clusters[0].centroid if len(result) else (0.0, 0.0)
    alignment = c.row_alignment(max_edit_ratio=0.5)
    if alignment.aligned:
        kinds: list[Literal["inserted", "deleted"]] = [b.kind for b in alignment.bands]
        segment_kinds = [s.kind for s in alignment.segments]
        c.aligned_clusters(alignment, dilation=2)
        c.aligned_diff_image(alignment)
        score = c.aligned_ssim(alignment)
        del kinds, segment_kinds
    del capped, png, thumb, mismatch, centroid
    return count + result.total_clusters * int(result.truncated), score, boxes


def batches(pairs: list[tuple[bytes, bytes]]) -> float:
    raw = vexmire.Comparison.from_rgba(bytes(4), 1, 1, bytes(4), 1, 1)
    made: list[vexmire.Comparison] = vexmire.Comparison.batch(pairs) + [raw]
    diffs = vexmire.diff_batch(pairs, threshold=0.05)
    counts = vexmire.diff_count_batch([(bytearray(a), list(b)) for a, b in pairs])
    scores: list[float] = vexmire.ssim_batch(pairs)
    for count, ssim, width, height, diff, thumb in vexmire.compare_batch(
        pairs, return_diff=True, thumbnail_width=64
    ):
        if diff is not None and thumb is not None:
            scores.append(ssim + count + width + height + len(diff) + len(thumb))
    small: bytes = vexmire.thumbnail(pairs[0][0], width=32)
    return sum(scores) + len(made) + len(diffs) + len(counts) + len(small) + len(vexmire.__version__)


def misspelt(c: vexmire.Comparison) -> int:
    return c.diff_count(treshold=0.2)  # type: ignore[call-arg]
