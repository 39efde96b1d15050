"""The ``image_snapshot`` assertion, independent of pytest's hooks.

``pytest_plugin`` only wires this into a fixture and a command-line flag.
"""

from __future__ import annotations

import os
import re
import shutil
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol, TypeAlias, cast, runtime_checkable

from vexmire_tools import _native
from vexmire_tools.const import DEFAULT_INCLUDE_AA, DEFAULT_THRESHOLD, Shifts
from vexmire_tools.regions import Rect, RectLike, pack_rects
from vexmire_tools.verdict import Images, Options, Region, Verdict, Want, failure_lines, judge

__all__ = ["ImageSnapshot", "ImageSource", "Screenshottable", "SnapshotFailure", "SnapshotSettings", "capture"]

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
#: What a snapshot computes: explanations and the difference images only when it fails.
_SNAPSHOT = Want(ssim="on_failure", explain="on_failure", diff_image="on_failure")
#: Regions outlined on diff_boxes.png, largest first.
MAX_BOXES = 5
# Outline colour and thickness of the boxes drawn on the difference image.
_BOX_COLOUR = (0, 160, 255)
_BOX_LINE = 2


def safe_name(text: str) -> str:
    """A file-system-safe form of a test id or snapshot name."""
    return _UNSAFE.sub("_", text).strip("._") or "snapshot"


@runtime_checkable
class Screenshottable(Protocol):
    """A Playwright ``Page`` or ``Locator`` (sync API), or anything with the same method."""

    def screenshot(self, **kwargs: Any) -> bytes: ...


class SnapshotFailure(AssertionError):
    """A snapshot did not match its baseline (or had none)."""


def capture(target: Screenshottable, mask: Sequence[Any] = ()) -> bytes:
    """A PNG screenshot with animations disabled and the caret hidden; a Page is captured
    whole (full page), a Locator as its element. ``mask`` locators are passed through."""
    options: dict[str, Any] = {"animations": "disabled", "caret": "hide", "type": "png"}
    if mask:
        options["mask"] = list(mask)
    if hasattr(target, "goto"):  # a Page; a Locator has no goto
        options["full_page"] = True
    return target.screenshot(**options)


#: What ``image_snapshot`` compares: PNG bytes, a path to a PNG, or a Page or Locator.
ImageSource: TypeAlias = bytes | bytearray | memoryview | str | os.PathLike[str] | Screenshottable


def _read(image: ImageSource, mask: Sequence[Any]) -> bytes:
    if isinstance(image, bytes | bytearray | memoryview):
        return bytes(image)
    if isinstance(image, str | os.PathLike):
        return Path(image).read_bytes()
    given = cast(object, image)  # callers without a type checker may pass anything
    if not isinstance(given, Screenshottable):
        raise TypeError(
            "image_snapshot() takes PNG bytes, a path, or a Playwright Page or Locator, "
            f"not {type(given).__name__}"
        )
    return capture(given, mask)


@dataclass
class SnapshotSettings:
    """Where one test's snapshots live and how the run treats them."""

    snapshot_dir: Path  # <test file's folder>/__snapshots__/<test file stem>
    failure_dir: Path  # <rootdir>/.vexmire/failures/<test id>
    test_name: str
    update: bool = False


@dataclass
class ImageSnapshot:
    """The ``image_snapshot`` fixture's value: call it once per image to assert."""

    settings: SnapshotSettings
    _calls: int = 0
    _failures: int = 0
    _names: set[str] = field(default_factory=set[str])

    def __call__(
        self,
        image: ImageSource,
        name: str | None = None,
        *,
        threshold: float = DEFAULT_THRESHOLD,
        include_aa: bool = DEFAULT_INCLUDE_AA,
        max_diff_pixels: int | None = None,
        max_diff_ratio: float | None = None,
        min_ssim: float | None = None,
        shifts: Shifts = "fail",
        ignore: Iterable[RectLike] = (),
        mask: Sequence[Any] = (),
    ) -> None:
        # bad options and rectangles fail before any capture
        options = Options(threshold, include_aa, max_diff_pixels, max_diff_ratio, min_ssim, shifts,
                          tuple(cast(Iterable[Rect], ignore)))
        name = self._name(name)
        if self._calls == 1:
            # Artifacts of an earlier run of this test are stale now.
            shutil.rmtree(self.settings.failure_dir, ignore_errors=True)
        current = _read(image, mask)
        baseline_path = self.settings.snapshot_dir / f"{name}.png"

        if self.settings.update or not baseline_path.exists():
            baseline_path.parent.mkdir(parents=True, exist_ok=True)
            baseline_path.write_bytes(current)
            if not self.settings.update:
                raise SnapshotFailure(
                    f"snapshot {name!r}: no baseline, wrote {baseline_path}; "
                    "run again to compare against it (or pass --update-snapshots)"
                )
            return

        baseline = baseline_path.read_bytes()
        verdict, images = judge(baseline, current, options, _SNAPSHOT)
        if verdict.passed:
            return
        folder = self._failure_folder(name)
        write_artifacts(verdict, images, baseline, current, folder)
        lines = failure_lines(verdict, name)
        lines.append(f"  artifacts: {folder}")
        lines.append(f"  baseline: {baseline_path} (--update-snapshots to accept the new image)")
        raise SnapshotFailure("\n".join(lines))

    def _name(self, name: str | None) -> str:
        self._calls += 1
        if name is None:
            base = safe_name(self.settings.test_name)
            name = base if self._calls == 1 else f"{base}.{self._calls - 1}"
        elif safe_name(name) != name:
            raise ValueError(
                f"snapshot name {name!r} may hold only letters, digits, '.', '_' and '-'"
            )
        if name in self._names:
            raise ValueError(f"snapshot name {name!r} is used twice in this test")
        self._names.add(name)
        return name

    def _failure_folder(self, name: str) -> Path:
        # The first failing snapshot of a test writes into the test's folder itself;
        # any further one into a sub-folder of its own name.
        self._failures += 1
        root = self.settings.failure_dir
        return root if self._failures == 1 else root / name


def _outline(regions: Sequence[Region]) -> bytes:
    rects: list[Rect] = []
    line = _BOX_LINE
    for r in regions:
        x, y, w, h = r.x - line, r.y - line, r.width + 2 * line, r.height + 2 * line
        rects += [(x, y, w, line), (x, y + h - line, w, line), (x, y, line, h), (x + w - line, y, line, h)]
    return pack_rects(rects)


def write_artifacts(verdict: Verdict, images: Images, baseline_png: bytes, current_png: bytes,
                    folder: Path) -> list[Path]:
    """Writes baseline.png, current.png, diff.png, aligned_diff.png (when the row alignment
    decided) and diff_boxes.png (the change regions outlined on the deciding difference image)
    into ``folder``. The difference images follow the snapshot's threshold and include_aa."""
    folder.mkdir(parents=True, exist_ok=True)
    files = {"baseline.png": baseline_png, "current.png": current_png}
    deciding = images.get("diff")
    if "plain_diff" in images:
        files["diff.png"] = images["plain_diff"]
        if deciding is not None:
            files["aligned_diff.png"] = deciding
    elif deciding is not None:
        files["diff.png"] = deciding
    if verdict.regions and deciding is not None:
        files["diff_boxes.png"] = _native.paint_png(deciding, _outline(verdict.regions[:MAX_BOXES]), _BOX_COLOUR)
    written: list[Path] = []
    for name, data in files.items():
        path = folder / name
        path.write_bytes(data)
        written.append(path)
    return written
