"""One pair's verdict under the command line's limits, and a chunk of pairs compared at once.

`compare_chunk` is the unit of work of `vexmire report`: it takes names and PNG bytes and
returns plain dicts and bytes, so the same function runs in a local thread or on a Dask
worker and gives the same answers.
"""

from __future__ import annotations

import math
import os
import struct
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Literal, TypeAlias, cast

import vexmire
from vexmire_tools import regions

Rect: TypeAlias = tuple[int, int, int, int]
Shifts: TypeAlias = Literal["fail", "absorb"]
Json: TypeAlias = dict[str, object]
_SHIFTS: dict[object, Shifts] = {"fail": "fail", "absorb": "absorb"}
# (relative name, baseline PNG bytes or None when added, current PNG bytes or None when removed)
Item: TypeAlias = tuple[str, bytes | None, bytes | None]
# (the pair's JSON fields with its name and status, its images: diff and thumbnails)
Outcome: TypeAlias = tuple[Json, dict[str, bytes]]

# One pair's answer from `compare_batch`: count, SSIM, width, height, diff, thumbnail.
BatchRow: TypeAlias = tuple[int, float, int, int, bytes | None, bytes | None]

# Thumbnails are scaled to this width and cut from the top at this height.
THUMB_WIDTH = 240
THUMB_HEIGHT = 320
# The largest change regions listed per pair; the rest are left out of the JSON.
MAX_CLUSTERS = 100

STATUSES = ("changed", "added", "removed", "error", "shifted", "unchanged")


@dataclass(frozen=True)
class Options:
    """The comparison options shared by `vexmire diff` and `vexmire report`."""

    threshold: float = 0.1
    include_aa: bool = False
    shifts: Shifts = "fail"
    ignore: tuple[Rect, ...] = field(default_factory=tuple)
    # With neither limit given nothing may differ; with only one, only that one applies.
    max_diff_pixels: int | None = None
    max_diff_ratio: float | None = None

    def to_dict(self) -> Json:
        """Plain values only, so the options travel to other processes as they are."""
        return {
            "threshold": self.threshold,
            "include_aa": self.include_aa,
            "shifts": self.shifts,
            "ignore": [list(r) for r in self.ignore],
            "max_diff_pixels": self.max_diff_pixels,
            "max_diff_ratio": self.max_diff_ratio,
        }

    @staticmethod
    def from_dict(d: Mapping[str, object]) -> Options:
        ratio, pixels = d["max_diff_ratio"], d["max_diff_pixels"]
        shifts = _SHIFTS.get(d["shifts"])
        if shifts is None:
            raise ValueError(f"shifts must be 'fail' or 'absorb', not {d['shifts']!r}")
        rects = cast(Sequence[Sequence[int]], d["ignore"])
        return Options(
            threshold=float(cast(float, d["threshold"])),
            include_aa=bool(d["include_aa"]),
            shifts=shifts,
            ignore=tuple((r[0], r[1], r[2], r[3]) for r in rects),
            max_diff_pixels=None if pixels is None else int(cast(int, pixels)),
            max_diff_ratio=None if ratio is None else float(cast(float, ratio)),
        )

    def within(self, count: int, width: int, height: int) -> bool:
        """True when `count` differing pixels are within the limits for this canvas."""
        return within_limits(count, width, height, self.max_diff_pixels, self.max_diff_ratio)


def within_limits(count: int, width: int, height: int, pixels: int | None, ratio: float | None) -> bool:
    """The one tolerance rule of the CLI, the report and the pytest plugin: with neither limit
    given nothing may differ; with one, that one applies; with both, both must hold."""
    if pixels is None and ratio is None:
        pixels = 0
    if pixels is not None and count > pixels:
        return False
    return ratio is None or count <= ratio * width * height


def open_comparison(baseline: bytes, current: bytes, ignore: Sequence[Rect]) -> vexmire.Comparison:
    """A `Comparison` of two PNGs, with the `ignore` rectangles painted out of both images.

    The painting belongs to `vexmire_tools.regions`; this is the one place that calls it.
    """
    if not ignore:
        return vexmire.Comparison(baseline, current)
    return regions.masked_comparison(baseline, current, ignore)


def png_size(data: bytes) -> tuple[int, int] | None:
    """Width and height from a PNG's header, or None when it has no PNG header."""
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", data[16:24])
    return int(width), int(height)


def decode_problem(baseline: bytes, current: bytes, error: ValueError) -> tuple[str, str]:
    """Which side of a failed pair is at fault ("baseline", "current" or "pair") and the message."""
    for side, data in (("baseline", baseline), ("current", current)):
        try:
            vexmire.thumbnail(data, width=1)
        except ValueError as exc:
            return side, str(exc)
    return "pair", str(error)


def finite(value: float) -> float | None:
    """The value, or None where it is not a finite number (JSON has no NaN)."""
    return value if math.isfinite(value) else None


def _clusters_json(result: vexmire.ClustersResult) -> list[Json]:
    return [
        {
            "x": c.bbox.x,
            "y": c.bbox.y,
            "width": c.bbox.width,
            "height": c.bbox.height,
            "pixel_count": c.pixel_count,
        }
        for c in result.clusters
    ]


def _alignment_json(a: vexmire.RowAlignment) -> Json:
    return {
        "aligned": a.aligned,
        "inserted_rows": a.inserted_rows,
        "deleted_rows": a.deleted_rows,
        "residual_count": a.residual_count,
        "bands": [{"kind": b.kind, "y": b.y, "rows": b.rows} for b in a.bands],
    }


@dataclass(frozen=True)
class Known:
    """Answers a batch call already gave for a pair, so they are not computed twice."""

    diff_count: int
    ssim: float
    current_thumbnail: bytes | None


def evaluate(
    comp: vexmire.Comparison,
    opts: Options,
    *,
    images: bool = True,
    known: Known | None = None,
) -> tuple[Json, str, dict[str, bytes]]:
    """The JSON fields, the status and (with `images`) the diff and thumbnails of one pair.

    The status is "unchanged" when the pair is within the limits as it is, "shifted" when it is
    only within them after row alignment (`shifts="absorb"`), and "changed" otherwise. A size
    mismatch is never within the limits unless the alignment absorbs it.
    """
    t, aa = opts.threshold, opts.include_aa
    width, height = comp.width, comp.height
    count = known.diff_count if known else comp.diff_count(t, aa)
    ssim = finite(known.ssim if known else comp.ssim())
    mismatch = comp.size_mismatch
    plain_ok = not mismatch and opts.within(count, width, height)

    alignment = comp.row_alignment(t, aa) if opts.shifts == "absorb" else None
    if alignment is not None and alignment.aligned:
        clusters = comp.aligned_clusters(alignment, t, aa, max_clusters=MAX_CLUSTERS)
        shift_ok = opts.within(alignment.residual_count, width, height)
    else:
        clusters = comp.clusters(t, aa, max_clusters=MAX_CLUSTERS)
        shift_ok = False
    status = "unchanged" if plain_ok else "shifted" if shift_ok else "changed"

    fields: Json = {
        "passed": status != "changed",
        "diff_count": count,
        "ssim": ssim,
        "width": width,
        "height": height,
        "size_mismatch": mismatch,
        "clusters": _clusters_json(clusters),
    }
    if alignment is not None:
        fields["alignment"] = _alignment_json(alignment)

    out: dict[str, bytes] = {}
    if images:
        if alignment is not None and alignment.aligned:
            out["diff"] = comp.aligned_diff_image(alignment, t, include_aa=aa)
        else:
            out["diff"] = comp.diff_image(t, include_aa=aa)
    return fields, status, out


def _thumbs(baseline: bytes, current: bytes, out: dict[str, bytes], known: Known | None) -> None:
    """Thumbnails of the files as they are: own sizes, no canvas padding, nothing painted."""
    out["baseline_thumb"] = vexmire.thumbnail(baseline, THUMB_WIDTH, THUMB_HEIGHT)
    if known is not None and known.current_thumbnail is not None:
        out["current_thumb"] = known.current_thumbnail
    else:
        out["current_thumb"] = vexmire.thumbnail(current, THUMB_WIDTH, THUMB_HEIGHT)
    if "diff" in out:
        out["diff_thumb"] = vexmire.thumbnail(out["diff"], THUMB_WIDTH, THUMB_HEIGHT)


def empty_fields() -> Json:
    """The JSON fields of a pair that was not compared (added, removed or broken)."""
    return {
        "passed": False,
        "diff_count": None,
        "ssim": None,
        "width": None,
        "height": None,
        "size_mismatch": None,
        "clusters": [],
    }


def _one_sided(name: str, data: bytes, status: str) -> Outcome:
    key = "current_thumb" if status == "added" else "baseline_thumb"
    head: Json = {"name": name, "status": status}
    try:
        thumb = vexmire.thumbnail(data, THUMB_WIDTH, THUMB_HEIGHT)
    except ValueError as exc:
        side = "current" if status == "added" else "baseline"
        return {**head, "status": "error", **empty_fields(), "error": f"{side}: {exc}"}, {}
    return {**head, **empty_fields()}, {key: thumb}


def _fast_unchanged(
    name: str, baseline: bytes, current: bytes, row: BatchRow, opts: Options
) -> Outcome | None:
    """The answer from the batch row alone, for a pair with no differing pixel at all."""
    count, ssim, width, height, _, thumb = row
    if count != 0 or opts.shifts == "absorb" or thumb is None:
        return None
    if png_size(baseline) != png_size(current):
        return None
    fields: Json = {
        "name": name,
        "status": "unchanged",
        "passed": True,
        "diff_count": 0,
        "ssim": finite(ssim),
        "width": width,
        "height": height,
        "size_mismatch": False,
        "clusters": [],
    }
    return fields, {"current_thumb": thumb}


def _pair(item: Item, row: BatchRow | None, opts: Options) -> Outcome:
    name, baseline, current = item
    if baseline is None:
        assert current is not None
        return _one_sided(name, current, "added")
    if current is None:
        return _one_sided(name, baseline, "removed")
    if row is not None:
        fast = _fast_unchanged(name, baseline, current, row, opts)
        if fast is not None:
            return fast
    known = Known(row[0], row[1], row[5]) if row is not None else None
    try:
        comp = open_comparison(baseline, current, opts.ignore)
        fields, status, images = evaluate(comp, opts, images=True, known=known)
        if status == "unchanged" and fields["diff_count"] == 0 and not fields["size_mismatch"]:
            del images["diff"]
        _thumbs(baseline, current, images, known)
    except ValueError as exc:
        side, message = decode_problem(baseline, current, exc)
        text = message if side == "pair" else f"{side}: {message}"
        return {"name": name, "status": "error", **empty_fields(), "error": text}, {}
    return {"name": name, "status": status, **fields}, images


def _batch(pairs: list[tuple[bytes, bytes]], opts: Options) -> list[BatchRow]:
    return vexmire.compare_batch(
        pairs,
        opts.threshold,
        include_aa=opts.include_aa,
        thumbnail_width=THUMB_WIDTH,
        thumbnail_height=THUMB_HEIGHT,
    )


def compare_chunk(items: Sequence[Item], options: Mapping[str, object], jobs: int) -> list[Outcome]:
    """Compare a chunk of pairs: one batch call for the plain answers, then the details.

    `options` is `Options.to_dict()`; `jobs` 0 means one thread per CPU. Pairs present on one side only get a thumbnail. Pairs
    with no differing pixel are answered by `compare_batch` alone; the others (and all of them
    with ignore regions or `shifts="absorb"`) are opened as a `Comparison` on `jobs` threads,
    each method of which runs without the interpreter lock. A pair that cannot be decoded
    becomes an "error" outcome naming the side at fault; the others are unaffected.
    """
    opts = Options.from_dict(options)
    both = [i for i, (_, b, c) in enumerate(items) if b is not None and c is not None]
    rows: dict[int, BatchRow] = {}
    if both and not opts.ignore:
        pairs = [(cast(bytes, items[i][1]), cast(bytes, items[i][2])) for i in both]
        try:
            rows = dict(zip(both, _batch(pairs, opts), strict=True))
        except ValueError:
            # One broken pair ends the whole batch call: try each pair on its own, so the
            # others get the same answers as in a chunk without the broken one.
            for i, pair in zip(both, pairs, strict=True):
                try:
                    rows[i] = _batch([pair], opts)[0]
                except ValueError:
                    pass
    def one(i: int) -> Outcome:
        return _pair(items[i], rows.get(i), opts)

    with ThreadPoolExecutor(jobs or os.cpu_count() or 1) as pool:
        return list(pool.map(one, range(len(items))))
