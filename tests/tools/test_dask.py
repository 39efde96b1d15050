"""`vexmire report --dask`: the chunks run on a distributed cluster and the report is the local one."""

import json
import pathlib

import pytest

from vexmire_tools.cli import main

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, one thread each, started and stopped here."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, scheduler_port=0) as c:
        yield c


def same_tree(a: pathlib.Path, b: pathlib.Path) -> list[str]:
    """The files that differ between two report folders (by name or bytes)."""
    files = [{str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()} for root in (a, b)]
    return sorted((files[0] ^ files[1]) | {f for f in files[0] & files[1] if (a / f).read_bytes() != (b / f).read_bytes()})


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
    done = cluster.scheduler.task_prefixes["compare_chunk"].state_counts["memory"]
    assert done >= 3


def test_unreachable_scheduler_is_an_error_of_the_command(capsys, folders, tmp_path):
    b, c = folders
    with pytest.raises(SystemExit) as exit:
        main(["report", str(b), str(c), "--out", str(tmp_path / "out"), "--dask", "tcp://127.0.0.1:9"])
    _, err = capsys.readouterr()
    assert exit.value.code == 2
    assert err.startswith("vexmire: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["baseline", "current"]
