"""Stable capture: shoot a Page or Locator until two captures in a row agree.

A screenshot taken while a page is still drawing (a number counting up, a canvas animated by
requestAnimationFrame, an image still arriving) differs from the baseline for reasons the test
does not care about. `settle` first waits for the images in view to arrive and the fonts to load,
then shoots until two consecutive captures agree by vexmire's own comparison at the snapshot's
threshold, within a timeout. On a page that is already still this costs one extra capture and
one comparison. A page that never settles raises `Unsettled`, naming the boxes that kept changing
and the element under each, with `ignore=` and `mask=` lines ready to paste.
"""

from __future__ import annotations

import re
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Final

import vexmire

from vexmire_tools.regions import Rect
from vexmire_tools.verdict import Options, Region, Want, judge

__all__ = ["DEFAULT_TIMEOUT", "Changed", "Settled", "Unsettled", "check_timeout", "settle", "viewport_mapper",
           "wait_ready"]

#: Seconds a capture may take to settle when the test does not say (the stable_timeout option).
DEFAULT_TIMEOUT: Final = 5.0
#: Boxes named in the message of a page that never settled, largest first.
MAX_CHANGED: Final = 5
# A region's box is grown by the clusters' dilation (clipped at the image's edges); the box of
# what changed is that box without the margin, read from the module's own default.
_GROWN: Final = re.search(r"\bdilation=(\d+)", getattr(vexmire.Comparison.clusters, "__text_signature__", "") or "")
DILATION: Final = int(_GROWN[1]) if _GROWN else 4
#: What two captures are compared for: only whether they agree, and where they differ.
_AGREE: Final = Want(ssim="never", explain="always", diff_image="never")

# Waits (at most the given milliseconds) for the fonts and for the images that intersect the
# viewport and are still arriving; a lazy image in view is one of them once it has started.
_READY_JS: Final = """async (ms) => {
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    return r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const pending = [...document.images].filter((im) => !im.complete && inView(im)).map(
    (im) => new Promise((done) => { im.addEventListener('load', done); im.addEventListener('error', done); }));
  const fonts = document.fonts ? document.fonts.ready : Promise.resolve();
  await Promise.race([Promise.all([fonts, ...pending]), new Promise((done) => setTimeout(done, ms))]);
}"""

# The element at each point (viewport CSS pixels) as a short selector that is unique in the
# document: its id, else its tag and classes, else a path of :nth-of-type steps from the nearest
# ancestor with an id (or the body).
_SELECTORS_JS: Final = """(points) => {
  const unique = (sel) => { try { return document.querySelectorAll(sel).length === 1; } catch (e) { return false; } };
  const step = (el) => {
    const tag = el.tagName.toLowerCase();
    const same = el.parentElement ? [...el.parentElement.children].filter((c) => c.tagName === el.tagName) : [el];
    return same.length > 1 ? `${tag}:nth-of-type(${same.indexOf(el) + 1})` : tag;
  };
  const selector = (el) => {
    if (el.id && unique('#' + CSS.escape(el.id))) return '#' + CSS.escape(el.id);
    const tag = el.tagName.toLowerCase();
    const classes = [...el.classList].map((c) => '.' + CSS.escape(c)).join('');
    if (classes && unique(tag + classes)) return tag + classes;
    if (unique(tag)) return tag;
    const path = [];
    for (let at = el; at && at !== document.documentElement; at = at.parentElement) {
      if (at !== el && at.id && unique('#' + CSS.escape(at.id))) { path.unshift('#' + CSS.escape(at.id)); break; }
      if (at === document.body) { path.unshift('body'); break; }
      path.unshift(step(at));
    }
    return path.join(' > ');
  };
  return points.map(([x, y]) => {
    const el = document.elementFromPoint(x, y);
    return el && el !== document.documentElement ? selector(el) : null;
  });
}"""


@dataclass(frozen=True)
class Changed:
    """A box (image pixels) that changed between captures, and the element under its centre."""

    box: Rect
    selector: str | None


@dataclass(frozen=True)
class Settled:
    """The capture that agreed with the one before it, and what it took."""

    png: bytes
    captures: int
    seconds: float


class Unsettled(Exception):
    """Two captures in a row never agreed within the timeout."""

    def __init__(self, captures: int, seconds: float, timeout: float, changed: Sequence[Changed],
                 last: bytes) -> None:
        self.captures = captures
        self.last = last
        self.seconds = seconds
        self.timeout = timeout
        self.changed = tuple(changed)
        super().__init__(f"{captures} captures in {seconds:.2f} s")

    def lines(self, name: str) -> list[str]:
        """The failure message of the snapshot `name`."""
        lines = [f"snapshot {name!r}: the page did not settle: waited {self.seconds:.2f} s "
                 f"(stable_timeout={self.timeout:g}) and took {self.captures} captures, "
                 "no two in a row the same"]
        if self.changed:
            lines.append("  kept changing (x, y, width, height):")
            lines += [f"    ({c.box[0]}, {c.box[1]}, {c.box[2]}, {c.box[3]}): {c.selector or 'no element found'}"
                      for c in self.changed]
        selectors = list(dict.fromkeys(c.selector for c in self.changed if c.selector))
        if selectors:
            locators = ", ".join(f"page.locator({s!r})" for s in selectors)
            lines.append(f"  to leave them out, pass ignore=[{locators}]")
            lines.append(f"  or mask=[{locators}]")
        lines.append("  (or stable=False to compare the first capture)")
        return lines


def _merge(boxes: list[Rect], box: Rect) -> list[Rect]:
    """`boxes` with `box` added, merging every box it overlaps or touches into one."""
    x, y, w, h = box
    kept: list[Rect] = []
    for bx, by, bw, bh in boxes:
        if bx <= x + w and x <= bx + bw and by <= y + h and y <= by + bh:
            x, y = min(x, bx), min(y, by)
            w, h = max(x + w, bx + bw) - x, max(y + h, by + bh) - y
        else:
            kept.append((bx, by, bw, bh))
    # A merged box may now reach one that was kept: merge again until nothing changes.
    if len(kept) < len(boxes):
        return _merge(kept, (x, y, w, h))
    return [*kept, (x, y, w, h)]


def wait_ready(page: Any, timeout: float) -> None:
    """Wait (at most `timeout` seconds) for the fonts and the images in view of `page`."""
    page.evaluate(_READY_JS, max(1, int(timeout * 1000)))


def check_timeout(timeout: object) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, int | float) or not 0 < timeout < float("inf"):
        raise ValueError(f"stable_timeout must be a positive number of seconds, not {timeout!r}")
    return float(timeout)


def changed_box(region: Region, width: int, height: int) -> Rect:
    """The box of the differing pixels of `region`, without the dilation margin (which is not
    there where the box meets an edge of the `width` x `height` image)."""
    left, top = region.x, region.y
    right, bottom = region.x + region.width, region.y + region.height
    if left > 0:
        left += DILATION
    if top > 0:
        top += DILATION
    if right < width:
        right -= DILATION
    if bottom < height:
        bottom -= DILATION
    if right <= left or bottom <= top:
        return region.x, region.y, region.width, region.height
    return left, top, right - left, bottom - top


def settle(first: bytes, shoot: Callable[[], bytes], options: Options, timeout: float, started: float,
           page: Any = None, to_viewport: Callable[[float, float], tuple[float, float]] = lambda x, y: (x, y),
           clock: Callable[[], float] = time.monotonic) -> Settled:
    """Shoot until a capture agrees with the one before it (`first` is the first), by `options`'
    threshold, include_aa and ignore rectangles and no other allowance, until `timeout` seconds
    after `started` (a `clock()` reading). `page` (anything with Playwright's `evaluate`) is asked
    for the elements that kept changing; `to_viewport` maps an image pixel to viewport CSS pixels."""
    agree = Options(options.threshold, options.include_aa, ignore=options.ignore)
    previous = first
    captures = 1
    boxes: list[Rect] = []
    while True:
        current = shoot()
        captures += 1
        verdict, _ = judge(previous, current, agree, _AGREE)
        if verdict.passed:
            return Settled(current, captures, clock() - started)
        if verdict.size_mismatch or not verdict.regions:
            boxes = _merge(boxes, (0, 0, verdict.width, verdict.height))
        for r in verdict.regions:
            boxes = _merge(boxes, changed_box(r, verdict.width, verdict.height))
        previous = current
        if clock() - started >= timeout:
            break
    boxes.sort(key=lambda b: b[2] * b[3], reverse=True)
    shown = boxes[:MAX_CHANGED]
    selectors: list[str | None] = [None] * len(shown)
    if page is not None and shown:
        # Taken now, while the page is as it was captured.
        points = [list(to_viewport(x + w / 2, y + h / 2)) for x, y, w, h in shown]
        found = page.evaluate(_SELECTORS_JS, points)
        selectors = [s if isinstance(s, str) else None for s in found]
    raise Unsettled(captures, clock() - started, timeout, [Changed(b, s) for b, s in zip(shown, selectors)],
                    previous)


def viewport_mapper(scale: float, origin: tuple[float, float]) -> Callable[[float, float], tuple[float, float]]:
    """Image pixels to viewport CSS pixels for a capture at `scale` whose top-left is at `origin`."""
    ox, oy = origin
    return lambda x, y: (x / scale + ox, y / scale + oy)
