"""One snapshot comparison, independent of pytest: the verdict, its message and its artifacts."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Final, Literal, cast

import vexmire

from vexmire_tools import _native
from vexmire_tools.regions import RectLike, masked_comparison, pack_rects
from vexmire_tools.verdict import within_limits

__all__ = ["DEFAULT_PIXELS", "Outcome", "Shifts", "Tolerance", "compare_pngs", "failure_message", "write_artifacts"]

Shifts = Literal["fail", "absorb"]

#: Regions listed in a failure message, largest first.
MAX_REGIONS = 5
# Outline colour and thickness of the boxes drawn on the difference image.
_BOX_COLOUR = (0, 160, 255)
_BOX_LINE = 2


class _DefaultPixels(int):
    """The 0 that `max_diff_pixels` defaults to. It is 0 wherever it is used, but it lets a
    `max_diff_ratio` given on its own be the only limit, as the CLI does."""


#: `max_diff_pixels` when the caller left it out.
DEFAULT_PIXELS: Final[int] = _DefaultPixels(0)


@dataclass(frozen=True)
class Tolerance:
    """How much difference a snapshot accepts."""

    threshold: float = 0.1
    include_aa: bool = False
    max_diff_pixels: int = DEFAULT_PIXELS
    max_diff_ratio: float | None = None
    shifts: Shifts = "fail"

    def __post_init__(self) -> None:
        if not 0.0 <= self.threshold <= 1.0:
            raise ValueError(f"threshold must be in the range [0.0, 1.0], not {self.threshold!r}")
        pixels = cast(object, self.max_diff_pixels)  # as given, whatever the annotation says
        if isinstance(pixels, bool) or not isinstance(pixels, int):
            raise TypeError(f"max_diff_pixels must be an int, not {pixels!r}")
        if self.max_diff_pixels < 0:
            raise ValueError(f"max_diff_pixels must not be negative, not {self.max_diff_pixels}")
        ratio = cast(object, self.max_diff_ratio)
        if ratio is not None and not (isinstance(ratio, int | float) and 0.0 <= ratio <= 1.0):
            raise ValueError(f"max_diff_ratio must be in the range [0.0, 1.0], not {ratio!r}")
        if self.shifts not in ("fail", "absorb"):
            raise ValueError(f"shifts must be 'fail' or 'absorb', not {self.shifts!r}")

    @property
    def pixel_limit(self) -> int | None:
        """`max_diff_pixels`, or None when it was left out and a ratio was given."""
        left_out = self.max_diff_pixels is DEFAULT_PIXELS and self.max_diff_ratio is not None
        return None if left_out else int(self.max_diff_pixels)


@dataclass(frozen=True)
class Region:
    """A change region in image pixels: the box of a cluster of differing pixels (grown by
    the clusters' dilation, so that nearby changes form one region)."""

    x: int
    y: int
    width: int
    height: int
    pixels: int

    def __str__(self) -> str:
        return f"({self.x}, {self.y}, {self.width}, {self.height})"


@dataclass
class Outcome:
    """The verdict on one pair and what explains it."""

    passed: bool
    count: int  # the count the verdict used: the residual when a shift was absorbed
    diff_pixels: int  # the plain count over the whole canvas
    canvas: tuple[int, int]
    baseline_size: tuple[int, int]
    current_size: tuple[int, int]
    ssim: float
    regions: list[Region] = field(default_factory=list[Region])
    total_regions: int = 0
    absorbed: bool = False  # the count is the residual after row alignment
    shift: str | None = None  # "92 rows inserted at y=76; residual 64 px"
    size_problem: str | None = None
    comparison: vexmire.Comparison | None = None
    alignment: vexmire.RowAlignment | None = None

    @property
    def ratio(self) -> float:
        width, height = self.canvas
        return self.count / (width * height) if width * height else 0.0


def _regions(result: vexmire.ClustersResult) -> list[Region]:
    return [
        Region(c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height, c.pixel_count)
        for c in result.clusters
    ]


def _describe_shift(alignment: vexmire.RowAlignment) -> str | None:
    if not alignment.aligned or not alignment.bands:
        return None
    bands = "; ".join(
        f"{b.rows} {'row' if b.rows == 1 else 'rows'} {b.kind} at y={b.y}" for b in alignment.bands
    )
    return f"{bands}; residual {alignment.residual_count} px"


def compare_pngs(
    baseline_png: bytes,
    current_png: bytes,
    tolerance: Tolerance,
    ignore: Iterable[RectLike] = (),
) -> Outcome:
    """Compares two PNGs as ``image_snapshot`` does: the count, and with ``shifts="absorb"``
    the shift-aware residual after row alignment. A failure is explained by its SSIM, its
    change regions and, when rows were inserted or deleted, the shift."""
    c = masked_comparison(baseline_png, current_png, ignore)
    t = tolerance
    count = c.diff_count(t.threshold, t.include_aa)
    outcome = Outcome(
        passed=False,
        count=count,
        diff_pixels=count,
        canvas=(c.width, c.height),
        baseline_size=c.baseline_size,
        current_size=c.current_size,
        ssim=1.0,
        comparison=c,
    )
    if count == 0 and not c.size_mismatch:
        outcome.passed = True
        return outcome

    alignment: vexmire.RowAlignment | None = None
    if t.shifts == "absorb":
        alignment = c.row_alignment(t.threshold, t.include_aa)
        if alignment.aligned:
            outcome.absorbed = True
            outcome.count = alignment.residual_count
    if c.size_mismatch and not outcome.absorbed:
        (bw, bh), (cw, ch) = c.baseline_size, c.current_size
        outcome.size_problem = f"sizes differ: baseline {bw}x{bh}, current {cw}x{ch}"
    width, height = outcome.canvas
    within = within_limits(outcome.count, width, height, t.pixel_limit, t.max_diff_ratio)
    outcome.passed = within and outcome.size_problem is None
    if outcome.passed:
        return outcome

    # Explain the failure. A shift is worth naming in either mode.
    if alignment is None and c.baseline_size[0] == c.current_size[0]:
        alignment = c.row_alignment(t.threshold, t.include_aa)
    if alignment is not None and alignment.aligned:
        outcome.alignment = alignment
        outcome.shift = _describe_shift(alignment)
    if outcome.absorbed and outcome.alignment is not None:
        outcome.ssim = c.aligned_ssim(outcome.alignment)
        if outcome.count:
            clusters = c.aligned_clusters(outcome.alignment, t.threshold, t.include_aa)
        else:
            clusters = None
    else:
        outcome.ssim = c.ssim()
        clusters = c.clusters(t.threshold, t.include_aa) if outcome.count else None
    if clusters is not None:
        outcome.regions = _regions(clusters)
        outcome.total_regions = clusters.total_clusters
    return outcome


def _outline(regions: Sequence[Region]) -> bytes:
    rects: list[tuple[int, int, int, int]] = []
    line = _BOX_LINE
    for r in regions:
        x, y, w, h = r.x - line, r.y - line, r.width + 2 * line, r.height + 2 * line
        rects += [(x, y, w, line), (x, y + h - line, w, line), (x, y, line, h), (x + w - line, y, line, h)]
    return pack_rects(rects)


def write_artifacts(
    outcome: Outcome, baseline_png: bytes, current_png: bytes, folder: Path, threshold: float
) -> list[Path]:
    """Writes baseline.png, current.png, diff.png, aligned_diff.png (when a shift was found)
    and diff_boxes.png (the regions outlined on the difference image) into ``folder``."""
    folder.mkdir(parents=True, exist_ok=True)
    files = {"baseline.png": baseline_png, "current.png": current_png}
    c = outcome.comparison
    if c is not None and c.width and c.height:
        diff = c.diff_image(threshold)
        files["diff.png"] = diff
        boxed = diff
        if outcome.alignment is not None and outcome.shift is not None:
            aligned = files["aligned_diff.png"] = c.aligned_diff_image(outcome.alignment, threshold)
            if outcome.absorbed:  # the regions are then in the aligned difference image
                boxed = aligned
        if outcome.regions:
            files["diff_boxes.png"] = _native.paint_png(
                boxed, _outline(outcome.regions[:MAX_REGIONS]), _BOX_COLOUR
            )
    written: list[Path] = []
    for name, data in files.items():
        path = folder / name
        path.write_bytes(data)
        written.append(path)
    return written


def failure_message(outcome: Outcome, name: str, tolerance: Tolerance, folder: Path | None) -> str:
    """The text a failing snapshot reports."""
    width, height = outcome.canvas
    limits = [] if tolerance.pixel_limit is None else [str(tolerance.pixel_limit)]
    if tolerance.max_diff_ratio is not None:
        limits.append(f"{tolerance.max_diff_ratio:.4%}")
    limit = "allowed " + " and ".join(limits)
    what, plain = "pixels differ", ""
    if outcome.absorbed and outcome.shift:
        what = "pixels differ after absorbing the shift"
        plain = f"; {outcome.diff_pixels} without absorbing it"
    lines = [
        f"snapshot {name!r}: {outcome.count} {what} ({outcome.ratio:.4%} of {width}x{height}; "
        f"{limit}{plain}), SSIM {_ssim_text(outcome.ssim)}"
    ]
    if outcome.size_problem:
        lines.append(f"  {outcome.size_problem}")
    if outcome.shift:
        lines.append(f"  shift: {outcome.shift}")
    if outcome.regions:
        shown = outcome.regions[:MAX_REGIONS]
        more = outcome.total_regions - len(shown)
        head = "  regions (x, y, width, height)"
        lines.append(head + (f", {len(shown)} of {outcome.total_regions}:" if more > 0 else ":"))
        lines += [f"    {r}" for r in shown]
    if folder is not None:
        lines.append(f"  artifacts: {folder}")
    return "\n".join(lines)


def _ssim_text(value: float) -> str:
    return "nan" if math.isnan(value) else f"{value:.4f}"
