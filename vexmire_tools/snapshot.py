"""The ``image_snapshot`` assertion, independent of pytest's hooks.

``pytest_plugin`` only wires this into a fixture, settings and the session's reports: it builds
the `SnapshotSettings` of a test, collects the `SnapshotRecord` of every call, and fails the test
once at its end (`ImageSnapshot.failure_message`).
"""

from __future__ import annotations

import hashlib
import inspect
import math
import os
import re
import shutil
import sys
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Final, Literal, Protocol, TypeAlias, TypedDict, Unpack, cast, runtime_checkable

from vexmire_tools import _native
from vexmire_tools.capture import DEFAULT_TIMEOUT, Unsettled, check_timeout, settle, viewport_mapper, wait_ready
from vexmire_tools.const import DEFAULT_INCLUDE_AA, DEFAULT_THRESHOLD, SHIFTS, Shifts
from vexmire_tools.files import atomic_write, sha256_bytes, variants
from vexmire_tools.regions import IGNORE_COLOUR, Rect, normalise_rects, pack_rects
from vexmire_tools.verdict import Images, Noise, Options, Region, Verdict, Want, failure_lines, judge_many

__all__ = [
    "DEFAULT_PATH_TEMPLATE",
    "UPDATE_MODES",
    "ImageSnapshot",
    "ImageSource",
    "Screenshottable",
    "SnapshotFailure",
    "SnapshotOptions",
    "SnapshotRecord",
    "SnapshotSettings",
    "UpdateMode",
    "capture",
    "resolve_update_mode",
    "safe_name",
]

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
#: Longest name made from a test id (a file name stays well below the usual 255 bytes).
MAX_NAME = 96
#: What a snapshot computes: explanations and the difference images only when it fails, and no
#: change fingerprints (the run report makes its own when the session ends).
_SNAPSHOT = Want(ssim="on_failure", explain="on_failure", diff_image="on_failure", fingerprints=False)
#: Regions outlined on diff_boxes.png, largest first.
MAX_BOXES = 5
# Outline colour and thickness of the boxes drawn on the difference image.
_BOX_COLOUR = (0, 160, 255)
_BOX_LINE = 2

UpdateMode: TypeAlias = Literal["changed", "missing", "all", "none"]
UPDATE_MODES: Final[tuple[UpdateMode, ...]] = ("changed", "missing", "all", "none")
Scale: TypeAlias = Literal["device", "css"]

#: Where a baseline lives. Tokens: {test_dir} (the test file's folder), {test_stem}, {name},
#: {browser} and {platform} (empty for bytes and paths), and {target}: "-<browser>-<platform>"
#: for a Page or Locator, empty otherwise. A relative result is taken from the root directory.
DEFAULT_PATH_TEMPLATE: Final = "{test_dir}/__snapshots__/{test_stem}/{name}{target}.png"
_TOKENS: Final = frozenset({"test_dir", "test_stem", "name", "browser", "platform", "target"})
_PLATFORMS: Final = {"linux": "linux", "darwin": "darwin", "win32": "windows"}


def platform_name() -> str:
    """"linux", "darwin" or "windows" (else Python's own name for the platform)."""
    return _PLATFORMS.get(sys.platform, sys.platform)


def safe_name(text: str) -> str:
    """A file-system-safe form of a test id or snapshot name, distinct for distinct texts.

    A text that is safe and short stays as it is; any other gets the readable part and a short
    hash of the whole text, so that `test_x[/about]` and `test_x[about]` do not meet.
    """
    cleaned = _UNSAFE.sub("_", text).strip("._") or "snapshot"
    if cleaned == text and len(text) <= MAX_NAME:
        return text
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    return f"{cleaned[:MAX_NAME - 9]}-{digest}"


def resolve_update_mode(flag: str | None, ini: str, environ: Mapping[str, str]) -> UpdateMode:
    """The update mode of a run: the command line's, else the ini setting's, else "none" when the
    CI environment variable is set (a CI run never writes baselines), else "missing"."""
    for value, where in ((flag, "--vexmire-update"), (ini.strip() or None, "vexmire_update")):
        if value is not None:
            if value not in UPDATE_MODES:
                raise ValueError(f"{where} must be one of {', '.join(UPDATE_MODES)}, not {value!r}")
            return value
    ci = environ.get("CI", "").strip().lower()
    return "none" if ci not in ("", "0", "false", "no") else "missing"


@runtime_checkable
class Screenshottable(Protocol):
    """A Playwright ``Page`` or ``Locator`` (sync API), or anything with the same method."""

    def screenshot(self) -> bytes: ...


class _BoxSource(Protocol):
    def bounding_box(self) -> Mapping[str, object] | None: ...


#: One entry of ``ignore=``: (x, y, width, height) in image pixels; a mapping with those keys
#: (Playwright's ``bounding_box()``) or a Locator, both in page coordinates (CSS pixels, converted
#: for a Page or Locator capture). None stands for a ``bounding_box()`` of a hidden element and
#: is refused with a message.
IgnoreItem: TypeAlias = Sequence[float] | Mapping[str, Any] | _BoxSource | None


class SnapshotOptions(TypedDict, total=False):
    """The options of one ``image_snapshot`` call; each defaults to the test's ``vexmire`` marker,
    then to the ini settings, then to vexmire's own default."""

    threshold: float
    include_aa: bool
    max_diff_pixels: int | None
    max_diff_ratio: float | None
    min_ssim: float | None
    shifts: Shifts
    noise: Noise
    ignore: Iterable[IgnoreItem]
    mask: Sequence[Any]
    full_page: bool
    scale: Scale
    mask_color: str | None
    stable: bool
    stable_timeout: float


OPTION_NAMES: Final[tuple[str, ...]] = tuple(SnapshotOptions.__annotations__)


class SnapshotFailure(AssertionError):
    """A snapshot did not match its baseline (or had none)."""


@dataclass(frozen=True)
class Capture:
    """A screenshot, the device pixel ratio it was taken at, and where page coordinates start."""

    png: bytes
    scale: float = 1.0
    origin: tuple[float, float] = (0.0, 0.0)
    browser: str | None = None


def _browser_name(target: object) -> str:
    page = getattr(target, "page", target)  # a Locator knows its page
    try:
        return str(page.context.browser.browser_type.name)  # type: ignore[attr-defined]
    except AttributeError:
        return "browser"


def capture(target: Screenshottable, mask: Sequence[Any] = (), *, full_page: bool = True,
            scale: Scale = "device", mask_color: str | None = None) -> Capture:
    """A PNG screenshot with animations disabled and the caret hidden; a Page is captured whole
    (``full_page``) or its viewport, a Locator as its element. ``mask`` locators are passed
    through. The capture knows how page coordinates map onto its pixels."""
    shoot = cast(Any, target)
    options: dict[str, Any] = {"animations": "disabled", "caret": "hide", "type": "png", "scale": scale}
    if mask:
        options["mask"] = list(mask)
    if mask_color is not None:
        options["mask_color"] = mask_color
    is_page = hasattr(target, "goto")  # a Page; a Locator has no goto
    if is_page:
        options["full_page"] = full_page
    png: bytes = shoot.screenshot(**options)
    page = shoot if is_page else getattr(shoot, "page", None)
    ratio, origin = 1.0, (0.0, 0.0)
    if page is not None and hasattr(page, "evaluate"):
        dpr, sx, sy = page.evaluate("[window.devicePixelRatio, window.scrollX, window.scrollY]")
        ratio = float(dpr) if scale == "device" else 1.0
        if is_page:
            # bounding_box() is relative to the viewport; a full-page image starts at the top
            origin = (-float(sx), -float(sy)) if full_page else (0.0, 0.0)
        else:
            box = shoot.bounding_box()
            if box is not None:
                origin = (float(box["x"]), float(box["y"]))
    return Capture(png, ratio, origin, _browser_name(target))


#: What ``image_snapshot`` compares: PNG bytes, a path to a PNG, or a Page or Locator.
ImageSource: TypeAlias = bytes | bytearray | memoryview | str | os.PathLike[str] | Screenshottable


def _page_rect(box: Mapping[str, Any], shot: Capture) -> Rect:
    """A rectangle in page coordinates (already checked), in the capture's pixels, covering every
    pixel it touches."""
    x, y, w, h = (float(box[k]) for k in ("x", "y", "width", "height"))
    ox, oy = shot.origin
    left, top = math.floor((x - ox) * shot.scale), math.floor((y - oy) * shot.scale)
    right, bottom = math.ceil((x + w - ox) * shot.scale), math.ceil((y + h - oy) * shot.scale)
    return left, top, right - left, bottom - top


def _split_ignore(items: Iterable[IgnoreItem]) -> tuple[list[object], list[tuple[int, _BoxSource]]]:
    """The rectangles and the locators of ``ignore=``, each checked (a bad one named by its index)."""
    if isinstance(items, str | bytes | bytearray | Mapping):
        normalise_rects(cast(Any, items))  # raises the usual message
    rects: list[object] = []
    locators: list[tuple[int, _BoxSource]] = []
    checked: list[object] = []
    for index, item in enumerate(list(cast(Iterable[Any], items))):
        if item is None:
            raise ValueError(f"ignore[{index}] is None: the element has no bounding box (is it visible?)")
        if hasattr(item, "bounding_box") and not isinstance(item, Mapping | Sequence):
            locators.append((index, cast(_BoxSource, item)))
            checked.append((0, 0, 0, 0))
        else:
            rects.append(cast(object, item))
            checked.append(cast(object, item))
    normalise_rects(cast(Any, checked))
    return rects, locators


@dataclass(frozen=True)
class SnapshotSettings:
    """Where one test's snapshots live and how the run treats them."""

    test_file: Path
    rootdir: Path
    failure_dir: Path  # <artifacts folder>/<test id>
    test_name: str  # the default snapshot name (the test's name, without the browser)
    test_id: str = ""
    update: UpdateMode = "missing"
    path_template: str = DEFAULT_PATH_TEMPLATE
    defaults: Mapping[str, object] = field(default_factory=dict[str, object])
    #: Record every call and fail once at the end (the plugin), or raise at the failing call.
    soft: bool = False

    def baseline_path(self, name: str, browser: str | None) -> Path:
        target = f"-{browser}-{platform_name()}" if browser else ""
        values = {"test_dir": str(self.test_file.parent), "test_stem": self.test_file.stem, "name": name,
                  "browser": browser or "", "platform": platform_name() if browser else "", "target": target}
        unknown = sorted(set(re.findall(r"{([^{}]*)}", self.path_template)) - _TOKENS)
        if unknown:
            raise ValueError(f"vexmire_snapshot_path {self.path_template!r} has unknown tokens: "
                             + ", ".join(unknown) + f" (known: {', '.join(sorted(_TOKENS))})")
        path = Path(self.path_template.format_map(values))
        return path if path.is_absolute() else self.rootdir / path


Outcome: TypeAlias = Literal["passed", "failed", "written", "updated"]


@dataclass
class SnapshotRecord:
    """One call's outcome: what a session summary, a run report and CI annotations need."""

    test_id: str
    name: str
    baseline: Path
    outcome: Outcome
    options: Options
    current: bytes
    #: The baseline as it was compared (before any update), None when there was none.
    compared: bytes | None
    seconds: float
    verdict: Verdict | None = None
    artifacts: Path | None = None
    message: str | None = None
    files: list[Path] = field(default_factory=list[Path])
    #: The file `compared` came from: the baseline or the closest (or matching) variant.
    compared_path: Path | None = None
    #: Every accepted image of the snapshot as it was read (the baseline and its variants).
    accepted: dict[Path, str] = field(default_factory=dict[Path, str])
    #: What the run should say even when the snapshot passed (a variant that was skipped).
    notes: list[str] = field(default_factory=list[str])


Recorder: TypeAlias = Callable[[SnapshotRecord], None]


@dataclass
class ImageSnapshot:
    """The ``image_snapshot`` fixture's value: call it once per image to assert."""

    settings: SnapshotSettings
    recorder: Recorder | None = None
    records: list[SnapshotRecord] = field(default_factory=list[SnapshotRecord])
    _calls: int = 0
    _failures: int = 0
    _names: dict[str, str] = field(default_factory=dict[str, str])

    def __call__(self, image: ImageSource, name: str | None = None, **options: Unpack[SnapshotOptions]) -> None:
        __tracebackhide__ = True
        started = time.perf_counter()
        given = cast(dict[str, object], options)
        unknown = sorted(set(given) - set(OPTION_NAMES))
        if unknown:
            raise TypeError(f"image_snapshot() got unexpected keyword arguments: {', '.join(unknown)}")
        o = cast(dict[str, Any], {**self.settings.defaults, **given})
        rect_items, locators = _split_ignore(o.get("ignore", ()))
        shifts = o.get("shifts", "fail")
        if shifts not in SHIFTS:
            raise ValueError(f"shifts must be 'fail' or 'absorb', not {shifts!r}")
        scale = o.get("scale", "device")
        if scale not in ("device", "css"):
            raise ValueError(f"scale must be 'device' or 'css', not {scale!r}")
        stable = o.get("stable", True)
        if not isinstance(stable, bool):
            raise TypeError(f"stable must be True or False, not {stable!r}")
        timeout = check_timeout(o.get("stable_timeout", DEFAULT_TIMEOUT))
        # bad options and rectangles fail before any capture
        Options(o.get("threshold", DEFAULT_THRESHOLD), o.get("include_aa", DEFAULT_INCLUDE_AA),
                o.get("max_diff_pixels"), o.get("max_diff_ratio"), o.get("min_ssim"), shifts,
                noise=o.get("noise", "none"))
        name = self._name(name)
        if self._calls == 1:
            # Artifacts of an earlier run of this test are stale now.
            shutil.rmtree(self.settings.failure_dir, ignore_errors=True)

        clock = time.monotonic()
        if stable and isinstance(image, Screenshottable):
            page = getattr(image, "page", image)
            if hasattr(page, "evaluate"):
                wait_ready(page, timeout)
        shot = self._read(image, o, scale)
        rects: list[Rect] = []
        for item in rect_items:
            if isinstance(item, Mapping) and shot.browser is not None:
                rects.append(_page_rect(cast(Mapping[str, Any], item), shot))
            else:
                rects += normalise_rects([cast(Any, item)])

        def painted(png: bytes) -> bytes:
            if not locators:
                return png
            boxes: list[Rect] = []
            for index, loc in locators:
                box = loc.bounding_box()
                if box is None:
                    raise ValueError(f"ignore[{index}]: the locator has no bounding box (is it visible?)")
                boxes.append(_page_rect(cast(Mapping[str, Any], box), shot))
            # Painted on this capture only: each image hides its own element where it is.
            return _native.paint_png(png, pack_rects(boxes), IGNORE_COLOUR[:3])

        current = painted(shot.png)
        opts = Options(o.get("threshold", DEFAULT_THRESHOLD), o.get("include_aa", DEFAULT_INCLUDE_AA),
                       o.get("max_diff_pixels"), o.get("max_diff_ratio"), o.get("min_ssim"), shifts, tuple(rects),
                       noise=o.get("noise", "none"))
        path = self.settings.baseline_path(name, shot.browser)
        self._claim(name, path)
        record: SnapshotRecord | None = None
        if stable and shot.browser is not None:
            target = cast(Screenshottable, image)
            page = getattr(target, "page", target)
            try:
                current = settle(current, lambda: painted(self._read(image, o, scale).png), opts, timeout, clock,
                                 page if hasattr(page, "evaluate") else None,
                                 viewport_mapper(shot.scale, shot.origin)).png
            except Unsettled as exc:
                record = self._unsettled(name, path, exc, opts, started)
        if record is None:
            record = self._compare(name, path, current, opts, started)
        self.records.append(record)
        if self.recorder is not None:
            self.recorder(record)
        if record.message is not None and not self.settings.soft:
            raise SnapshotFailure(record.message)

    def _read(self, image: ImageSource, o: Mapping[str, Any], scale: Scale) -> Capture:
        if isinstance(image, bytes | bytearray | memoryview):
            return Capture(bytes(image))
        if isinstance(image, str | os.PathLike):
            return Capture(Path(image).read_bytes())
        given = cast(object, image)  # callers without a type checker may pass anything
        if not isinstance(given, Screenshottable):
            raise TypeError(
                "image_snapshot() takes PNG bytes, a path, or a Playwright Page or Locator, "
                f"not {type(given).__name__}"
            )
        return capture(given, o.get("mask", ()), full_page=bool(o.get("full_page", True)), scale=scale,
                       mask_color=o.get("mask_color"))

    def _unsettled(self, name: str, path: Path, exc: Unsettled, opts: Options, started: float) -> SnapshotRecord:
        try:
            baseline: bytes | None = path.read_bytes()
        except OSError:
            baseline = None
        folder = self._failure_folder(name)
        written = write_artifacts(None, {}, baseline, exc.last, folder)
        lines = exc.lines(name)
        lines.append(f"  artifacts: {folder}")
        return SnapshotRecord(self.settings.test_id, name, path, "failed", opts, exc.last, baseline,
                              time.perf_counter() - started, artifacts=folder, files=written,
                              message="\n".join(lines))

    def _compare(self, name: str, path: Path, current: bytes, opts: Options, started: float) -> SnapshotRecord:
        mode = self.settings.update
        try:
            baseline: bytes | None = path.read_bytes()
        except FileNotFoundError:
            baseline = None

        accepted: dict[Path, str] = {} if baseline is None else {path: sha256_bytes(baseline)}
        compared, compared_path = baseline, path
        notes: list[str] = []

        def record(outcome: Outcome, **kw: Any) -> SnapshotRecord:
            return SnapshotRecord(self.settings.test_id, name, path, outcome, opts, current, compared,
                                  time.perf_counter() - started, compared_path=compared_path,
                                  accepted=accepted, notes=notes, **kw)

        if baseline is None:
            if mode == "none":
                folder = self._failure_folder(name)
                written = write_artifacts(None, {}, None, current, folder)
                return record("failed", artifacts=folder, files=written, message=(
                    f"snapshot {name!r}: no baseline at {path}; not written, as baselines are not "
                    f"updated in this run (CI is set, or --vexmire-update=none)\n  artifacts: {folder}"))
            atomic_write(path, current)
            if mode == "missing":
                return record("written", message=(
                    f"snapshot {name!r}: no baseline, wrote {path}; "
                    "run again to compare against it (or pass --vexmire-update)"))
            return record("written")

        [(verdict, images)] = judge_many([(baseline, current)], opts, _SNAPSHOT)
        if not verdict.passed and verdict.status != "error":
            # The variants are read only when the baseline itself does not match.
            matched, candidates = self._variants((path, baseline, verdict, images), current, opts, accepted, notes)
            if matched is not None or candidates:
                best = matched or min(candidates, key=_distance)
                compared_path, compared, verdict, images = best
                if verdict.passed:
                    if mode == "all" and compared != current:
                        atomic_write(compared_path, current)
                        return record("updated", verdict=verdict)
                    return record("passed", verdict=verdict)
        if verdict.passed:
            if mode == "all" and baseline != current:
                atomic_write(path, current)
                return record("updated", verdict=verdict)
            return record("passed", verdict=verdict)
        if mode in ("changed", "all"):
            atomic_write(path, current)
            return record("updated", verdict=verdict)
        folder = self._failure_folder(name)
        if verdict.status == "error":
            written = write_artifacts(verdict, {}, baseline, current, folder)
            if verdict.error_side == "baseline":
                text = (f"snapshot {name!r}: the baseline {path} cannot be read as a PNG ({verdict.error}); "
                        "restore it from version control, or delete it and run again to write a new one")
            else:
                text = f"snapshot {name!r}: cannot compare with {path}: {verdict.error}"
            return record("failed", verdict=verdict, artifacts=folder, files=written,
                          message=f"{text}\n  artifacts: {folder}")
        written = write_artifacts(verdict, images, compared, current, folder)
        lines = failure_lines(verdict, name)
        others = [p for p in accepted if p != compared_path]
        if others:
            lines.append(f"  closest of {len(accepted)} accepted images: {compared_path.name}")
        lines += [f"  {note}" for note in notes]
        lines.append(f"  artifacts: {folder}")
        lines.append(f"  baseline: {path} (--vexmire-update to accept the new image)")
        return record("failed", verdict=verdict, artifacts=folder, files=written, message="\n".join(lines))

    def _variants(self, main: _Candidate, current: bytes, opts: Options, accepted: dict[Path, str],
                  notes: list[str]) -> tuple[_Candidate | None, list[_Candidate]]:
        """The first variant of `path` that `current` matches, else every variant's verdict. A
        variant that cannot be read, is not a PNG or has another size than the baseline is named
        in `notes` and left out."""
        path, main_verdict = main[0], main[2]
        files: list[tuple[Path, bytes]] = []
        for variant in variants(path):
            try:
                files.append((variant, variant.read_bytes()))
            except OSError as exc:
                notes.append(f"variant {variant.name} skipped: cannot be read ({exc.strerror or exc})")
        if not files:
            return None, []
        judged = judge_many([(data, current) for _, data in files], opts, _SNAPSHOT)
        candidates: list[_Candidate] = []
        for (variant, data), (verdict, images) in zip(files, judged):
            if verdict.status == "error" and verdict.error_side == "baseline":
                notes.append(f"variant {variant.name} skipped: not a PNG ({verdict.error})")
                continue
            size, own = main_verdict.baseline_size, verdict.baseline_size
            if size is not None and own is not None and own != size:
                (w, h), (bw, bh) = own, size
                notes.append(f"variant {variant.name} skipped: it is {w}x{h}, the baseline {bw}x{bh}")
                continue
            accepted[variant] = sha256_bytes(data)
            candidates.append((variant, data, verdict, images))
        matched = next((c for c in candidates if c[2].passed), None)
        if matched is not None:
            return matched, candidates
        # The baseline competes for "closest" too.
        return None, [main, *candidates] if candidates else []

    def _name(self, name: str | None) -> str:
        __tracebackhide__ = True
        self._calls += 1
        if name is None:
            base = safe_name(self.settings.test_name)
            return base if self._calls == 1 else f"{base}.{self._calls - 1}"
        if _UNSAFE.search(name) or name.strip("._") != name or not name:
            raise ValueError(
                f"snapshot name {name!r} may hold only letters, digits, '.', '_' and '-'"
            )
        return safe_name(name)

    def _claim(self, name: str, path: Path) -> None:
        __tracebackhide__ = True
        call = _caller()
        first = self._names.get(str(path))
        if first is not None:
            raise ValueError(f"snapshot {name!r} ({call}) uses the baseline {path}, as the call at "
                             f"{first} in this test already does; give one of them another name")
        self._names[str(path)] = call

    def _failure_folder(self, name: str) -> Path:
        # The first failing snapshot of a test writes into the test's folder itself;
        # any further one into a sub-folder of its own name.
        self._failures += 1
        root = self.settings.failure_dir
        return root if self._failures == 1 else root / name

    def failure_message(self) -> str | None:
        """Every failing snapshot of the test in one message, or None when none failed."""
        failed = [r.message for r in self.records if r.message is not None]
        if not failed:
            return None
        if len(failed) == 1:
            return failed[0]
        return f"{len(failed)} of {len(self.records)} snapshots failed:\n" + "\n".join(failed)


_Candidate: TypeAlias = tuple[Path, bytes, Verdict, Images]


def _distance(candidate: _Candidate) -> tuple[int, int]:
    """Closer first: a pair of one size before a pair of two, then fewer differing pixels."""
    verdict = candidate[2]
    return (1 if verdict.size_mismatch or verdict.count is None else 0, verdict.count or 0)


def _caller() -> str:
    """file:line of the test code that called image_snapshot."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame = inspect.currentframe()
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == here:
        frame = frame.f_back
    if frame is None:
        return "?"
    return f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_lineno}"


def _outline(regions: Sequence[Region]) -> bytes:
    rects: list[Rect] = []
    line = _BOX_LINE
    for r in regions:
        x, y, w, h = r.x - line, r.y - line, r.width + 2 * line, r.height + 2 * line
        rects += [(x, y, w, line), (x, y + h - line, w, line), (x, y, line, h), (x + w - line, y, line, h)]
    return pack_rects(rects)


def write_artifacts(verdict: Verdict | None, images: Images, baseline_png: bytes | None, current_png: bytes,
                    folder: Path) -> list[Path]:
    """Writes baseline.png (when there is one), current.png, diff.png, aligned_diff.png (when the
    row alignment decided) and diff_boxes.png (the change regions outlined on the deciding
    difference image) into ``folder``. The difference images follow the snapshot's threshold and
    include_aa."""
    folder.mkdir(parents=True, exist_ok=True)
    files = {"current.png": current_png} if baseline_png is None else {"baseline.png": baseline_png,
                                                                         "current.png": current_png}
    deciding = images.get("diff")
    if "plain_diff" in images:
        files["diff.png"] = images["plain_diff"]
        if deciding is not None:
            files["aligned_diff.png"] = deciding
    elif deciding is not None:
        files["diff.png"] = deciding
    if verdict is not None and verdict.regions and deciding is not None:
        files["diff_boxes.png"] = _native.paint_png(deciding, _outline(verdict.regions[:MAX_BOXES]), _BOX_COLOUR)
    written: list[Path] = []
    for name, data in files.items():
        path = folder / name
        path.write_bytes(data)
        written.append(path)
    return written
