"""`vexmire report`: pairing, statuses, report.json, junit.xml, images, exit codes, interruption."""

import fcntl
import hashlib
import json
import re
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
from conftest import report_differences
import vexmire

from cli_run import run

NAMES = ["broken.png", "gone.png", "same.png", "shifted.png", "sub/changed.png", "sub/new.png"]
FIELDS = {"status", "passed", "count", "diff_count", "ratio", "ssim", "ssim_aligned", "width", "height",
          "baseline_size", "current_size", "size_mismatch", "regions", "total_regions", "sha256", "group"}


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
        # within the limits once aligned: shifted whatever --shifts says; --shifts decides the exit
        (["--max-diff-pixels", "64"], {"shifted.png": "shifted"}),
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
    for p in rep["pairs"]:
        # a failing pair's row alignment explains it, or absorbs its shift
        extra = {"error"} if p["status"] == "error" else {"alignment"} if p["status"] in ("changed", "shifted") else set()
        assert set(p) == {"name"} | FIELDS | extra


@pytest.mark.parametrize("shifts, code", [("fail", 1), ("absorb", 0)])
def test_shifts_decide_whether_a_shifted_pair_fails(capsys, examples, tmp_path, shifts, code):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    shutil.copyfile(examples / "baseline.png", b / "page.png")
    shutil.copyfile(examples / "shifted.png", c / "page.png")
    out = tmp_path / "out"
    got, rep = report(capsys, (b, c), out, "--shifts", shifts, "--max-diff-pixels", "64")
    assert (got, rep["summary"]["shifted"]) == (code, 1)
    suite = ET.parse(out / "junit.xml").getroot().find("testsuite")
    assert suite.get("failures") == ("1" if shifts == "fail" else "0")
    message = [f.get("message") for f in suite.iter("failure")]
    if shifts == "fail":
        assert message == ["141964 differing pixels (16.2803% of 800x1090), "
                           "limit 64; sizes differ: baseline 800x1000, current 800x1090; "
                           "shift: 72 rows inserted at y=76; 18 rows inserted at y=154; residual 64 px; "
                           "would pass with shifts absorb: residual 64 px; 1 change region"]


def test_report_holds_no_absolute_path(capsys, folders, tmp_path):
    out = tmp_path / "reports" / "out"
    _, rep = report(capsys, folders, out)
    assert (rep["baseline_dir"], rep["current_dir"]) == ("../../baseline", "../../current")
    for name in ("report.json", "index.html", "junit.xml"):
        assert str(tmp_path) not in (out / name).read_text(), name


def test_folders_without_png_files_are_a_usage_error(capsys, tmp_path):
    for d in ("b", "c"):
        (tmp_path / d).mkdir()
    (tmp_path / "b" / "notes.txt").write_text("no images here")
    code, out, err = run(capsys, "report", tmp_path / "b", tmp_path / "c", "--out", tmp_path / "out")
    assert (code, out) == (2, "")
    assert err == f"vexmire: error: no PNG files in {tmp_path / 'b'} or {tmp_path / 'c'}\n"
    assert not (tmp_path / "out").exists()


def test_pair_fields_equal_the_diff_command(capsys, folders, tmp_path):
    b, c = folders
    _, rep = report(capsys, folders, tmp_path / "out", "--shifts", "absorb")
    for p in rep["pairs"]:
        if p["status"] in ("added", "removed", "error"):
            continue
        code, out, _ = run(capsys, "diff", b / p["name"], c / p["name"], "--shifts", "absorb", "--json")
        assert {k: v for k, v in p.items() if k not in ("name", "sha256", "group")} == {
            k: v for k, v in json.loads(out).items() if k != "options"}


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
        "baseline/broken.png.webp",  # the valid side of a broken pair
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
                       "shifted.png": ["failure", "system-out"], "sub/changed.png": ["failure", "system-out"],
                       "sub/new.png": ["failure"]}
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("6", "4", "1")
    # the report's folder as the class, the current file, a time, and the diff as an attachment
    changed = cases["sub/changed.png"]
    assert (changed.get("classname"), changed.get("file")) == ("out", "current/sub/changed.png")
    assert float(changed.get("time")) >= 0
    assert changed.find("system-out").text == "[[ATTACHMENT|diff/sub/changed.png]]\n"
    assert cases["sub/changed.png"].find("failure").get("message") == (
        "4200 differing pixels (0.5250% of 800x1000), limit 0; 3 change regions")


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
    """Both report folders hold the same files with the same bytes (see `report_differences`)."""
    return report_differences(a, b) == []


def test_report_id_and_hashes_of_the_copies(capsys, folders, tmp_path):
    """Approvals name their report by its id and each accepted image by the SHA-256 of its copy."""
    ids = []
    for out in (tmp_path / "out1", tmp_path / "out2"):
        _, rep = report(capsys, folders, out)
        ids.append(rep["report_id"])
        assert rep["report_id"] in (out / "index.html").read_text()
        for p in rep["pairs"]:
            assert p["sha256"] == {
                side: hashlib.sha256((out / side / p["name"]).read_bytes()).hexdigest()
                if (out / side / p["name"]).exists() else None for side in ("baseline", "current")}
        hashes = {p["name"]: p["sha256"] for p in rep["pairs"]}
        assert hashes["gone.png"]["current"] is None and hashes["sub/new.png"]["baseline"] is None
    assert all(len(i) == 32 and int(i, 16) >= 0 for i in ids) and ids[0] != ids[1]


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


def test_ctrl_c_stops_soon_and_leaves_no_report(examples, tmp_path):
    b, c = many_pairs(tmp_path, examples, 400)
    out = tmp_path / "out"
    launched = time.monotonic()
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
    # Within a second on a quiet machine (bench/interrupt.py has the figure);
    # a busy one slows the start and the stop alike, and the whole run would
    # take fifty times as long as its first chunk.
    assert elapsed < max(1.0, start - launched)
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
        # The bar is drawn at most every tenth of a second, and cleared at the end: a quick report
        # may end before it shows 6/6.
        assert "/6 [" in err and "pair" in err
    else:
        assert err == ""


def test_unreadable_file_is_an_error_pair(capsys, folders, tmp_path):
    b, c = folders
    (c / "dangling.png").symlink_to(c / "nowhere")  # inside the folder, to nothing
    (b / "dangling.png").write_bytes((b / "same.png").read_bytes())
    _, rep = report(capsys, folders, tmp_path / "out")
    pair = next(p for p in rep["pairs"] if p["name"] == "dangling.png")
    assert (pair["status"], pair["error"]) == (
        "error", f"cannot read {c / 'dangling.png'}: No such file or directory")
    assert {p["name"]: p["status"] for p in rep["pairs"]}["same.png"] == "unchanged"


def test_pairs_that_show_the_same_change_form_one_group(capsys, tmp_path):
    from conftest import write_pages

    edits = {f"page{n:03d}.png": "header" for n in range(12)}
    edits |= {"footer1.png": "footer", "footer2.png": "footer", "alone.png": "page", "same.png": None}
    write_pages(tmp_path / "b", tmp_path / "c", edits)
    code, rep = report(capsys, (tmp_path / "b", tmp_path / "c"), tmp_path / "out")
    assert code == 1
    headers = sorted(n for n, e in edits.items() if e == "header")
    groups = rep["groups"]
    assert [(g["id"], g["status"], g["size"], g["members"]) for g in groups] == [
        ("g1", "changed", 12, headers), ("g2", "changed", 2, ["footer1.png", "footer2.png"])]
    assert {p["name"]: p["group"] for p in rep["pairs"]} == {
        **{n: "g1" for n in headers}, "footer1.png": "g2", "footer2.png": "g2", "alone.png": None, "same.png": None}
    # the fingerprint is the pair's regions' words; each page's own body does not enter it
    first = next(p for p in rep["pairs"] if p["name"] == headers[0])
    assert groups[0]["fingerprint"] == "+".join(sorted({r["fingerprint"] for r in first["regions"]}))
    assert groups[0]["regions"] == first["regions"]
    assert all(len(r["fingerprint"]) == 16 for p in rep["pairs"] for r in p["regions"])
    page = json.loads((tmp_path / "out" / "index.html").read_text().split(
        '<script id="report-data" type="application/json">')[1].split("</script>")[0])
    assert page["groups"] == groups
    assert {p["name"]: p["group"] for p in page["pairs"]} == {p["name"]: p["group"] for p in rep["pairs"]}


@pytest.mark.parametrize("pair, fingerprint", [
    ({"status": "changed", "regions": [{"fingerprint": "b"}, {"fingerprint": "a"}, {"fingerprint": "b"}],
      "total_regions": 3}, "a+b"),
    ({"status": "changed", "regions": [], "total_regions": 0}, None),
    ({"status": "changed", "regions": [{"fingerprint": "a"}], "total_regions": 250}, None),  # cut short
    ({"status": "changed", "regions": [{"fingerprint": None}], "total_regions": 1}, None),
])
def test_change_fingerprint_of_a_pair(pair, fingerprint):
    from vexmire_tools.report import change_fingerprint

    assert change_fingerprint(pair) == fingerprint


def test_groups_need_two_members_of_one_status():
    from vexmire_tools.report import group_pairs

    def pair(name, status, word="w"):
        return {"name": name, "status": status, "regions": [{"fingerprint": word}], "total_regions": 1}

    pairs = [pair("a", "changed"), pair("b", "shifted"), pair("c", "shifted"), pair("d", "added"),
             pair("e", "added"), pair("f", "changed", "x")]
    assert [(g["id"], g["members"]) for g in group_pairs(pairs)] == [("g1", ["b", "c"])]
    assert [p["group"] for p in pairs] == [None, "g1", "g1", None, None, None]
