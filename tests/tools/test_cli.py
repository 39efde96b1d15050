"""`vexmire diff`: exit codes, JSON, the human summary and the difference image."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import vexmire
from cli_run import run
from conftest import truncated_png

from vexmire_tools import _native
from vexmire_tools.regions import masked_comparison

JSON_KEYS = {"status", "passed", "count", "diff_count", "ratio", "ssim", "ssim_aligned", "width", "height",
             "baseline_size", "current_size", "size_mismatch", "regions", "total_regions", "options"}
REGION_KEYS = {"x", "y", "width", "height", "pixels", "fingerprint"}
ALIGNMENT_KEYS = {"aligned", "inserted_rows", "deleted_rows", "residual_count", "bands"}


def diff_json(capsys, *args):
    code, out, err = run(capsys, "diff", *args, "--json")
    assert err == ""
    return code, json.loads(out)


@pytest.mark.parametrize(
    "current, options, code, count",
    [
        ("baseline.png", [], 0, 0),
        ("changed.png", [], 1, 4200),
        ("changed.png", ["--max-diff-pixels", "4200"], 0, 4200),
        ("changed.png", ["--max-diff-pixels", "4199"], 1, 4200),
        ("changed.png", ["--max-diff-ratio", "0.0053"], 0, 4200),  # 4200 of 800x1000 is 0.00525
        ("changed.png", ["--max-diff-ratio", "0.0052"], 1, 4200),
        ("changed.png", ["--max-diff-pixels", "5000", "--max-diff-ratio", "0.001"], 1, 4200),
        ("changed.png", ["--threshold", "1.0"], 0, 0),
        ("shifted.png", ["--max-diff-pixels", "1000"], 1, 141964),  # a size mismatch fails
    ],
)
def test_exit_status_and_json_follow_the_limits(capsys, examples, current, options, code, count):
    got, result = diff_json(capsys, examples / "baseline.png", examples / current, *options)
    assert (got, result["passed"], result["diff_count"]) == (code, code == 0, count)
    assert set(result) - {"alignment"} == JSON_KEYS  # the alignment when it was computed
    c = vexmire.Comparison((examples / "baseline.png").read_bytes(), (examples / current).read_bytes())
    assert (result["width"], result["height"], result["size_mismatch"]) == (c.width, c.height, c.size_mismatch)
    # the SSIM shown is the aligned one when the row alignment decided
    assert result["ssim"] == (c.aligned_ssim(c.row_alignment()) if result["ssim_aligned"] else c.ssim())


def test_json_lists_the_change_regions_with_their_differing_pixels(capsys, examples):
    _, result = diff_json(capsys, examples / "baseline.png", examples / "changed.png")
    expected = vexmire.Comparison(
        (examples / "baseline.png").read_bytes(), (examples / "changed.png").read_bytes()
    ).clusters()
    assert [set(c) for c in result["regions"]] == [REGION_KEYS] * len(expected)
    assert [(c["x"], c["y"], c["width"], c["height"]) for c in result["regions"]] == [
        (k.bbox.x, k.bbox.y, k.bbox.width, k.bbox.height) for k in expected.clusters
    ]
    # a region's figure is its differing pixels, not the size of the grown cluster
    assert all(0 < c["pixels"] < k.pixel_count for c, k in zip(result["regions"], expected.clusters))
    assert sum(c["pixels"] for c in result["regions"]) == result["count"] == 4200


@pytest.mark.parametrize(
    "shifts, limit, code",
    [("fail", 64, 1), ("absorb", 63, 1), ("absorb", 64, 0)],
)
def test_absorbed_shift_passes_when_the_residual_is_within_the_limit(capsys, examples, shifts, limit, code):
    # shifted.png: 90 rows inserted near the top, and one real edit of 64 pixels below them
    got, result = diff_json(capsys, examples / "baseline.png", examples / "shifted.png",
                            "--shifts", shifts, "--max-diff-pixels", limit)
    assert (got, result["passed"]) == (code, code == 0)
    assert result["diff_count"] == 141964
    a = result["alignment"]  # computed to explain the failure, or to absorb the shift
    assert set(a) == ALIGNMENT_KEYS
    assert (a["aligned"], a["inserted_rows"], a["deleted_rows"], a["residual_count"]) == (True, 90, 0, 64)
    assert a["bands"] == [{"kind": "inserted", "y": 76, "rows": 72}, {"kind": "inserted", "y": 154, "rows": 18}]
    # absorbed, the count is the residual; the regions are the residual's: the one real edit
    assert result["count"] == (64 if shifts == "absorb" else 141964)
    assert [(c["x"], c["y"], c["pixels"]) for c in result["regions"]] == [(505, 878, 64)]
    assert result["status"] == ("shifted" if limit == 64 else "changed")


def test_widths_that_differ_cannot_be_aligned(capsys, tmp_path):
    narrow, wide = tmp_path / "narrow.png", tmp_path / "wide.png"
    # small PNGs made by the module: the difference image of a white image with itself
    narrow.write_bytes(vexmire.Comparison.from_rgba(b"\xff" * 48, 4, 3, b"\xff" * 48, 4, 3).diff_image())
    wide.write_bytes(vexmire.Comparison.from_rgba(b"\xff" * 60, 5, 3, b"\xff" * 60, 5, 3).diff_image())
    code, result = diff_json(capsys, narrow, wide, "--shifts", "absorb", "--max-diff-pixels", "100")
    assert (code, result["size_mismatch"], result["alignment"]["aligned"]) == (1, True, False)
    assert result["alignment"]["bands"] == []


def test_diff_image_is_written(capsys, examples, tmp_path):
    out = tmp_path / "diff.png"
    base, shifted = (examples / "baseline.png").read_bytes(), (examples / "shifted.png").read_bytes()
    code, _, _ = run(capsys, "diff", examples / "baseline.png", examples / "shifted.png", "--diff", out)
    assert code == 1
    c = vexmire.Comparison(base, shifted)
    assert out.read_bytes() == c.diff_image()
    # with shifts absorbed the image is the shift-aware one, in current-image coordinates, with the
    # inserted rows in their own colour instead of the change colour
    run(capsys, "diff", examples / "baseline.png", examples / "shifted.png", "--diff", out, "--shifts", "absorb")
    a = c.row_alignment()
    mine, _, _, module, width, height = _native.decode_masked(out.read_bytes(), c.aligned_diff_image(a), b"")
    expected = np.frombuffer(module, np.uint8).reshape(height, width, 4).copy()
    for b in a.bands:
        assert b.kind == "inserted" and (expected[b.y:b.y + b.rows] == (255, 0, 0, 255)).all()
        expected[b.y:b.y + b.rows] = (0, 140, 255, 255)
    assert mine == expected.tobytes()


@pytest.mark.parametrize("current, ignore", [("baseline.png", []), ("changed.png", [(-5, -5, 5000, 5000)])])
def test_a_pair_without_differences_writes_its_faded_baseline(capsys, examples, tmp_path, current, ignore):
    """The difference image of a pair that is equal (once the ignored rectangles are painted)."""
    out = tmp_path / "diff.png"
    args = [f"--ignore={','.join(map(str, r))}" for r in ignore]
    code, _, _ = run(capsys, "diff", examples / "baseline.png", examples / current, "--diff", out, *args)
    assert code == 0
    pair = masked_comparison((examples / "baseline.png").read_bytes(), (examples / current).read_bytes(), ignore)
    assert out.read_bytes() == pair.diff_image()


def test_human_summary(capsys, examples):
    base, shifted = (examples / "baseline.png").read_bytes(), (examples / "shifted.png").read_bytes()
    c = vexmire.Comparison(base, shifted)
    aligned_ssim = c.aligned_ssim(c.row_alignment())
    code, out, err = run(capsys, "diff", examples / "baseline.png", examples / "shifted.png", "--shifts", "absorb")
    assert (code, err) == (1, "")
    # the headline is the count that decided, with the plain count beside it; SSIM only when asked
    head = ("FAIL: 64 differing pixels after row alignment (141964 without it; 0.0073% of 800x1090), limit 0\n"
            "sizes differ: baseline 800x1000, current 800x1090\n"
            "shift: 72 rows inserted at y=76; 18 rows inserted at y=154; residual 64 px\n")
    regions = "1 change region:\n  x=505 y=878 23x18 (64 px)\n"
    assert out == head + regions
    code, out, _ = run(capsys, "diff", examples / "baseline.png", examples / "shifted.png", "--shifts", "absorb",
                       "--ssim")
    assert (code, out) == (1, head + f"aligned SSIM {aligned_ssim:.6f}\n" + regions)
    # without --shifts absorb, a failure that absorbing would pass says so
    code, out, _ = run(capsys, "diff", examples / "baseline.png", examples / "shifted.png",
                       "--max-diff-pixels", "64")
    assert code == 1
    assert out.splitlines()[:4] == [
        "FAIL: 141964 differing pixels (16.2803% of 800x1090), limit 64",
        "sizes differ: baseline 800x1000, current 800x1090",
        "shift: 72 rows inserted at y=76; 18 rows inserted at y=154; residual 64 px",
        "would pass with shifts absorb: residual 64 px",
    ]
    # a passing pair prints its SSIM only when asked
    code, out, _ = run(capsys, "diff", examples / "baseline.png", examples / "baseline.png")
    assert (code, out) == (0, "pass: 0 differing pixels (0.0000% of 800x1000), limit 0\n")
    code, out, _ = run(capsys, "diff", examples / "baseline.png", examples / "baseline.png", "--ssim")
    assert (code, out) == (0, "pass: 0 differing pixels (0.0000% of 800x1000), limit 0\nSSIM 1.000000\n")


@pytest.mark.parametrize(
    "options, code",
    [([], 1), (["--min-ssim", "0.9"], 1), (["--max-diff-pixels", "4200"], 0),
     (["--max-diff-pixels", "4200", "--min-ssim", "0.99"], 0), (["--max-diff-pixels", "4200", "--min-ssim", "1"], 1)],
)
def test_min_ssim_is_a_pass_criterion_beside_the_limits(capsys, examples, options, code):
    got, result = diff_json(capsys, examples / "baseline.png", examples / "changed.png", *options)
    assert 0.99 < result["ssim"] < 1.0
    assert (got, result["passed"]) == (code, code == 0)


def test_a_failing_ssim_floor_is_named(capsys, examples):
    code, out, _ = run(capsys, "diff", examples / "baseline.png", examples / "changed.png",
                       "--max-diff-pixels", "4200", "--min-ssim", "1")
    ssim = vexmire.Comparison((examples / "baseline.png").read_bytes(), (examples / "changed.png").read_bytes()).ssim()
    assert code == 1
    assert out.splitlines()[:3] == [
        "FAIL: 4200 differing pixels (0.5250% of 800x1000), limit 4200",
        f"SSIM {ssim:.4f} is below the minimum 1.0000",
        f"SSIM {ssim:.6f}",
    ]


def test_version_and_help_say_what_counts(capsys):
    code, out, _ = run(capsys, "--version")
    assert (code, out) == (0, f"vexmire {vexmire.__version__}\n")
    for args in (["--help"], ["diff", "--help"], ["report", "--help"]):
        code, out, _ = run(capsys, *args)
        assert code == 0
        assert "Counts are taken after the anti-aliasing discount" in " ".join(out.split())


def decode_message(data: bytes) -> str:
    with pytest.raises(ValueError) as info:
        vexmire.thumbnail(data)
    return str(info.value)


@pytest.mark.parametrize(
    "content",
    [truncated_png(), b"", b"GIF89a not a png at all"],
    ids=["truncated", "empty", "not-png"],
)
@pytest.mark.parametrize("side", ["baseline", "current"])
def test_undecodable_file_exits_2_naming_it(capsys, examples, tmp_path, content, side):
    broken = tmp_path / "broken.png"
    broken.write_bytes(content)
    good = examples / "baseline.png"
    args = (broken, good) if side == "baseline" else (good, broken)
    code, out, err = run(capsys, "diff", *args, "--json")
    assert (code, out) == (2, "")
    assert err == f"vexmire: error: cannot decode {broken}: {decode_message(content)}\n"


def test_unreadable_file_exits_2_naming_it(capsys, examples, tmp_path):
    missing = tmp_path / "missing.png"
    code, out, err = run(capsys, "diff", examples / "baseline.png", missing)
    assert (code, out, err) == (2, "", f"vexmire: error: cannot read {missing}: No such file or directory\n")
    code, _, err = run(capsys, "diff", tmp_path, examples / "baseline.png")
    assert (code, err) == (2, f"vexmire: error: cannot read {tmp_path}: a folder, not a regular file\n")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--threshold", "1.5"], "argument --threshold: must be in the range [0.0, 1.0], got '1.5'"),
        (["--threshold", "nan"], "argument --threshold: must be in the range [0.0, 1.0], got 'nan'"),
        (["--max-diff-pixels", "-1"], "argument --max-diff-pixels: must not be negative, got '-1'"),
        (["--max-diff-ratio", "2"], "argument --max-diff-ratio: must be in the range [0.0, 1.0], got '2'"),
        (["--ignore", "1,2,3"], "argument --ignore: expected X,Y,W,H as four integers, got '1,2,3'"),
        (["--ignore", "1,2,a,4"], "argument --ignore: expected X,Y,W,H as four integers, got '1,2,a,4'"),
        (["--ignore", "0,0,-5,4"], "argument --ignore: width and height must not be negative, got '0,0,-5,4'"),
        (["--noise", "all"], "argument --noise: invalid choice: 'all' (choose from 'none', 'render')"),
    ],
)
def test_usage_errors_exit_2(capsys, examples, args, message):
    code, out, err = run(capsys, "diff", examples / "baseline.png", examples / "baseline.png", *args)
    assert (code, out) == (2, "")
    assert err.splitlines()[-1] == f"vexmire diff: error: {message}"


def test_ignore_rectangles_paint_out_the_changes(capsys, examples):
    """Rectangles over the whole page hide every change; one off the changes hides nothing."""
    base, changed = examples / "baseline.png", examples / "changed.png"
    _, plain = diff_json(capsys, base, changed)
    code, covered = diff_json(capsys, base, changed, "--ignore=-5,-5,5000,5000")
    assert (code, covered["diff_count"]) == (0, 0)
    _, elsewhere = diff_json(capsys, base, changed, "--ignore", "0,0,0,0")
    assert elsewhere["diff_count"] == plain["diff_count"] > 0


@pytest.mark.parametrize("command", ["diff", "report"])
def test_a_bad_ignore_rectangle_is_a_usage_error(capsys, examples, tmp_path, command):
    args = [examples / "baseline.png", examples / "changed.png"] if command == "diff" else [
        examples, examples, "--out", tmp_path / "out"]
    code, out, err = run(capsys, command, *args, "--ignore", "0,0,-10,10")
    assert (code, out) == (2, "")
    assert err.splitlines()[-1] == (f"vexmire {command}: error: argument --ignore: "
                                    "width and height must not be negative, got '0,0,-10,10'")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("how", ["console-script", "module"])
def test_command_runs_as_console_script_and_module(examples, how):
    if how == "console-script":
        command = [os.path.join(os.path.dirname(sys.executable), "vexmire")]
    else:
        command = [sys.executable, "-m", "vexmire_tools"]
    done = subprocess.run(command + ["diff", examples / "baseline.png", examples / "changed.png", "--json"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (1, "")
    assert json.loads(done.stdout)["diff_count"] == 4200


def test_tools_are_typed_strictly():
    """mypy --strict on the command's modules in this tree, against the installed stubs."""
    mypy = pytest.importorskip("mypy.api")
    stubs = pathlib.Path(vexmire.__file__).parent / "vexmire-stubs" / "__init__.pyi"
    if "class Comparison" not in stubs.read_text():
        pytest.skip("the installed vexmire-stubs do not describe the module yet")
    root = pathlib.Path(__file__).resolve().parents[2] / "vexmire_tools"
    files = [str(root / f) for f in ("cli.py", "report.py", "dask.py", "verdict.py", "__main__.py")]
    out, err, status = mypy.run(["--strict", "--no-incremental", *files])
    assert status == 0, out + err


def test_the_counting_example_of_the_help_holds(tmp_path):
    """'$29' to '$39' in a 36 px bold heading, rendered in Chromium: the figures the help gives."""
    sync_api = pytest.importorskip("playwright.sync_api")
    from conftest import CHROMIUM, CHROMIUM_ARGS

    if not os.path.exists(CHROMIUM):
        pytest.skip("no chromium")
    shots = []
    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS)
        page = browser.new_page(viewport={"width": 300, "height": 100}, device_scale_factor=1)
        for text in ("$29", "$39"):
            page.set_content('<html><body style="margin:0;background:#fff">'
                             f'<h1 style="font:bold 36px sans-serif;margin:20px">{text}</h1></body></html>')
            shots.append(page.screenshot())
        browser.close()
    c = vexmire.Comparison(*shots)
    assert (c.diff_count(), c.diff_count(include_aa=True)) == (81, 206)
