"""`vexmire report`: pairing, statuses, report.json, junit.xml, images, exit codes, interruption."""

import fcntl
import json
import os
import pathlib
import pty
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import xml.etree.ElementTree as ET

import pytest
import vexmire

from cli_run import run

NAMES = ["broken.png", "gone.png", "same.png", "shifted.png", "sub/changed.png", "sub/new.png"]
FIELDS = {"passed", "diff_count", "ssim", "width", "height", "size_mismatch", "clusters"}


def report(capsys, folders, out, *options):
    b, c = folders
    code, _, err = run(capsys, "report", b, c, "--out", out, *options)
    assert err == ""
    return code, json.loads((out / "report.json").read_text())


@pytest.mark.parametrize(
    "options, statuses",
    [
        ([], {"shifted.png": "changed"}),
        (["--shifts", "absorb"], {"shifted.png": "changed"}),  # a real edit of 64 px remains
        (["--shifts", "absorb", "--max-diff-pixels", "64"], {"shifted.png": "shifted"}),
    ],
)
def test_every_pair_gets_its_status(capsys, folders, tmp_path, options, statuses):
    code, rep = report(capsys, folders, tmp_path / "out", *options)
    expected = {"broken.png": "error", "gone.png": "removed", "same.png": "unchanged",
                "sub/changed.png": "changed", "sub/new.png": "added", **statuses}
    assert code == 1
    assert {p["name"]: p["status"] for p in rep["pairs"]} == expected
    assert [p["name"] for p in rep["pairs"]] == NAMES
    assert sum(rep["summary"].values()) == len(NAMES)
    absorb = "absorb" in options
    for p in rep["pairs"]:
        extra = {"error"} if p["status"] == "error" else {"alignment"} if absorb and p["diff_count"] is not None else set()
        assert set(p) == {"name", "status"} | FIELDS | extra


def test_pair_fields_equal_the_diff_command(capsys, folders, tmp_path):
    b, c = folders
    _, rep = report(capsys, folders, tmp_path / "out", "--shifts", "absorb")
    for p in rep["pairs"]:
        if p["status"] in ("added", "removed", "error"):
            continue
        code, out, _ = run(capsys, "diff", b / p["name"], c / p["name"], "--shifts", "absorb", "--json")
        assert {k: v for k, v in p.items() if k not in ("name", "status")} == json.loads(out)


def test_broken_and_one_sided_pairs(capsys, folders, tmp_path):
    _, rep = report(capsys, folders, tmp_path / "out")
    pairs = {p["name"]: p for p in rep["pairs"]}
    with pytest.raises(ValueError) as info:
        vexmire.thumbnail((folders[1] / "broken.png").read_bytes())
    assert pairs["broken.png"]["error"] == f"current: {info.value}"
    assert pairs["broken.png"]["passed"] is False
    assert {k: pairs["gone.png"][k] for k in ("passed", "diff_count", "ssim")} == {
        "passed": False, "diff_count": None, "ssim": None}


def test_images_are_written(capsys, folders, tmp_path):
    out = tmp_path / "out"
    b, c = folders
    report(capsys, folders, out)
    base, changed = (b / "sub/changed.png").read_bytes(), (c / "sub/changed.png").read_bytes()
    assert (out / "diff/sub/changed.png").read_bytes() == vexmire.Comparison(base, changed).diff_image()
    assert not (out / "diff/same.png").exists()  # nothing differs: no difference image
    for name in NAMES:
        for side, folder in (("baseline", b), ("current", c)):
            if (folder / name).exists():
                assert (out / side / name).read_bytes() == (folder / name).read_bytes()
    thumbs = sorted(str(p.relative_to(out / "thumbs")) for p in (out / "thumbs").rglob("*.webp"))
    assert thumbs == [
        "baseline/gone.png.webp", "baseline/shifted.png.webp", "baseline/sub/changed.png.webp",
        "current/same.png.webp", "current/shifted.png.webp", "current/sub/changed.png.webp",
        "current/sub/new.png.webp", "diff/shifted.png.webp", "diff/sub/changed.png.webp",
    ]
    assert (out / "thumbs/current/sub/changed.png.webp").read_bytes()[:4] == b"RIFF"


def test_junit_has_one_case_per_pair(capsys, folders, tmp_path):
    report(capsys, folders, tmp_path / "out")
    root = ET.parse(tmp_path / "out" / "junit.xml").getroot()
    suite = root.find("testsuite")
    cases = {case.get("name"): case for case in suite.iter("testcase")}
    assert sorted(cases) == NAMES
    outcome = {name: [child.tag for child in case] for name, case in cases.items()}
    assert outcome == {"broken.png": ["error"], "gone.png": ["failure"], "same.png": [],
                       "shifted.png": ["failure"], "sub/changed.png": ["failure"], "sub/new.png": ["failure"]}
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("6", "4", "1")
    assert cases["sub/changed.png"].find("failure").get("message") == "4200 differing pixels; 3 change regions"


def test_page_is_self_contained(capsys, folders, tmp_path):
    report(capsys, folders, tmp_path / "out")
    html = (tmp_path / "out" / "index.html").read_text()
    assert "http://" not in html.replace("http://www.w3.org/2000/svg", "")
    assert "https://" not in html
    assert "/*VEXMIRE_REPORT_DATA*/" not in html


def test_pairs_only_the_png_files_and_leaves_the_report_folder_out(capsys, folders, tmp_path):
    b, c = folders
    out = c / "review"  # inside the current folder: a second run must not compare the report
    assert run(capsys, "report", b, c, "--out", out)[0] == 1
    code, _, _ = run(capsys, "report", b, c, "--out", out)
    assert code == 1
    assert [p["name"] for p in json.loads((out / "report.json").read_text())["pairs"]] == NAMES


def test_equal_folders_exit_0(capsys, examples, tmp_path):
    for d in ("b", "c"):
        (tmp_path / d).mkdir()
        shutil.copyfile(examples / "changed.png", tmp_path / d / "page.png")
    code, out, err = run(capsys, "report", tmp_path / "b", tmp_path / "c", "--out", tmp_path / "out")
    assert (code, err) == (0, "")
    assert out == f"1 pairs: 1 unchanged; report: {tmp_path / 'out' / 'index.html'}\n"


def test_command_errors_exit_2(capsys, folders, tmp_path):
    b, c = folders
    code, out, err = run(capsys, "report", b, tmp_path / "nowhere", "--out", tmp_path / "out")
    assert (code, out, err) == (2, "", f"vexmire: error: not a folder: {tmp_path / 'nowhere'}\n")
    precious = tmp_path / "precious"
    precious.mkdir()
    (precious / "thesis.tex").write_text("keep me")
    code, _, err = run(capsys, "report", b, c, "--out", precious)
    assert (code, err) == (2, f"vexmire: error: refusing to replace {precious}: it exists and is not a vexmire report\n")
    assert (precious / "thesis.tex").read_text() == "keep me"
    code, _, err = run(capsys, "report", b, c)
    assert code == 2 and err.endswith("error: the following arguments are required: --out\n")


def test_an_old_report_is_replaced(capsys, folders, tmp_path):
    out = tmp_path / "out"
    b, c = folders
    report(capsys, folders, out)
    (c / "gone.png").write_bytes((b / "gone.png").read_bytes())
    _, rep = report(capsys, folders, out)
    assert {p["name"]: p["status"] for p in rep["pairs"]}["gone.png"] == "unchanged"
    assert not (out / "thumbs/baseline/gone.png.webp").exists()  # nothing left from the old one
    assert sorted(os.listdir(tmp_path)) == ["baseline", "current", "out"]


@pytest.mark.parametrize("options", [[], ["--shifts", "absorb"]])
def test_chunks_and_jobs_do_not_change_the_report(capsys, folders, tmp_path, options):
    outs = []
    for i, extra in enumerate([["--chunk-size", "1", "--jobs", "1"], ["--chunk-size", "16", "--jobs", "4"]]):
        report(capsys, folders, tmp_path / f"out{i}", *options, *extra)
        outs.append(tmp_path / f"out{i}")
    assert same_tree(*outs)


def same_tree(a: pathlib.Path, b: pathlib.Path) -> bool:
    """Both report folders hold the same files with the same bytes."""
    files = [sorted(p.relative_to(root) for p in root.rglob("*") if p.is_file()) for root in (a, b)]
    return files[0] == files[1] and all((a / f).read_bytes() == (b / f).read_bytes() for f in files[0])


def many_pairs(tmp_path, examples, count):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    for i in range(count):
        os.link(examples / "baseline.png", b / f"page{i:04d}.png")
        os.link(examples / ("shifted.png" if i % 2 else "changed.png"), c / f"page{i:04d}.png")
    return b, c


def default_sigint():
    """Run in the child before it starts: SIGINT back to its default, which the
    child's Python turns into KeyboardInterrupt, even where this run ignores it
    (under nohup)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_stops_within_a_second_and_leaves_no_report(examples, tmp_path):
    b, c = many_pairs(tmp_path, examples, 400)
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "vexmire_tools", "report", b, c, "--out", out,
                             "--shifts", "absorb", "--chunk-size", "8"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_sigint)
    deadline = time.monotonic() + 60
    while not list(tmp_path.glob(".vexmire-report-*/diff/*.png")):  # the work is under way
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    elapsed = time.monotonic() - start
    assert (proc.returncode, err) == (130, "vexmire: interrupted\n")
    assert elapsed < 1.0
    assert sorted(os.listdir(tmp_path)) == ["b", "c"]


def run_with_stderr(args, tty):
    """Run the command with stderr on a terminal (a pseudo-terminal) or on a pipe; its stderr text."""
    if not tty:
        return subprocess.run(args, capture_output=True, text=True, timeout=120).stderr
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # rows, columns
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=120)
    os.close(leader)
    return b"".join(chunks).decode()


@pytest.mark.parametrize("tty", [True, False])
def test_progress_bar_only_on_a_terminal(examples, tmp_path, tty):
    b, c = many_pairs(tmp_path, examples, 6)
    err = run_with_stderr([sys.executable, "-m", "vexmire_tools", "report", b, c,
                           "--out", tmp_path / "out", "--chunk-size", "2"], tty)
    if tty:
        assert "6/6" in err and "pair" in err
    else:
        assert err == ""


def test_unreadable_file_is_an_error_pair(capsys, folders, tmp_path):
    b, c = folders
    (c / "dangling.png").symlink_to(tmp_path / "nowhere.png")
    (b / "dangling.png").write_bytes((b / "same.png").read_bytes())
    _, rep = report(capsys, folders, tmp_path / "out")
    pair = next(p for p in rep["pairs"] if p["name"] == "dangling.png")
    assert (pair["status"], pair["error"]) == (
        "error", f"cannot read {c / 'dangling.png'}: No such file or directory")
    assert {p["name"]: p["status"] for p in rep["pairs"]}["same.png"] == "unchanged"
