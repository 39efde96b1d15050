"""One verdict on a pair of screenshots, for the command, the report, the plugin and Dask.

`Options` says how much difference is allowed; `judge` and `judge_many` decode each pair once
in the native helper and return one `Verdict` per pair (plus the images asked for). Everything
a user reads is rendered from that record: the plugin's failure message (`failure_lines`), the
command's summary (`summary_lines`), the JSON of `--json` and of the report (`to_json`), and the
JUnit case (`junit_outcome`).
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from vexmire_tools import _native
from vexmire_tools.const import (
    DEFAULT_INCLUDE_AA,
    DEFAULT_MAX_MOVE,
    MAX_MOVE_WINDOW,
    DEFAULT_THRESHOLD,
    MAX_REGIONS,
    SHIFTS,
    THUMB_HEIGHT,
    THUMB_WIDTH,
    TYPE_CHECKING,
    Shifts,
    Status,
    cast,
)
from vexmire_tools.regions import Rect, RectLike, normalise_rects, pack_rects

if TYPE_CHECKING:
    from typing import Literal, Self, TypeAlias

    from vexmire_tools._native import JudgeOptions

__all__ = [
    "Alignment",
    "Band",
    "Excused",
    "BandOffset",
    "Images",
    "Move",
    "Options",
    "Region",
    "Verdict",
    "Want",
    "failure_lines",
    "judge",
    "judge_many",
    "summary_lines",
    "to_json",
]

Json: TypeAlias = dict[str, object]
#: Images made for a pair, by kind: "diff", "plain_diff", "baseline_thumb", "current_thumb", "diff_thumb".
Images: TypeAlias = dict[str, bytes]
#: When a costly part of the answer is computed.
Details: TypeAlias = 'Literal["never", "on_failure", "always"]'
#: Whether differing pixels that rendering noise explains are excused.
Noise: TypeAlias = 'Literal["none", "render"]'
NOISE: tuple[Noise, ...] = ("none", "render")


def _fraction(name: str, value: object, low: float = 0.0) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not low <= value <= 1.0:
        raise ValueError(f"{name} must be in the range [{low:.1f}, 1.0], not {value!r}")
    return float(value)


#: The setters of each record class's slots, in order: a record is filled without the name lookups
#: of object.__setattr__ (a failing pair may carry thousands of excused clusters).
_SETTERS: dict[type, tuple[Callable[[object, object], None], ...]] = {}


class _Record:
    """An immutable record with value equality, its fields being its class's `__slots__` in order.

    Plain classes rather than dataclasses: importing `dataclasses` (which imports `inspect`) and
    generating the methods of these ten records was most of the time `vexmire diff` took to import.
    """

    __slots__ = ()

    def __init_subclass__(cls) -> None:
        super().__init_subclass__()
        names: tuple[str, ...] = cls.__dict__["__slots__"]
        _SETTERS[cls] = tuple(cls.__dict__[name].__set__ for name in names)

    def __init__(self, *values: object) -> None:
        for setter, value in zip(_SETTERS[type(self)], values, strict=True):
            setter(self, value)

    def _fields(self) -> tuple[str, ...]:
        return self.__slots__  # the subclass's

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in self._fields())

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _Record) or type(other) is not type(self):
            return NotImplemented
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields())
        return f"{type(self).__name__}({fields})"

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r} of an immutable {type(self).__name__}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r} of an immutable {type(self).__name__}")

    def __reduce__(self) -> tuple[type[_Record], tuple[object, ...]]:
        return type(self), self._values()

    def replace(self, **changes: object) -> Self:
        """A copy with the given fields changed."""
        return type(self)(**{**dict(zip(self._fields(), self._values(), strict=True)), **changes})


class Options(_Record):
    """How much difference a pair may show and still pass.

    With neither `max_diff_pixels` nor `max_diff_ratio` nothing may differ; with one, that one
    applies; with both, both must hold. `min_ssim` adds a floor on the SSIM. With
    `shifts="absorb"` a pair whose rows were only inserted or deleted, whose content moved
    sideways or whose blocks moved is judged on what remains once that is explained. Bands and
    blocks are searched for moves of up to `max_move` px on each axis. `ignore` rectangles are
    painted out of both images first. With `noise="render"` the clusters of a failing pair that
    rendering noise explains (the same content moved by at most one pixel, colours within the
    threshold) are excused: their pixels do not count.
    """

    __slots__ = (
        "threshold", "include_aa", "max_diff_pixels", "max_diff_ratio", "min_ssim", "shifts", "ignore",
        "noise", "max_move",
    )
    threshold: float
    include_aa: bool
    max_diff_pixels: int | None
    max_diff_ratio: float | None
    min_ssim: float | None
    shifts: Shifts
    ignore: tuple[Rect, ...]
    noise: Noise
    max_move: int

    def __init__(
        self,
        threshold: float = DEFAULT_THRESHOLD,
        include_aa: bool = DEFAULT_INCLUDE_AA,
        max_diff_pixels: int | None = None,
        max_diff_ratio: float | None = None,
        min_ssim: float | None = None,
        shifts: Shifts = "fail",
        ignore: tuple[Rect, ...] = (),
        noise: Noise = "none",
        max_move: int = DEFAULT_MAX_MOVE,
    ) -> None:
        super().__init__(
            threshold, include_aa, max_diff_pixels, max_diff_ratio, min_ssim, shifts, ignore, noise,
            max_move
        )
        self._check()

    def _check(self) -> None:
        _fraction("threshold", self.threshold)
        if not isinstance(cast(object, self.include_aa), bool):
            raise TypeError(f"include_aa must be True or False, not {self.include_aa!r}")
        pixels = cast(object, self.max_diff_pixels)  # as given, whatever the annotation says
        if pixels is not None:
            if isinstance(pixels, bool) or not isinstance(pixels, int):
                raise TypeError(f"max_diff_pixels must be an int, not {pixels!r}")
            if pixels < 0:
                raise ValueError(f"max_diff_pixels must not be negative, not {pixels}")
        if self.max_diff_ratio is not None:
            _fraction("max_diff_ratio", self.max_diff_ratio)
        if self.min_ssim is not None:
            _fraction("min_ssim", self.min_ssim)
        if self.shifts not in SHIFTS:
            raise ValueError(f"shifts must be 'fail' or 'absorb', not {self.shifts!r}")
        if self.noise not in NOISE:
            raise ValueError(f"noise must be 'none' or 'render', not {self.noise!r}")
        move = cast(object, self.max_move)
        if isinstance(move, bool) or not isinstance(move, int):
            raise TypeError(f"max_move must be an int, not {move!r}")
        if not 0 <= move <= MAX_MOVE_WINDOW:
            raise ValueError(f"max_move must be in the range [0, {MAX_MOVE_WINDOW}], not {move}")
        # Rectangles in whole pixels, checked once here (a bad one is named by its index).
        object.__setattr__(self, "ignore", tuple(normalise_rects(cast(Iterable[RectLike], self.ignore))))

    @property
    def pixel_limit(self) -> int | None:
        """The pixel limit that applies: 0 when no limit was given, None when only a ratio was."""
        if self.max_diff_pixels is None:
            return None if self.max_diff_ratio is not None else 0
        return self.max_diff_pixels

    def within(self, count: int, width: int, height: int) -> bool:
        """True when `count` differing pixels are within the limits on this canvas."""
        pixels = self.pixel_limit
        if pixels is not None and count > pixels:
            return False
        return self.max_diff_ratio is None or count <= self.max_diff_ratio * width * height

    def limits_text(self) -> str:
        """The limits as a reader sees them: "0", "100 and 0.5000%"."""
        limits = [] if self.pixel_limit is None else [str(self.pixel_limit)]
        if self.max_diff_ratio is not None:
            limits.append(f"{self.max_diff_ratio:.4%}")
        return " and ".join(limits)

    def to_dict(self) -> Json:
        """Plain values only, so the options travel to other processes and into JSON as they are."""
        return {
            "threshold": self.threshold,
            "include_aa": self.include_aa,
            "max_diff_pixels": self.max_diff_pixels,
            "max_diff_ratio": self.max_diff_ratio,
            "min_ssim": self.min_ssim,
            "shifts": self.shifts,
            "ignore": [list(r) for r in self.ignore],
            "noise": self.noise,
            "max_move": self.max_move,
        }

    @staticmethod
    def from_dict(d: Mapping[str, object]) -> Options:
        rects = cast(Sequence[Sequence[int]], d.get("ignore", ()))
        return Options(
            threshold=cast(float, d.get("threshold", DEFAULT_THRESHOLD)),
            include_aa=cast(bool, d.get("include_aa", DEFAULT_INCLUDE_AA)),
            max_diff_pixels=cast(int | None, d.get("max_diff_pixels")),
            max_diff_ratio=cast(float | None, d.get("max_diff_ratio")),
            min_ssim=cast(float | None, d.get("min_ssim")),
            shifts=cast(Shifts, d.get("shifts", "fail")),
            ignore=tuple((int(r[0]), int(r[1]), int(r[2]), int(r[3])) for r in rects),
            noise=cast(Noise, d.get("noise", "none")),
            max_move=cast(int, d.get("max_move", DEFAULT_MAX_MOVE)),
        )


class Want(_Record):
    """What to compute beyond the verdict itself."""

    __slots__ = ("ssim", "explain", "diff_image", "diff_image_when_equal", "thumbnails", "fingerprints",
                 "plain_diff")
    ssim: Details
    explain: Details  # change regions and the row alignment
    diff_image: Details
    #: A difference image also for a pair without differing pixels (its faded baseline).
    diff_image_when_equal: bool
    thumbnails: bool
    fingerprints: bool  # each change region's fingerprint
    #: Where an alignment or the motion decided, the plain difference image too ("plain_diff").
    plain_diff: bool

    def __init__(
        self,
        ssim: Details = "on_failure",
        explain: Details = "on_failure",
        diff_image: Details = "never",
        diff_image_when_equal: bool = False,
        thumbnails: bool = False,
        fingerprints: bool = True,
        plain_diff: bool = True,
    ) -> None:
        super().__init__(ssim, explain, diff_image, diff_image_when_equal, thumbnails, fingerprints,
                         plain_diff)

    def native(self, opts: Options) -> JudgeOptions:
        """The native helper's options for this request."""
        return {
            "threshold": opts.threshold,
            "include_aa": opts.include_aa,
            "ignore": pack_rects(opts.ignore),
            "max_diff_pixels": opts.max_diff_pixels,
            "max_diff_ratio": opts.max_diff_ratio,
            "min_ssim": opts.min_ssim,
            "absorb_shifts": opts.shifts == "absorb",
            "ssim": self.ssim,
            "explain": self.explain,
            "diff_image": self.diff_image,
            "diff_image_when_equal": self.diff_image_when_equal,
            "thumbnail_width": THUMB_WIDTH if self.thumbnails else None,
            "thumbnail_height": THUMB_HEIGHT if self.thumbnails else None,
            "max_clusters": MAX_REGIONS,
            "noise": opts.noise,
            "max_move_dx": opts.max_move,
            "max_move_dy": opts.max_move,
            "fingerprints": self.fingerprints,
            "plain_diff": self.plain_diff,
        }


#: What the review report computes for each pair: it shows the deciding difference image only.
REPORT: Want = Want(ssim="always", explain="on_failure", diff_image="always", thumbnails=True,
                    plain_diff=False)


class Region(_Record):
    """A change region: the box of a cluster of differing pixels (grown so that nearby changes form
    one region), the number of differing pixels inside it, and its change fingerprint (16 hex
    digits; equal for the same change wherever it recurs, None when not computed)."""

    __slots__ = ("x", "y", "width", "height", "pixels", "fingerprint")
    x: int
    y: int
    width: int
    height: int
    pixels: int
    fingerprint: str | None

    def __init__(
        self,
        x: int,
        y: int,
        width: int,
        height: int,
        pixels: int,
        fingerprint: str | None = None,
    ) -> None:
        super().__init__(x, y, width, height, pixels, fingerprint)

    def __str__(self) -> str:
        return f"({self.x}, {self.y}, {self.width}, {self.height})"


class Band(_Record):
    """Rows inserted into or deleted from the current image, at `y` of the current image."""

    __slots__ = ("kind", "y", "rows")
    kind: str
    y: int
    rows: int

    def __init__(self, kind: str, y: int, rows: int) -> None:
        super().__init__(kind, y, rows)

    def __str__(self) -> str:
        return f"{self.rows} {'row' if self.rows == 1 else 'rows'} {self.kind} at y={self.y}"


class Excused(_Record):
    """A cluster excused as rendering noise: its box, its differing pixels and why."""

    __slots__ = ("x", "y", "width", "height", "pixels", "reason")
    x: int
    y: int
    width: int
    height: int
    pixels: int
    reason: str

    def __init__(self, x: int, y: int, width: int, height: int, pixels: int, reason: str) -> None:
        super().__init__(x, y, width, height, pixels, reason)

class BandOffset(_Record):
    """Rows `y` .. `y + rows - 1` of the current image show their baseline rows moved right by
    `dx` px (left when negative); `entered_columns` came into view, `left_columns` left it."""

    __slots__ = ("y", "rows", "dx", "entered_columns", "left_columns")
    y: int
    rows: int
    dx: int
    entered_columns: int
    left_columns: int

    def __init__(self, y: int, rows: int, dx: int, entered_columns: int, left_columns: int) -> None:
        super().__init__(y, rows, dx, entered_columns, left_columns)

    def __str__(self) -> str:
        if self.dx == 0:
            change = [f"{n} columns {what}" for n, what in
                      ((self.entered_columns, "entered"), (self.left_columns, "left")) if n]
            return f"band at y={self.y}: {', '.join(change) or 'unshifted'}"
        side = "right" if self.dx > 0 else "left"
        return f"band at y={self.y}: content shifted {side} {abs(self.dx)} px"


def _box_text(box: tuple[int, int, int, int]) -> str:
    return f"({box[0]}, {box[1]}, {box[2]}, {box[3]})"


class Move(_Record):
    """A block of the baseline at `source` (x, y, width, height) that shows at `destination` in the
    current image, moved by (`dx`, `dy`) besides any shift of its rows; `pixels` differing pixels
    are explained by it."""

    __slots__ = ("source", "destination", "dx", "dy", "pixels")
    source: tuple[int, int, int, int]
    destination: tuple[int, int, int, int]
    dx: int
    dy: int
    pixels: int

    def __init__(
        self,
        source: tuple[int, int, int, int],
        destination: tuple[int, int, int, int],
        dx: int,
        dy: int,
        pixels: int,
    ) -> None:
        super().__init__(source, destination, dx, dy, pixels)

    def __str__(self) -> str:
        steps = [f"{'right' if self.dx > 0 else 'left'} {abs(self.dx)} px"] if self.dx else []
        if self.dy:
            steps.append(f"{'down' if self.dy > 0 else 'up'} {abs(self.dy)} px")
        return f"moved {' and '.join(steps)}: {_box_text(self.destination)}"


class Alignment(_Record):
    """The row alignment of a pair, as far as a verdict needs it."""

    __slots__ = ("aligned", "inserted_rows", "deleted_rows", "residual_count", "bands")
    aligned: bool
    inserted_rows: int
    deleted_rows: int
    residual_count: int
    bands: tuple[Band, ...]

    def __init__(
        self,
        aligned: bool,
        inserted_rows: int,
        deleted_rows: int,
        residual_count: int,
        bands: tuple[Band, ...],
    ) -> None:
        super().__init__(aligned, inserted_rows, deleted_rows, residual_count, bands)

    def describe(self) -> str:
        """"72 rows inserted at y=76; residual 64 px", or why there is no shift to name."""
        if not self.aligned:
            return "the rows could not be aligned"
        bands = "; ".join(str(b) for b in self.bands) or "no rows inserted or deleted"
        return f"{bands}; residual {self.residual_count} px"


class Verdict(_Record):
    """The judgement on one pair and all that explains it.

    `count` is the count that decided: the residual after row alignment when the alignment
    decided (shifts absorbed, or a pair that passes only once aligned), else `plain_count`, the
    differing pixels over the whole canvas. Pairs present on one side only, and pairs that could
    not be read or decoded, have no counts; an "error" pair says why in `error`.
    """

    __slots__ = (
        "status", "passed", "options", "count", "plain_count", "width", "height", "baseline_size",
        "current_size", "ssim", "ssim_aligned", "regions", "total_regions", "alignment", "band_offsets",
        "moves", "motion_residual", "error", "error_side", "excused", "excused_pixels",
    )
    status: Status
    passed: bool
    options: Options
    count: int | None
    plain_count: int | None
    width: int
    height: int
    baseline_size: tuple[int, int] | None
    current_size: tuple[int, int] | None
    ssim: float | None
    ssim_aligned: bool
    regions: tuple[Region, ...]
    total_regions: int
    alignment: Alignment | None
    #: Horizontal offsets of bands of rows, and blocks that moved (on a pair that failed plainly).
    band_offsets: tuple[BandOffset, ...]
    moves: tuple[Move, ...]
    #: What neither row shifts, band offsets nor moves explain, when the motion analysis ran.
    motion_residual: int | None
    error: str | None
    #: Which file an error is about: "baseline", "current", or None for the pair or the run.
    error_side: str | None
    #: With noise="render": clusters excused as rendering noise (not in `count` nor `regions`).
    excused: tuple[Excused, ...]
    #: The differing pixels they excuse: of the plain count, or of the residual when shifts are
    #: absorbed and the alignment or the motion decides.
    excused_pixels: int

    def __init__(
        self,
        status: Status,
        passed: bool,
        options: Options,
        count: int | None = None,
        plain_count: int | None = None,
        width: int = 0,
        height: int = 0,
        baseline_size: tuple[int, int] | None = None,
        current_size: tuple[int, int] | None = None,
        ssim: float | None = None,
        ssim_aligned: bool = False,
        regions: tuple[Region, ...] = (),
        total_regions: int = 0,
        alignment: Alignment | None = None,
        band_offsets: tuple[BandOffset, ...] = (),
        moves: tuple[Move, ...] = (),
        motion_residual: int | None = None,
        error: str | None = None,
        error_side: str | None = None,
        excused: tuple[Excused, ...] = (),
        excused_pixels: int = 0,
    ) -> None:
        super().__init__(
            status, passed, options, count, plain_count, width, height, baseline_size, current_size, ssim,
            ssim_aligned, regions, total_regions, alignment, band_offsets, moves, motion_residual, error,
            error_side, excused, excused_pixels
        )

    @property
    def size_mismatch(self) -> bool:
        return (self.baseline_size is not None and self.current_size is not None
                and self.baseline_size != self.current_size)

    @property
    def ratio(self) -> float:
        area = self.width * self.height
        return (self.count or 0) / area if area else 0.0

    @property
    def moved(self) -> bool:
        """Content moved sideways or blocks moved: the motion analysis explains some pixels (a
        band that only gained or lost columns, a width change, is no motion)."""
        return bool(self.moves) or any(b.dx != 0 for b in self.band_offsets)

    @property
    def residual(self) -> int | None:
        """What remains once shifts are absorbed: after moves when content moved, else after row
        alignment; None when neither ran."""
        if self.moved:
            return self.motion_residual
        if self.alignment is not None and self.alignment.aligned:
            return self.alignment.residual_count
        return None

    @property
    def would_pass_absorbing(self) -> bool:
        """A pair that fails only because shifts are not absorbed."""
        return self.status == "shifted" and not self.passed


def _box(value: object) -> tuple[int, int, int, int]:
    """A box from (x, y, w, h) or from {x, y, width, height}."""
    if isinstance(value, Mapping):
        b = cast(Mapping[str, int], value)
        return int(b["x"]), int(b["y"]), int(b["width"]), int(b["height"])
    x, y, w, h = cast(Sequence[int], value)
    return int(x), int(y), int(w), int(h)


def _band_offset(b: Mapping[str, int]) -> BandOffset:
    return BandOffset(int(b["y"]), int(b["rows"]), int(b["dx"]), int(b["entered_columns"]),
                      int(b["left_columns"]))


def _move(m: Mapping[str, object]) -> Move:
    return Move(_box(m["source"]), _box(m["destination"]), cast(int, m["dx"]), cast(int, m["dy"]),
                cast(int, m["pixels"]))


def from_json(fields: Mapping[str, object], options: Options) -> Verdict:
    """The record back from its JSON fields (as a chunk computed elsewhere returns them)."""
    a = fields.get("alignment")
    alignment = None
    if isinstance(a, Mapping):
        am = cast(Mapping[str, object], a)
        alignment = Alignment(
            aligned=bool(am["aligned"]),
            inserted_rows=cast(int, am["inserted_rows"]),
            deleted_rows=cast(int, am["deleted_rows"]),
            residual_count=cast(int, am["residual_count"]),
            bands=tuple(Band(str(b["kind"]), cast(int, b["y"]), cast(int, b["rows"]))
                        for b in cast(Sequence[Mapping[str, object]], am["bands"])),
        )

    def size(key: str) -> tuple[int, int] | None:
        value = fields.get(key)
        return None if value is None else cast(tuple[int, int], tuple(cast(Sequence[int], value)))

    return Verdict(
        status=cast(Status, fields["status"]),
        passed=bool(fields["passed"]),
        options=options,
        count=cast(int | None, fields.get("count")),
        plain_count=cast(int | None, fields.get("diff_count")),
        width=cast(int | None, fields.get("width")) or 0,
        height=cast(int | None, fields.get("height")) or 0,
        baseline_size=size("baseline_size"),
        current_size=size("current_size"),
        ssim=cast(float | None, fields.get("ssim")),
        ssim_aligned=bool(fields.get("ssim_aligned", False)),
        regions=tuple(Region(cast(int, r["x"]), cast(int, r["y"]), cast(int, r["width"]),
                             cast(int, r["height"]), cast(int, r["pixels"]),
                             cast(str | None, r.get("fingerprint")))
                      for r in cast(Sequence[Mapping[str, object]], fields.get("regions", []))),
        total_regions=cast(int, fields.get("total_regions", 0)),
        alignment=alignment,
        band_offsets=tuple(_band_offset(b) for b in
                           cast(Sequence[Mapping[str, int]], fields.get("band_offsets", []))),
        moves=tuple(_move(m) for m in cast(Sequence[Mapping[str, object]], fields.get("moves", []))),
        motion_residual=cast(int | None, fields.get("motion_residual")),
        error=cast(str | None, fields.get("error")),
        excused=tuple(Excused(cast(int, e["x"]), cast(int, e["y"]), cast(int, e["width"]),
                              cast(int, e["height"]), cast(int, e["pixels"]), str(e["reason"]))
                      for e in cast(Sequence[Mapping[str, object]], fields.get("excused", []))),
        # A report written before the field: only the plain count had pixels excused.
        excused_pixels=cast(int, fields.get("excused_pixels",
                                            cast(int, fields.get("diff_count") or 0)
                                            - cast(int, fields.get("count") or 0)
                                            if fields.get("excused") else 0)),
    )


def one_sided(status: Literal["added", "removed"], options: Options) -> Verdict:
    return Verdict(status=status, passed=False, options=options)


def broken(error: str, options: Options, side: str | None = None) -> Verdict:
    return Verdict(status="error", passed=False, options=options, error=error, error_side=side)


def _finite(value: object) -> float | None:
    return float(value) if isinstance(value, float) and math.isfinite(value) else None


def _excused(rows: Sequence[tuple[int, int, int, int, int, str]]) -> tuple[Excused, ...]:
    """Excused records of the native rows, made field by field: a page rendered on another machine
    can have thousands."""
    new = object.__new__
    set_x, set_y, set_width, set_height, set_pixels, set_reason = _SETTERS[Excused]
    out: list[Excused] = []
    for x, y, w, h, n, reason in rows:
        e = new(Excused)
        set_x(e, x)
        set_y(e, y)
        set_width(e, w)
        set_height(e, h)
        set_pixels(e, n)
        set_reason(e, reason)
        out.append(e)
    return tuple(out)


def _from_native(d: Mapping[str, object], opts: Options) -> tuple[Verdict, Images]:
    if "error" in d:
        side, error = str(d["side"]), str(d["error"])
        if d.get("kind") == "memory":
            error = "out of memory while comparing this pair"
        return broken(error, opts, None if side == "pair" else side), {}
    raw_alignment = d.get("alignment")
    alignment = None
    if isinstance(raw_alignment, Mapping):
        a = cast(Mapping[str, object], raw_alignment)
        alignment = Alignment(
            aligned=bool(a["aligned"]),
            inserted_rows=cast(int, a["inserted_rows"]),
            deleted_rows=cast(int, a["deleted_rows"]),
            residual_count=cast(int, a["residual_count"]),
            bands=tuple(Band(str(k), int(y), int(n))
                        for k, y, n in cast(Sequence[tuple[str, int, int]], a["bands"])),
        )
    raw = cast(Sequence[tuple[int, int, int, int, int, int]], d["regions"])
    words = cast(Sequence[int], d.get("fingerprints") or [0] * len(raw))
    regions = tuple(
        Region(x, y, w, h, differing, f"{word:016x}" if word else None)
        for (x, y, w, h, differing, _), word in zip(raw, words, strict=True)
    )
    plain = cast(int, d["plain_count"])
    excused = _excused(cast(Sequence[tuple[int, int, int, int, int, str]], d.get("excused", [])))
    # The count that decided: the residual when shifts are absorbed, else the plain count (a
    # "shifted" pair that fails, fails on it).
    raw_motion = d.get("motion")
    band_offsets: tuple[BandOffset, ...] = ()
    moves: tuple[Move, ...] = ()
    motion_residual = None
    decided = False
    if isinstance(raw_motion, Mapping):
        m = cast(Mapping[str, object], raw_motion)
        band_offsets = tuple(_band_offset(b) for b in cast(Sequence[Mapping[str, int]], m["band_offsets"]))
        moves = tuple(_move(v) for v in cast(Sequence[Mapping[str, object]], m["moves"]))
        motion_residual = cast(int, m["residual_count"])
        decided = bool(m["decided"])
    # The count that decided: the residual when shifts are absorbed (after moves when content
    # moved), else the plain count (a "shifted" pair that fails, fails on it).
    absorbed = opts.shifts == "absorb" and alignment is not None and alignment.aligned
    count = plain
    if opts.shifts == "absorb" and decided and motion_residual is not None:
        count = motion_residual
    elif absorbed and alignment is not None:
        count = alignment.residual_count
    verdict = Verdict(
        status=cast(Status, d["status"]),
        passed=bool(d["passed"]),
        options=opts,
        count=cast(int, d["count"]) if excused else count,
        plain_count=plain,
        width=cast(int, d["width"]),
        height=cast(int, d["height"]),
        baseline_size=cast(tuple[int, int], tuple(cast(Sequence[int], d["baseline_size"]))),
        current_size=cast(tuple[int, int], tuple(cast(Sequence[int], d["current_size"]))),
        ssim=_finite(d.get("ssim")),
        ssim_aligned=bool(d.get("aligned_ssim_used", False)),
        regions=regions,
        total_regions=cast(int, d.get("total_regions", len(regions))),
        alignment=alignment,
        excused=excused,
        band_offsets=band_offsets,
        moves=moves,
        motion_residual=motion_residual,
        excused_pixels=cast(int, d.get("excused_pixels", 0)) if excused else 0,
    )
    return verdict, dict(cast(Mapping[str, bytes], d.get("images", {})))


def judge(baseline: bytes, current: bytes, options: Options, want: Want = Want()) -> tuple[Verdict, Images]:
    """Judge one pair of PNGs. A file that cannot be decoded raises ValueError, with the module's
    message; running out of memory raises MemoryError."""
    return _from_native(_native.judge(bytes(baseline), bytes(current), want.native(options)), options)


def judge_many(pairs: Sequence[tuple[bytes, bytes]], options: Options,
               want: Want = REPORT) -> list[tuple[Verdict, Images]]:
    """Judge many pairs at once on the pool. A pair that cannot be decoded, or that runs out of
    memory, becomes an "error" verdict naming the side at fault; the others are unaffected."""
    if not pairs:
        return []
    rows = _native.judge_batch(list(pairs), want.native(options))
    return [_from_native(row, options) for row in rows]


# ---- renderers --------------------------------------------------------------------------


def _regions_head(v: Verdict) -> str:
    shown, total = len(v.regions), max(v.total_regions, len(v.regions))
    noun = "change region" if total == 1 else "change regions"
    lead = f"{shown} of {total} {noun}" if shown < total else f"{total} {noun}"
    return lead + (", largest first" if total > 1 else "")


def _ssim_text(v: Verdict, digits: int) -> str | None:
    if v.ssim is None:
        return None
    return ("aligned SSIM " if v.ssim_aligned else "SSIM ") + f"{v.ssim:.{digits}f}"


def _counted(v: Verdict, noun: str) -> tuple[str, str]:
    assert v.count is not None
    if v.excused:
        return f"{v.count} {noun} not excused", f"{v.count + v.excused_pixels} in all; "
    if v.count != v.plain_count:
        after = "shifts and moves" if v.moved and v.count == v.motion_residual else "row alignment"
        return f"{v.count} {noun} after {after}", f"{v.plain_count} without it; "
    return f"{v.count} {noun}", ""


#: Band offsets and moves named in a message; the rest are counted.
_MOTION_SHOWN = 5


def _motion_lines(v: Verdict) -> list[str]:
    """"band at y=76: content shifted left 8 px", "moved right 12 px: (840, 310, 96, 40)", and
    what remains."""
    if not v.moved:
        return []
    lines: list[str] = []
    for items in (v.band_offsets, v.moves):
        lines += [str(item) for item in items[:_MOTION_SHOWN]]
        if len(items) > _MOTION_SHOWN:
            lines.append(f"... and {len(items) - _MOTION_SHOWN} more")
    lines.append(f"residual after shifts and moves: {v.motion_residual} px")
    return lines


def _explanation(v: Verdict) -> list[str]:
    """The lines shared by the failure message and the summary: sizes, shift, SSIM floor."""
    lines: list[str] = []
    if v.size_mismatch and v.baseline_size and v.current_size:
        (bw, bh), (cw, ch) = v.baseline_size, v.current_size
        lines.append(f"sizes differ: baseline {bw}x{bh}, current {cw}x{ch}")
    if v.alignment is not None and (v.alignment.aligned and v.alignment.bands
                                    or v.options.shifts == "absorb" and not v.moved):
        lines.append(f"shift: {v.alignment.describe()}")
    lines += _motion_lines(v)
    if v.would_pass_absorbing and v.residual is not None:
        lines.append(f"would pass with shifts absorb: residual {v.residual} px")
    if v.excused:
        noun = "region" if len(v.excused) == 1 else "regions"
        lines.append(f"excused as rendering noise: {len(v.excused)} {noun}, {v.excused_pixels} px")
    floor = v.options.min_ssim
    if floor is not None and (v.ssim is None or v.ssim < floor):
        shown = "n/a" if v.ssim is None else f"{v.ssim:.4f}"
        lines.append(f"SSIM {shown} is below the minimum {floor:.4f}")
    return lines


def failure_lines(v: Verdict, name: str) -> list[str]:
    """The plugin's message for a failing snapshot (without where its files are)."""
    counted, plain = _counted(v, "pixels differ")
    ssim = _ssim_text(v, 4)
    head = (f"snapshot {name!r}: {counted} ({v.ratio:.4%} of {v.width}x{v.height}; "
            f"{plain}allowed {v.options.limits_text()})" + (f", {ssim}" if ssim else ""))
    lines = [head] + [f"  {line}" for line in _explanation(v)]
    if v.regions:
        lines.append(f"  {_regions_head(v)} (x, y, width, height):")
        lines += [f"    {r}: {r.pixels} px" for r in v.regions[:5]]
    return lines


def headline(v: Verdict) -> str:
    """"64 differing pixels after row alignment (141964 without it; 0.0073% of 800x1090), limit 0"."""
    counted, plain = _counted(v, "differing pixels")
    return f"{counted} ({plain}{100.0 * v.ratio:.4f}% of {v.width}x{v.height}), limit {v.options.limits_text()}"


def summary_lines(v: Verdict) -> list[str]:
    """The summary `vexmire diff` prints."""
    lines = [f"{'pass' if v.passed else 'FAIL'}: {headline(v)}"]
    lines += _explanation(v)
    ssim = _ssim_text(v, 6)
    if ssim:
        lines.append(ssim)
    if v.regions:
        lines.append(f"{_regions_head(v)}:")
        lines += [f"  x={r.x} y={r.y} {r.width}x{r.height} ({r.pixels} px)" for r in v.regions[:5]]
    return lines


def _box_json(box: tuple[int, int, int, int]) -> Json:
    return {"x": box[0], "y": box[1], "width": box[2], "height": box[3]}


def to_json(v: Verdict) -> Json:
    """The pair's fields in `--json` and in the report (plain values; JSON has no NaN)."""
    fields: Json = {
        "status": v.status,
        "passed": v.passed,
        "count": v.count,
        "diff_count": v.plain_count,
        "ratio": v.ratio if v.count is not None else None,
        "ssim": v.ssim,
        "ssim_aligned": v.ssim_aligned,
        "width": v.width if v.count is not None else None,
        "height": v.height if v.count is not None else None,
        "baseline_size": list(v.baseline_size) if v.baseline_size else None,
        "current_size": list(v.current_size) if v.current_size else None,
        "size_mismatch": v.size_mismatch if v.count is not None else None,
        "regions": [{"x": r.x, "y": r.y, "width": r.width, "height": r.height, "pixels": r.pixels,
                     "fingerprint": r.fingerprint} for r in v.regions],
        "total_regions": v.total_regions,
    }
    if v.moved:
        fields["band_offsets"] = [
            {"y": b.y, "rows": b.rows, "dx": b.dx, "entered_columns": b.entered_columns,
             "left_columns": b.left_columns} for b in v.band_offsets]
        fields["moves"] = [
            {"source": _box_json(m.source), "destination": _box_json(m.destination), "dx": m.dx,
             "dy": m.dy, "pixels": m.pixels} for m in v.moves]
        fields["motion_residual"] = v.motion_residual
    if v.alignment is not None:
        a = v.alignment
        fields["alignment"] = {
            "aligned": a.aligned,
            "inserted_rows": a.inserted_rows,
            "deleted_rows": a.deleted_rows,
            "residual_count": a.residual_count,
            "bands": [{"kind": b.kind, "y": b.y, "rows": b.rows} for b in a.bands],
        }
    if v.options.noise != "none":
        fields["excused"] = [{"x": e.x, "y": e.y, "width": e.width, "height": e.height,
                              "pixels": e.pixels, "reason": e.reason} for e in v.excused]
        fields["excused_pixels"] = v.excused_pixels
    if v.error is not None:
        fields["error"] = f"{v.error_side}: {v.error}" if v.error_side else v.error
    return fields


def junit_outcome(v: Verdict) -> tuple[str, str] | None:
    """("failure" or "error", message) for a JUnit test case, or None when the pair passed."""
    if v.passed:
        return None
    if v.status == "error":
        return "error", v.error or ""
    if v.status in ("added", "removed"):
        return "failure", f"only in the {'current' if v.status == 'added' else 'baseline'} folder"
    lines = [headline(v), *_explanation(v)]
    if v.total_regions:
        noun = "change region" if v.total_regions == 1 else "change regions"
        lines.append(f"{v.total_regions} {noun}")
    return "failure", "; ".join(lines)

