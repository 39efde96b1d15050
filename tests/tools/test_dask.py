"""`vexmire report --dask`: the chunks run on a distributed cluster and the report is the local one."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest
from conftest import report_differences

from vexmire_tools.cli import main

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, one thread each, started and stopped here."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, scheduler_port=0) as c:
        yield c


def same_tree(a: pathlib.Path, b: pathlib.Path) -> list[str]:
    return report_differences(a, b)


@pytest.mark.parametrize("options", [[], ["--shifts", "absorb", "--max-diff-pixels", "64"]])
def test_cluster_report_equals_the_local_one(capsys, folders, tmp_path, cluster, options):
    b, c = folders
    codes = []
    for out, extra in [("local", []), ("dask", ["--dask", cluster.scheduler_address])]:
        codes.append(main(["report", str(b), str(c), "--out", str(tmp_path / out), "--chunk-size", "2",
                           *options, *extra]))
    assert codes == [1, 1]
    assert same_tree(tmp_path / "local", tmp_path / "dask") == []
    statuses = {p["name"]: p["status"] for p in json.loads((tmp_path / "dask" / "report.json").read_text())["pairs"]}
    assert statuses["sub/changed.png"] == "changed"
    assert statuses["shifted.png"] == ("shifted" if options else "changed")
    # the chunks ran as tasks of the cluster: 6 pairs in chunks of 2
    done = cluster.scheduler.task_prefixes["judge_chunk"].state_counts["memory"]
    assert done >= 3


def test_unreachable_scheduler_is_an_error_of_the_command(capsys, folders, tmp_path):
    b, c = folders
    with pytest.raises(SystemExit) as exit:
        main(["report", str(b), str(c), "--out", str(tmp_path / "out"), "--dask", "tcp://127.0.0.1:9",
              "--dask-timeout", "2"])
    _, err = capsys.readouterr()
    assert exit.value.code == 2
    assert err == "vexmire: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9 within 2 s\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["baseline", "current"]


def default_sigint():
    """Run in the child before it starts: SIGINT back to its default, which the
    child's Python turns into KeyboardInterrupt, even where this run ignores it
    (under nohup)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_leaves_at_once(examples, tmp_path, cluster):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    for i in range(300):
        os.link(examples / "baseline.png", b / f"p{i:03d}.png")
        os.link(examples / ("shifted.png" if i % 2 else "changed.png"), c / f"p{i:03d}.png")
    launched = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "vexmire_tools", "report", b, c, "--out", tmp_path / "out",
                             "--shifts", "absorb", "--chunk-size", "4", "--dask", cluster.scheduler_address],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_sigint)
    deadline = time.monotonic() + 60
    while not list(tmp_path.glob(".vexmire-report-*/diff/*.png")):  # results are coming back
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (130, "vexmire: interrupted\n")
    # A second on a quiet machine; a busy one slows the start and the stop alike.
    assert time.monotonic() - start < max(1.0, start - launched)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b", "c"]


def test_a_worker_lost_mid_run_changes_nothing(examples, tmp_path, cluster):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    for i in range(60):
        os.link(examples / "baseline.png", b / f"p{i:03d}.png")
        os.link(examples / ("shifted.png" if i % 2 else "changed.png"), c / f"p{i:03d}.png")
    assert main(["report", str(b), str(c), "--out", str(tmp_path / "local"), "--shifts", "absorb"]) == 1
    proc = subprocess.Popen([sys.executable, "-m", "vexmire_tools", "report", b, c, "--out", tmp_path / "dask",
                             "--shifts", "absorb", "--chunk-size", "2", "--dask", cluster.scheduler_address],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not list(tmp_path.glob(".vexmire-report-*/diff/*.png")):  # results are coming back
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    nanny = next(iter(cluster.workers.values()))
    os.kill(nanny.process.pid, signal.SIGKILL)  # the worker dies with its chunk; its nanny starts another
    _, err = proc.communicate(timeout=300)
    assert (proc.returncode, err) == (1, "")
    assert same_tree(tmp_path / "local", tmp_path / "dask") == []
