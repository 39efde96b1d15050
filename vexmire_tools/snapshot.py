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

from vexmire_tools._compare import (
    DEFAULT_PIXELS,
    Outcome,
    Shifts,
    Tolerance,
    compare_pngs,
    failure_message,
    write_artifacts,
)
from vexmire_tools.regions import RectLike, normalise_rects

__all__ = ["ImageSnapshot", "ImageSource", "Screenshottable", "SnapshotFailure", "SnapshotSettings", "capture"]

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")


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
        threshold: float = 0.1,
        include_aa: bool = False,
        max_diff_pixels: int = DEFAULT_PIXELS,
        max_diff_ratio: float | None = None,
        shifts: Shifts = "fail",
        ignore: Iterable[RectLike] = (),
        mask: Sequence[Any] = (),
    ) -> None:
        tolerance = Tolerance(threshold, include_aa, max_diff_pixels, max_diff_ratio, shifts)
        rects = normalise_rects(ignore)  # bad rectangles fail before any capture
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
        outcome = compare_pngs(baseline, current, tolerance, rects)
        if outcome.passed:
            return
        folder = self._failure_folder(name)
        write_artifacts(outcome, baseline, current, folder, tolerance.threshold)
        raise SnapshotFailure(self._message(outcome, name, tolerance, folder, baseline_path))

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

    @staticmethod
    def _message(
        outcome: Outcome, name: str, tolerance: Tolerance, folder: Path, baseline: Path
    ) -> str:
        text = failure_message(outcome, name, tolerance, folder)
        return f"{text}\n  baseline: {baseline} (--update-snapshots to accept the new image)"
