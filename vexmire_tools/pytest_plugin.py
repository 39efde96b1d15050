"""pytest plugin: the ``image_snapshot`` fixture and ``--update-snapshots``.

Registered through the ``pytest11`` entry point ``vexmire``; the logic lives in
``vexmire_tools.snapshot`` and ``vexmire_tools.verdict``.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from vexmire_tools.snapshot import ImageSnapshot, SnapshotSettings, safe_name

__all__ = ["image_snapshot"]


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vexmire", "screenshot assertions with vexmire")
    group.addoption(
        "--update-snapshots",
        action="store_true",
        default=False,
        help="write or overwrite the baselines of image_snapshot, and pass",
    )
    group.addoption(
        "--vexmire-threads",
        type=int,
        default=None,
        metavar="N",
        help="worker threads of vexmire's pool in this process (0: one per CPU; "
        "default: under pytest-xdist, the CPUs shared out among the workers)",
    )


def _threads_per_worker() -> int | None:
    workers = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if not workers or not workers.isdigit() or int(workers) < 2:
        return None
    return max(1, len(os.sched_getaffinity(0)) // int(workers))


def pytest_configure(config: pytest.Config) -> None:
    threads: int | None = config.getoption("--vexmire-threads")
    if threads is None:
        threads = _threads_per_worker()
    if threads is not None:
        from vexmire_tools import _native

        _native.limit_pool(max(threads, 0))


@pytest.fixture
def image_snapshot(request: pytest.FixtureRequest) -> ImageSnapshot:
    """Assert that an image matches its baseline:
    ``image_snapshot(image, name=None, *, threshold=0.1, include_aa=False, max_diff_pixels=None,
    max_diff_ratio=None, min_ssim=None, shifts="fail", ignore=(), mask=())``; with neither limit
    given nothing may differ."""
    test_file = Path(str(request.node.path))
    rootdir = Path(str(request.config.rootpath))
    return ImageSnapshot(
        SnapshotSettings(
            snapshot_dir=test_file.parent / "__snapshots__" / test_file.stem,
            failure_dir=rootdir / ".vexmire" / "failures" / safe_name(request.node.nodeid),
            test_name=request.node.name,
            update=bool(request.config.getoption("--update-snapshots")),
        )
    )
