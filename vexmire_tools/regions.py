"""Ignore regions: rectangles painted in one fixed colour on both images before comparing.

A rectangle is ``(x, y, width, height)`` in image pixels (a mapping with those four keys,
such as Playwright's ``bounding_box()``, is accepted too). It may start before the origin
or reach past the right and bottom edges; only its part inside each image is painted.
Because both images get the same colour there, the count, SSIM, clusters and row alignment
all ignore those pixels.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Iterable, Mapping, Sequence

import vexmire

from vexmire_tools import _native
from vexmire_tools.const import TYPE_CHECKING, cast

if TYPE_CHECKING:
    from typing import TypeAlias

__all__ = ["IGNORE_COLOUR", "Rect", "RectLike", "masked_comparison", "normalise_rects", "pack_rects"]

#: The colour ignored pixels are painted in (opaque magenta).
IGNORE_COLOUR = (255, 0, 255, 255)

#: A rectangle in whole image pixels: (x, y, width, height), sizes not negative.
Rect: TypeAlias = tuple[int, int, int, int]
#: What ``ignore=`` accepts for one rectangle.
RectLike: TypeAlias = Sequence[float] | Mapping[str, float]

_FIELDS = ("x", "y", "width", "height")
# Far beyond any image (sizes stay below 2^31), and safe to add in 64 bits.
_LIMIT = 1 << 61


def _number(bad: str, field: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise ValueError(f"{bad}: {field} must be a number, not {type(value).__name__}")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{bad}: {field} must be finite, not {value!r}")
    return value


def _rect(item: object, index: int) -> Rect:
    bad = f"ignore[{index}] = {item!r}"
    values: list[object]
    if isinstance(item, Mapping):
        mapping = cast(Mapping[object, object], item)
        missing = [f for f in _FIELDS if f not in mapping]
        if missing:
            raise ValueError(f"{bad}: missing {', '.join(missing)}")
        values = [mapping[f] for f in _FIELDS]
    elif isinstance(item, Sequence) and not isinstance(item, str | bytes | bytearray):
        values = list(cast(Sequence[object], item))
    else:
        values = []
    if len(values) != 4:
        raise ValueError(f"{bad}: expected (x, y, width, height)")
    x, y, width, height = (_number(bad, f, v) for f, v in zip(_FIELDS, values))
    for field, size in (("width", width), ("height", height)):
        if size < 0:
            raise ValueError(f"{bad}: {field} must not be negative")
    # A fractional rectangle covers every pixel it touches.
    left, top = math.floor(x), math.floor(y)
    right, bottom = math.ceil(x + width), math.ceil(y + height)

    def clamp(v: int) -> int:
        return max(-_LIMIT, min(_LIMIT, v))

    left, top = clamp(left), clamp(top)
    return (left, top, clamp(right) - left, clamp(bottom) - top)


def normalise_rects(ignore: Iterable[RectLike]) -> list[Rect]:
    """Checks ``ignore`` and returns its rectangles in whole pixels.

    Raises ValueError naming the first bad item (its index and value).
    """
    if isinstance(ignore, str | bytes | bytearray | Mapping):
        raise ValueError(
            f"ignore must be a sequence of (x, y, width, height) rectangles, not {ignore!r}"
        )
    return [_rect(item, index) for index, item in enumerate(ignore)]


def pack_rects(rects: Sequence[Rect]) -> bytes:
    """The rectangles as the native helper reads them: four little-endian int64 each."""
    return b"".join(struct.pack("<4q", *rect) for rect in rects)


def masked_comparison(
    baseline_png: bytes, current_png: bytes, ignore: Iterable[RectLike] = ()
) -> vexmire.Comparison:
    """A ``vexmire.Comparison`` of two PNGs with the ``ignore`` rectangles painted on both.

    Without rectangles this is ``vexmire.Comparison(baseline_png, current_png)``; with them,
    both images are decoded in parallel straight into the buffers handed to
    ``Comparison.from_rgba``, and painted there.
    """
    rects = normalise_rects(ignore)
    if not rects:
        return vexmire.Comparison(baseline_png, current_png)
    return vexmire.Comparison.from_rgba(
        *_native.decode_masked(bytes(baseline_png), bytes(current_png), pack_rects(rects))
    )
