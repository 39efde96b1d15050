"""`vexmire approve`: accepted current images over their baselines, checked and atomic; run in
process through the command's entry point (folder reports) and on a run report of the plugin."""

import json
import os
import shutil
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import png_of
from vexmire_tools import approve as approve_module
from vexmire_tools.cli import build_parser, main

GREY = png_of(8, 8, bytes([128, 128, 128, 255]) * 64)
DARK = png_of(8, 8, bytes([20, 20, 20, 255]) * 64)
LIGHT = png_of(8, 8, bytes([230, 230, 230, 255]) * 64)


@pytest.fixture
def reviewed(tmp_path, monkeypatch):
    """A folder report of a changed, an added, a removed and an unchanged pair."""
    b, c = tmp_path / "baseline", tmp_path / "current"
    b.mkdir()
    c.mkdir()
    for name, base, cur in [("changed.png", GREY, DARK), ("same.png", GREY, GREY), ("gone.png", GREY, None),
                            ("new.png", None, LIGHT)]:
        if base is not None:
            (b / name).write_bytes(base)
        if cur is not None:
            (c / name).write_bytes(cur)
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    assert main(["report", "baseline", "current", "--out", "report"]) == 1
    return tmp_path


def approve(*args):
    try:
        return main(["approve", *args])
    except SystemExit as exc:
        return exc.code


def approvals(root, names, report="report"):
    data = json.loads((root / report / "report.json").read_text())
    pairs = {p["name"]: p for p in data["pairs"]}
    doc = {"format": "vexmire-approvals", "version": 1, "report": data["report_id"],
           "approvals": [{"name": n, "status": pairs[n]["status"], "sha256": pairs[n]["sha256"]["current"]}
                         for n in names]}
    path = root / "approvals.json"
    path.write_text(json.dumps(doc))
    return str(path)


def state(root):
    return {p.name: p.read_bytes() for p in sorted((root / "baseline").iterdir())}


def test_all_changed_copies_changed_and_added_and_leaves_removed(reviewed, capsys):
    assert approve("report", "--all-changed") == 0
    assert state(reviewed) == {"changed.png": DARK, "gone.png": GREY, "new.png": LIGHT, "same.png": GREY}
    assert capsys.readouterr().out.splitlines() == [
        f"updated {os.path.join('baseline', 'changed.png')}",
        f"created {os.path.join('baseline', 'new.png')}",
        "1 updated, 1 created",
    ]
    # a second time there is nothing left to do
    assert approve("report", "--all-changed") == 0
    assert capsys.readouterr().out.splitlines()[-1] == "2 unchanged"


def test_removed_pairs_go_only_when_named_and_dry_run_changes_nothing(reviewed, capsys):
    before = state(reviewed)
    assert approve("report", "gone.png", "changed.png", "--dry-run") == 0
    assert state(reviewed) == before
    assert capsys.readouterr().out.splitlines()[-1] == "dry run, nothing changed: 1 updated, 1 deleted"
    assert approve("report", "--approvals", approvals(reviewed, ["gone.png"])) == 0
    assert "gone.png" not in state(reviewed)


def test_a_changed_side_is_refused_and_named_while_the_others_go_ahead(reviewed, capsys):
    path = approvals(reviewed, ["changed.png", "new.png"])
    (reviewed / "report" / "current" / "new.png").write_bytes(GREY)  # tampered after the download
    (reviewed / "baseline" / "same.png").write_bytes(DARK)
    assert approve("report", "--approvals", path) == 1
    assert state(reviewed)["changed.png"] == DARK and "new.png" not in state(reviewed)
    err = capsys.readouterr().err.splitlines()
    assert err == ["refused new.png: its current image in the report is not the one reviewed "
                   "(current/new.png changed)"]
    (reviewed / "baseline" / "changed.png").write_bytes(LIGHT)  # edited since the review
    assert approve("report", "changed.png") == 1
    assert capsys.readouterr().err == (
        f"refused changed.png: the baseline {reviewed / 'baseline' / 'changed.png'} changed since the review\n")
    assert state(reviewed)["changed.png"] == LIGHT


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing", "--all-changed"], "no such report: missing"),
        (["baseline", "--all-changed"], "baseline is not a vexmire report (it has no report.json)"),
        (["report.zip", "--all-changed"], "report.zip is not a zip of a vexmire report (it has no report.json)"),
        (["report", "nope.png", "other.png"], "not in report: nope.png, other.png"),
        (["report", "same.png"], "same.png cannot be accepted: it is unchanged"),
        (["report"], "say what to accept: --approvals FILE, --all-changed, or NAMEs (one of them)"),
        (["report", "changed.png", "--all-changed"],
         "say what to accept: --approvals FILE, --all-changed, or NAMEs (one of them)"),
        (["report", "--approvals", "other.json"], "other.json is for the report 0000, not report ({id})"),
        (["report", "--approvals", "notes.json"], "notes.json is not a vexmire approvals file (version 1)"),
        (["report", "--approvals", "absent.json"], "cannot read absent.json: No such file or directory"),
    ],
)
def test_bad_input_is_one_line_exit_2_and_no_baseline_touched(reviewed, capsys, args, message):
    with zipfile.ZipFile(reviewed / "report.zip", "w") as z:
        z.writestr("notes.txt", "not a report")
    (reviewed / "other.json").write_text(json.dumps(
        {"format": "vexmire-approvals", "version": 1, "report": "0000", "approvals": []}))
    (reviewed / "notes.json").write_text("{}")
    report_id = json.loads((reviewed / "report" / "report.json").read_text())["report_id"]
    before = state(reviewed)
    assert approve(*args) == 2
    assert capsys.readouterr().err == f"vexmire: error: {message.format(id=report_id)}\n"
    assert state(reviewed) == before


def test_a_folder_that_cannot_be_written_is_exit_2_and_named(reviewed, capsys, monkeypatch):
    folder = reviewed / "baseline"
    if os.geteuid() == 0:  # root writes anywhere: the folder is refused as to anyone else
        real = os.access
        monkeypatch.setattr(approve_module.os, "access",
                            lambda p, mode: real(p, mode) and Path(p).resolve() != folder.resolve())
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR)
    try:
        before = state(reviewed)
        assert approve("report", "--all-changed") == 2
    finally:
        folder.chmod(0o755)
    assert capsys.readouterr().err == f"vexmire: error: cannot write to the baseline folder {folder.resolve()}\n"
    assert state(reviewed) == before


def test_a_write_that_fails_midway_is_exit_2_and_named(reviewed, capsys, monkeypatch):
    # A full disk or a read-only mount shows only when the file is written.
    from vexmire_tools import files

    def full(fd, *args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(files.os, "fsync", full)
    before = state(reviewed)
    assert approve("report", "changed.png") == 2
    target = (reviewed / "baseline" / "changed.png").resolve()
    assert capsys.readouterr().err.endswith(f"cannot write {target}: No space left on device\n")
    assert state(reviewed) == before


def test_a_zipped_folder_report_needs_its_baseline_folder(reviewed, capsys):
    shutil.make_archive(str(reviewed / "ci"), "zip", reviewed, "report")
    assert approve("ci.zip", "--all-changed") == 2
    assert capsys.readouterr().err == "vexmire: error: ci.zip is a zipped folder report: pass --root BASELINE_DIR\n"
    assert approve("ci.zip", "--all-changed", "--root", "baseline") == 0
    assert state(reviewed)["changed.png"] == DARK


def test_an_interrupted_write_leaves_the_old_baseline(reviewed, monkeypatch):
    from vexmire_tools import files

    def interrupted(fd, *args):
        raise KeyboardInterrupt

    monkeypatch.setattr(files.os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):  # (the command itself then leaves with status 130)
        approve_module.run(build_parser().parse_args(["approve", "report", "changed.png"]))
    assert state(reviewed)["changed.png"] == GREY
    assert sorted(p.name for p in (reviewed / "baseline").iterdir()) == ["changed.png", "gone.png", "same.png"]


# ---- a run report of the plugin, in a git repository --------------------------------------------

SIX = """
import os
import pytest
IMAGES = {images!r}

@pytest.mark.parametrize("i", range(6))
def test_six(image_snapshot, i):
    image_snapshot(IMAGES[os.environ.get("SHADE", "grey")], f"shot{{i}}")
"""


def approvals_from_the_page(report, folder, names=(), group=None):
    """Open the report from file:// in Chromium, tick `names` one by one (or accept the whole
    `group` with its one button), and save the download."""
    sync_api = pytest.importorskip("playwright.sync_api")
    from conftest import CHROMIUM, CHROMIUM_ARGS

    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS)
        page = browser.new_context(accept_downloads=True).new_page()
        page.goto((report / "index.html").as_uri())
        assert page.locator("#view-groups").get_attribute("aria-pressed") == "true"  # the failures share a change
        if group is not None:
            page.click(f"button[data-accept-group={group}]")
        else:
            page.click("#view-groups")  # list them one by one
        for name in names:
            page.check(f"article.pair[data-name='{name}'] input[data-accept]")
        with page.expect_download() as info:
            page.click("#download")
        path = folder / "approvals.json"
        info.value.save_as(path)
        browser.close()
    return str(path)


@pytest.mark.parametrize("workers", [(), ("-n", "2")])
def test_run_report_round_trip_in_git(pytester, workers, monkeypatch):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    root = Path(pytester.path)
    pytester.makepyfile(test_page=SIX.format(images={"grey": GREY, "dark": DARK}))
    pytester.runpytest_subprocess("-p", "no:cacheprovider", "--vexmire-update").assert_outcomes(passed=6)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"]
    (root / ".gitignore").write_text(".vexmire/\n")
    for cmd in (["init", "-q"], ["add", "."], ["commit", "-qm", "baselines"]):
        subprocess.run(git + cmd, cwd=root, check=True)

    monkeypatch.setenv("SHADE", "dark")
    pytester.runpytest_subprocess("-p", "no:cacheprovider", *workers).assert_outcomes(failed=6)
    report = root / ".vexmire" / "report"
    names = [f"__snapshots__/test_page/shot{i}.png" for i in (0, 2, 5)]
    path = approvals_from_the_page(report, root, names)  # ticked in the page, as a reviewer does
    monkeypatch.chdir(root)
    assert approve(str(report), "--approvals", path) == 0
    changed = subprocess.run(["git", "status", "--porcelain", "__snapshots__"], cwd=root, capture_output=True,
                             text=True, check=True).stdout.splitlines()
    assert changed == [f" M {n}" for n in names]
    for n in names:
        assert (root / n).read_bytes() == (report / "current" / n).read_bytes() == DARK

    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *workers)
    result.assert_outcomes(passed=3, failed=3)

    # the three left fail with one change: one accept in the page approves them all, and an
    # image changed after the download is refused while the others go ahead
    rest = [f"__snapshots__/test_page/shot{i}.png" for i in (1, 3, 4)]
    assert [g["members"] for g in json.loads((report / "report.json").read_text())["groups"]] == [rest]
    path = approvals_from_the_page(report, root, group="g1")
    (report / "current" / rest[2]).write_bytes(LIGHT)  # tampered
    assert approve(str(report), "--approvals", path) == 1
    assert [(root / n).read_bytes() for n in rest] == [DARK, DARK, GREY]
    pytester.runpytest_subprocess("-p", "no:cacheprovider", *workers).assert_outcomes(passed=5, failed=1)


ONE = """
import os
IMAGES = {images!r}

def test_one(image_snapshot):
    image_snapshot(IMAGES[os.environ.get("SHADE", "grey")], "shot")
"""


def test_as_variant_adds_the_image_beside_the_baseline_and_both_pass(pytester, monkeypatch, capsys):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    root = Path(pytester.path)
    pytester.makepyfile(test_page=ONE.format(images={"grey": GREY, "dark": DARK, "light": LIGHT}))
    run = lambda: pytester.runpytest_subprocess("-p", "no:cacheprovider")  # noqa: E731
    pytester.runpytest_subprocess("-p", "no:cacheprovider", "--vexmire-update").assert_outcomes(passed=1)
    monkeypatch.setenv("SHADE", "dark")
    run().assert_outcomes(failed=1)
    monkeypatch.chdir(root)
    report, name = root / ".vexmire" / "report", "__snapshots__/test_page/shot.png"
    folder = root / "__snapshots__" / "test_page"
    capsys.readouterr()
    assert approve(str(report), name, "--as-variant", "--dry-run") == 0
    assert approve(str(report), name, "--as-variant") == 0
    assert approve(str(report), name, "--as-variant") == 0  # a second time: nothing to add
    assert capsys.readouterr().out.splitlines() == [
        f"would add {os.path.join('__snapshots__', 'test_page', 'shot~2.png')}",
        "dry run, nothing changed: 1 added",
        f"added {os.path.join('__snapshots__', 'test_page', 'shot~2.png')}",
        "1 added",
        f"unchanged {os.path.join('__snapshots__', 'test_page', 'shot~2.png')} (already accepted)",
        "1 unchanged",
    ]
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {"shot.png": GREY, "shot~2.png": DARK}

    result = run()
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["snapshots: 1 passed, 0 failed, 0 written, 0 updated, 0 unused"])
    monkeypatch.setenv("SHADE", "grey")
    run().assert_outcomes(passed=1)
    monkeypatch.setenv("SHADE", "light")
    result = run()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["  closest of 2 accepted images: shot.png"])
