"""pytest plugin: the ``image_snapshot`` fixture, its settings, and the session's reports.

Registered through the ``pytest11`` entry point ``vexmire``. The assertion lives in
``vexmire_tools.snapshot``, the run report in ``vexmire_tools.runreport``; this module reads the
settings, fails a test once at its end, and gathers the records of every snapshot (from each
pytest-xdist worker) into the summary, the run report, JUnit attachments and CI annotations.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
from collections.abc import Generator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Final, cast

import pytest

from vexmire_tools import ci
from vexmire_tools.capture import DEFAULT_TIMEOUT
from vexmire_tools.const import DEFAULT_INCLUDE_AA, DEFAULT_THRESHOLD
from vexmire_tools.snapshot import (
    DEFAULT_PATH_TEMPLATE,
    OPTION_NAMES,
    UPDATE_MODES,
    ImageSnapshot,
    SnapshotRecord,
    SnapshotSettings,
    UpdateMode,
    resolve_update_mode,
    safe_name,
)

__all__ = ["image_snapshot"]

_UPDATE_HELP = ("how baselines are written: changed (the bare flag: failing and missing ones), "
                "missing (the default; a test that writes one still fails), all, or none (the "
                "default when CI is set: nothing is written, a missing baseline fails)")
# (ini name, help, type, default); the fixture's options take the part after "vexmire_".
_INI: Final[list[tuple[str, str, str, object]]] = [
    ("vexmire_update", "update mode when --vexmire-update is not given: changed, missing, all or none "
     "(default: none when the CI environment variable is set, else missing)", "string", ""),
    ("vexmire_snapshot_path", "where baselines live; tokens {test_dir} {test_stem} {name} {browser} "
     "{platform} {target} (-browser-platform for pages and locators); relative to the root directory",
     "string", DEFAULT_PATH_TEMPLATE),
    ("vexmire_artifacts_dir", "folder of the failures' images, relative to the root directory",
     "string", ".vexmire/failures"),
    ("vexmire_report_dir", "folder of the run's review report, relative to the root directory "
     "(empty: none)", "string", ".vexmire/report"),
    ("vexmire_threshold", f"image_snapshot's default threshold (default {DEFAULT_THRESHOLD:g})", "string", ""),
    ("vexmire_include_aa", f"image_snapshot's default include_aa (default {DEFAULT_INCLUDE_AA})", "string", ""),
    ("vexmire_max_diff_pixels", "image_snapshot's default max_diff_pixels", "string", ""),
    ("vexmire_max_diff_ratio", "image_snapshot's default max_diff_ratio", "string", ""),
    ("vexmire_min_ssim", "image_snapshot's default min_ssim", "string", ""),
    ("vexmire_shifts", "image_snapshot's default shifts: fail or absorb", "string", ""),
    ("vexmire_noise", "image_snapshot's default noise: none, or render to excuse rendering noise "
     "between machines", "string", ""),
    ("vexmire_full_page", "capture whole pages (true) or only the viewport (false)", "string", ""),
    ("vexmire_scale", "capture at the device pixel ratio (device) or one pixel per CSS pixel (css)",
     "string", ""),
    ("vexmire_mask_color", "colour of mask= boxes, as CSS (default Playwright's pink)", "string", ""),
    ("vexmire_stable", "shoot pages and locators until two captures in a row agree (default true)",
     "string", ""),
    ("vexmire_stable_timeout", f"seconds a stable capture may take (default {DEFAULT_TIMEOUT:g})", "string", ""),
]
_WORKER_KEY: Final = "vexmire_records"
_STAGE_KEY: Final = "vexmire_stage"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vexmire", "screenshot assertions with vexmire")
    group.addoption("--vexmire-update", nargs="?", const="changed", default=None, dest="vexmire_update",
                    metavar="MODE", help=_UPDATE_HELP + "; write --vexmire-update=MODE")
    group.addoption("--vexmire-prune", action="store_true", default=False,
                    help="delete the baselines no test asked for (only after a run of every test)")
    group.addoption(
        "--vexmire-threads",
        type=int,
        default=None,
        metavar="N",
        help="worker threads of vexmire's pool in this process (0: one per CPU; "
        "default: under pytest-xdist, the CPUs shared out among the workers)",
    )
    for name, text, kind, default in _INI:
        parser.addini(name, text, type=cast(Any, kind), default=default)


def _taken(parser: pytest.Parser, flag: str) -> bool:
    groups = [parser._anonymous, *parser._groups]  # pyright: ignore[reportPrivateUsage] - pytest offers no query
    return any(flag in opt.names() for g in groups for opt in g.options)


@pytest.hookimpl(wrapper=True)
def pytest_load_initial_conftests(early_config: pytest.Config, parser: pytest.Parser,
                                  args: list[str]) -> Generator[None, None, None]:
    # Every plugin and the initial conftests have added their options by now: --update-snapshots
    # is vexmire's only when nobody else has it, so that pytest always starts.
    yield
    flags = ["--vexmire-update"]
    if not _taken(parser, "--update-snapshots"):
        parser.getgroup("vexmire").addoption(
            "--update-snapshots", nargs="?", const="changed", default=None, dest="vexmire_update",
            metavar="MODE", help="the same as --vexmire-update (when no other plugin has taken it)")
        flags.append("--update-snapshots")
    # "--vexmire-update tests/" must not take "tests/" as the mode: a bare flag means "changed".
    i = 0
    while i < len(args):
        if args[i] == "--":
            break
        if args[i] in flags:
            if i + 1 < len(args) and args[i + 1] in UPDATE_MODES:
                args[i:i + 2] = [f"{args[i]}={args[i + 1]}"]
            else:
                args[i] = f"{args[i]}=changed"
        i += 1


def _threads_per_worker() -> int | None:
    workers = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if not workers or not workers.isdigit() or int(workers) < 2:
        return None
    return max(1, len(os.sched_getaffinity(0)) // int(workers))


@dataclass
class _Run:
    """What this process knows of the session's snapshots."""

    config: pytest.Config
    mode: UpdateMode
    run_dir: Path  # the session's stages, one per process, until the session ends
    stage: Path  # this process's part of the run report
    records: list[dict[str, Any]] = field(default_factory=list[dict[str, Any]])  # the session's
    own: list[dict[str, Any]] = field(default_factory=list[dict[str, Any]])  # this process's
    incomplete: list[str] = field(default_factory=list[str])
    items: int = 0

    @property
    def rootdir(self) -> Path:
        return Path(str(self.config.rootpath))


_RUN = pytest.StashKey[_Run]()


def _is_worker(config: pytest.Config) -> bool:
    return hasattr(config, "workerinput")


def _ini_path(config: pytest.Config, name: str) -> Path | None:
    value = str(config.getini(name)).strip()
    if not value:
        return None
    path = Path(value)
    return path if path.is_absolute() else Path(str(config.rootpath)) / path


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "vexmire(**options): defaults of image_snapshot for this test (threshold, "
        "max_diff_pixels, shifts, ...)")
    threads: int | None = config.getoption("--vexmire-threads")
    if threads is None:
        threads = _threads_per_worker()
    if threads is not None:
        from vexmire_tools import _native

        _native.limit_pool(max(threads, 0))
    try:
        mode = resolve_update_mode(config.getoption("vexmire_update"), str(config.getini("vexmire_update")),
                                   os.environ)
    except ValueError as exc:
        raise pytest.UsageError(str(exc)) from None
    if _is_worker(config):
        workerinput = cast(Any, config).workerinput
        run_dir = Path(workerinput[_STAGE_KEY])
        stage = run_dir / str(workerinput["workerid"])
    else:
        report = _ini_path(config, "vexmire_report_dir")
        parent = (report.parent if report is not None else Path(str(config.rootpath)) / ".vexmire")
        parent.mkdir(parents=True, exist_ok=True)
        run_dir = Path(tempfile.mkdtemp(prefix=".vexmire-run-", dir=parent))
        stage = run_dir / "main"
    config.stash[_RUN] = _Run(config, mode, run_dir, stage)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node: Any) -> None:  # pytest-xdist: hand each worker the run folder
    node.workerinput[_STAGE_KEY] = str(node.config.stash[_RUN].run_dir)


def _full_run(config: pytest.Config) -> str | None:
    """Why this run may not select every test, or None."""
    option = config.option
    if getattr(option, "keyword", "") or getattr(option, "markexpr", ""):
        return "-k or -m selects tests"
    if getattr(option, "lf", False) or getattr(option, "deselect", None) or getattr(option, "exitfirst", False):
        return "--lf, --deselect or -x"
    for arg in config.args:
        if "::" in arg or not Path(arg).is_dir():
            return f"the argument {arg} selects part of the tests"
    return None


def pytest_sessionstart(session: pytest.Session) -> None:
    config = session.config
    if _is_worker(config):
        return
    artifacts = _ini_path(config, "vexmire_artifacts_dir")
    if artifacts is not None and _full_run(config) is None and artifacts.is_dir():
        # Failures of tests that pass now, or that no longer exist, are stale.
        shutil.rmtree(artifacts, ignore_errors=True)


def pytest_deselected(items: list[pytest.Item]) -> None:
    if items:
        config = items[0].config
        if _RUN in config.stash:
            config.stash[_RUN].incomplete.append(f"{len(items)} tests deselected")


def pytest_collectreport(report: pytest.CollectReport) -> None:
    if report.failed:
        config = getattr(report, "config", None)
        if config is not None and _RUN in config.stash:
            config.stash[_RUN].incomplete.append("a collection error")


def _defaults(config: pytest.Config, node: pytest.Item) -> dict[str, object]:
    """The ini settings, then the closest `vexmire` marker, as image_snapshot's defaults."""
    found: dict[str, object] = {}
    for name in OPTION_NAMES:
        text = str(config.getini(f"vexmire_{name}")).strip() if f"vexmire_{name}" in _INI_NAMES else ""
        if text:
            found[name] = _ini_value(name, text)
    for mark in reversed(list(node.iter_markers("vexmire"))):
        if mark.args:
            raise pytest.UsageError(f"{node.nodeid}: the vexmire marker takes keyword arguments only")
        unknown = sorted(set(mark.kwargs) - set(OPTION_NAMES))
        if unknown:
            raise pytest.UsageError(f"{node.nodeid}: the vexmire marker has unknown options: {', '.join(unknown)}")
        found.update(mark.kwargs)
    return found


_INI_NAMES: Final = frozenset(name for name, *_ in _INI)


def _ini_value(name: str, text: str) -> object:
    try:
        if name in ("include_aa", "full_page", "stable"):
            if text.lower() not in ("true", "false", "1", "0", "yes", "no"):
                raise ValueError
            return text.lower() in ("true", "1", "yes")
        if name == "max_diff_pixels":
            return int(text)
        if name in ("threshold", "max_diff_ratio", "min_ssim", "stable_timeout"):
            return float(text)
    except ValueError:
        raise pytest.UsageError(f"vexmire_{name} = {text!r} is not a valid value") from None
    return text


def _test_name(item: pytest.Item) -> str:
    """The test's name without the browser pytest-playwright puts into it: the browser is a part
    of the baseline's path already."""
    name = item.name
    callspec = getattr(item, "callspec", None)
    browser = callspec.params.get("browser_name") if callspec is not None else None
    if isinstance(browser, str) and name.endswith("]") and "[" in name:
        base, _, ids = name[:-1].partition("[")
        rest = [part for part in ids.split("-") if part != browser]
        return f"{base}[{'-'.join(rest)}]" if rest else base
    return name


@pytest.fixture
def image_snapshot(request: pytest.FixtureRequest) -> ImageSnapshot:
    """Assert that an image matches its baseline: ``image_snapshot(image, name=None, **options)``
    with the options threshold, include_aa, max_diff_pixels, max_diff_ratio, min_ssim, shifts,
    noise, ignore, mask, full_page, scale, mask_color, stable and stable_timeout (defaults: the
    test's vexmire marker, then the vexmire_* ini settings). Every call is compared; the test fails
    once, at its end."""
    config = request.config
    run = config.stash[_RUN]
    node = request.node
    assert isinstance(node, pytest.Item)
    artifacts = _ini_path(config, "vexmire_artifacts_dir") or run.rootdir / ".vexmire" / "failures"
    settings = SnapshotSettings(
        test_file=Path(str(node.path)),
        rootdir=run.rootdir,
        failure_dir=artifacts / safe_name(node.nodeid),
        test_name=_test_name(node),
        test_id=node.nodeid,
        update=run.mode,
        path_template=str(config.getini("vexmire_snapshot_path")) or DEFAULT_PATH_TEMPLATE,
        defaults=_defaults(config, node),
        soft=True,
    )
    snapshot = ImageSnapshot(settings, recorder=lambda r: _record(run, node, r))
    node.stash[_SNAPSHOT] = snapshot
    return snapshot


_SNAPSHOT = pytest.StashKey[ImageSnapshot]()


def _record(run: _Run, item: pytest.Item, record: SnapshotRecord) -> None:
    from vexmire_tools import runreport

    staged = runreport.stage(run.stage, run.rootdir, item, record)
    run.own.append(staged)
    run.records.append(staged)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, None, None]:
    __tracebackhide__ = True
    yield
    snapshot = item.stash.get(_SNAPSHOT, None)
    message = None if snapshot is None else snapshot.failure_message()
    if message is not None:
        # Only the snapshots' own lines: no traceback of the plugin or of other wrappers.
        pytest.fail(message, pytrace=False)


def pytest_collection_finish(session: pytest.Session) -> None:
    session.config.stash[_RUN].items = len(session.items)


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    config = session.config
    run = config.stash[_RUN]
    if session.shouldstop or session.shouldfail or exitstatus == pytest.ExitCode.INTERRUPTED:
        run.incomplete.append("the run stopped early")
    from vexmire_tools import runreport

    runreport.finish_stage(run.stage, run.own)
    if _is_worker(config):
        cast(Any, config).workeroutput[_WORKER_KEY] = json.dumps(
            {"records": run.own, "incomplete": run.incomplete, "items": run.items})


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: Any, error: object) -> None:  # pytest-xdist: a worker's records
    run: _Run = node.config.stash[_RUN]
    data = getattr(node, "workeroutput", {}).get(_WORKER_KEY)
    if data is None:
        run.incomplete.append("a worker ended without its records")
        return
    part = json.loads(data)
    run.records += part["records"]
    run.incomplete += part["incomplete"]
    run.items += part["items"]


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int, config: pytest.Config) -> None:
    if _is_worker(config):
        return
    from vexmire_tools import runreport

    run = config.stash[_RUN]
    complete = _full_run(config) is None and not run.incomplete
    unused = runreport.unused_baselines(run.rootdir, run.records, str(config.getini("vexmire_snapshot_path"))
                                        or DEFAULT_PATH_TEMPLATE, config) if complete and run.records else []
    pruned = False
    if config.getoption("vexmire_prune"):
        if not complete:
            why = _full_run(config) or "; ".join(dict.fromkeys(run.incomplete))
            terminalreporter.write_line(f"vexmire: not pruning: this run did not select every test ({why})",
                                        yellow=True)
        else:
            for path in unused:
                path.unlink(missing_ok=True)
            pruned = True
    report_dir = _ini_path(config, "vexmire_report_dir")
    written = None
    if run.records and report_dir is not None:
        written = runreport.publish(run.run_dir, report_dir, run.rootdir)
    if not run.records:
        return
    lines = runreport.summary_lines(run.records, unused, pruned, run.rootdir)
    terminalreporter.section("vexmire")
    for line in lines:
        terminalreporter.write_line(line)
    if written is not None:
        terminalreporter.write_line(f"review report: {written / 'index.html'}")
    ci.github_snapshots(run.records, terminalreporter.write_line)
    _junit_attachments(config, run.records)


def pytest_unconfigure(config: pytest.Config) -> None:
    run = config.stash.get(_RUN, None)
    if run is not None and not _is_worker(config):
        shutil.rmtree(run.run_dir, ignore_errors=True)


def _junit_attachments(config: pytest.Config, records: list[dict[str, Any]]) -> None:
    path = getattr(config.option, "xmlpath", None)
    if path:
        # pytest writes the file in its own sessionfinish, before this summary
        from vexmire_tools import runreport

        runreport.junit_attachments(Path(path), records, Path(str(config.rootpath)))


def pytest_report_header(config: pytest.Config) -> str | None:
    run = config.stash.get(_RUN, None)
    if run is None or _is_worker(config):
        return None
    return f"vexmire: baselines {'never written (update mode none)' if run.mode == 'none' else 'update mode ' + run.mode}"


if sys.version_info < (3, 12):  # pragma: no cover
    raise ImportError("vexmire needs Python 3.12 or later")
