"""The plugin's run as a whole, on raw PNG bytes in pytester subprocesses: update modes, names,
soft snapshots, settings, the session summary, unused baselines and the run report."""

import json
import os
from pathlib import Path

import pytest

from conftest import png_of

GREY = png_of(8, 8, bytes([128, 128, 128, 255]) * 64)
DARK = png_of(8, 8, bytes([20, 20, 20, 255]) * 64)
# differs from GREY by two pixels: within max_diff_pixels=2, so it passes
DOTS = png_of(8, 8, bytes([0, 0, 0, 255]) * 2 + bytes([128, 128, 128, 255]) * 62)

TESTS = """
import os
IMAGES = {images!r}

def test_snap(image_snapshot):
    for name in ("missing", "failing", "passing"):
        image_snapshot(IMAGES[os.environ.get("SNAP_" + name.upper(), "grey")], name, max_diff_pixels=2)
"""


def project(pytester: pytest.Pytester, tests: str = TESTS) -> Path:
    pytester.makepyfile(test_page=tests.format(images={"grey": GREY, "dark": DARK, "dots": DOTS}))
    return Path(pytester.path) / "__snapshots__" / "test_page"


def run(pytester: pytest.Pytester, *args: str, env: dict[str, str] | None = None) -> pytest.RunResult:
    old = {k: os.environ.get(k) for k in ("CI", "GITHUB_ACTIONS", *(env or {}))}
    os.environ.pop("CI", None)
    os.environ.pop("GITHUB_ACTIONS", None)
    os.environ.update(env or {})
    try:
        return pytester.runpytest_subprocess("-p", "no:cacheprovider", *args)
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.mark.parametrize(
    ("args", "env", "outcome", "missing", "failing", "passing"),
    [
        # missing: written (the test fails), failing: kept, passing: kept
        ((), {}, "failed", GREY, GREY, GREY),
        (("--vexmire-update=missing",), {"CI": "1"}, "failed", GREY, GREY, GREY),
        # under CI nothing is written, and a missing baseline fails
        ((), {"CI": "1"}, "failed", None, GREY, GREY),
        ((), {"CI": "true"}, "failed", None, GREY, GREY),
        ((), {"CI": "0"}, "failed", GREY, GREY, GREY),
        (("--vexmire-update=none",), {}, "failed", None, GREY, GREY),
        # the bare flag is "changed": failing and missing rewritten, a passing one never
        (("--vexmire-update",), {}, "passed", GREY, DARK, GREY),
        (("--update-snapshots",), {"CI": "1"}, "passed", GREY, DARK, GREY),
        (("--update-snapshots", "changed"), {}, "passed", GREY, DARK, GREY),
        (("--vexmire-update=all",), {}, "passed", GREY, DARK, DOTS),
        (("-o", "vexmire_update=all"), {"CI": "1"}, "passed", GREY, DARK, DOTS),
    ],
)
def test_update_modes(pytester, args, env, outcome, missing, failing, passing):
    folder = project(pytester)
    folder.mkdir(parents=True)
    (folder / "failing.png").write_bytes(GREY)
    (folder / "passing.png").write_bytes(GREY)
    result = run(pytester, *args, env={**env, "SNAP_FAILING": "dark", "SNAP_PASSING": "dots"})
    result.assert_outcomes(**{outcome: 1})
    for name, expected in (("missing", missing), ("failing", failing), ("passing", passing)):
        path = folder / f"{name}.png"
        assert (path.read_bytes() if path.exists() else None) == expected, name
    if env.get("CI") == "1" and not args:
        # the image of a missing baseline goes to the artifacts
        [folder_of_test] = (Path(pytester.path) / ".vexmire" / "failures").iterdir()
        assert (folder_of_test / "current.png").read_bytes() == GREY


def test_a_bad_update_mode_is_a_usage_error(pytester):
    project(pytester)
    result = run(pytester, "--vexmire-update=sometimes")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    assert "ERROR: --vexmire-update must be one of changed, missing, all, none, not 'sometimes'" in result.stderr.lines


def test_update_snapshots_is_left_to_a_plugin_that_has_it(pytester):
    project(pytester)
    pytester.makeconftest("""
def pytest_addoption(parser):
    parser.addoption("--update-snapshots", action="store_true", help="another plugin's flag")
""")
    result = run(pytester, "--update-snapshots", "--vexmire-update")
    result.assert_outcomes(passed=1)
    help_text = run(pytester, "--help").stdout.str()
    assert "another plugin's flag" in help_text
    assert "the same as --vexmire-update" not in help_text


def test_soft_snapshots_fail_once_with_every_failure_in_few_lines(pytester):
    folder = project(pytester, """
IMAGES = {images!r}

def test_three(image_snapshot):
    image_snapshot(IMAGES["dark"], "one")
    image_snapshot(IMAGES["grey"], "two")
    image_snapshot(IMAGES["dark"], "three")
""")
    folder.mkdir(parents=True)
    for name in ("one", "two", "three"):
        (folder / f"{name}.png").write_bytes(GREY)
    result = run(pytester)
    result.assert_outcomes(failed=1)
    lines = result.stdout.lines
    start = next(i for i, line in enumerate(lines) if "_ test_three _" in line)
    end = next(i for i, line in enumerate(lines) if line.startswith("=") and i > start)
    section = lines[start:end]
    assert len(section) <= 20, "\n".join(section)
    assert section[1] == "2 of 3 snapshots failed:"
    assert [line.split(":")[0] for line in section if line.startswith("snapshot ")] == [
        "snapshot 'one'", "snapshot 'three'"]
    assert not any("pytest_plugin" in line or "snapshot.py" in line for line in lines)

    # all missing baselines of a test are written in one run
    for name in ("one", "two", "three"):
        (folder / f"{name}.png").unlink()
    run(pytester).assert_outcomes(failed=1)
    assert sorted(p.name for p in folder.iterdir()) == ["one.png", "three.png", "two.png"]


def test_names_are_distinct_bounded_and_collisions_name_both_calls(pytester):
    project(pytester, """
import pytest
IMAGES = {images!r}

@pytest.mark.parametrize("path", ["/about", "about", "x" * 300])
def test_ids(image_snapshot, path):
    image_snapshot(IMAGES["grey"])

def test_twice(image_snapshot):
    image_snapshot(IMAGES["grey"], "home")
    image_snapshot(IMAGES["grey"], "home")
""")
    result = run(pytester, "--vexmire-update")
    result.assert_outcomes(passed=3, failed=1)
    names = sorted(p.name for p in (Path(pytester.path) / "__snapshots__" / "test_page").iterdir())
    assert len(names) == 4 and all(len(n) <= 110 for n in names), names
    assert len({n for n in names if n.startswith("test_ids_about")}) == 2
    folder = Path(pytester.path) / "__snapshots__" / "test_page"
    assert any(line.split("ValueError: ", 1)[-1] == (
        f"snapshot 'home' (test_page.py:10) uses the baseline {folder / 'home.png'}, "
        "as the call at test_page.py:9 in this test already does; give one of them another name")
        for line in result.stdout.lines if line.startswith("E "))


def test_a_corrupt_baseline_is_named_with_how_to_replace_it(pytester):
    folder = project(pytester, """
IMAGES = {images!r}

def test_one(image_snapshot):
    image_snapshot(IMAGES["grey"], "broken")
""")
    folder.mkdir(parents=True)
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    result = run(pytester)
    result.assert_outcomes(failed=1)
    [line] = [line for line in result.stdout.lines if line.startswith("snapshot 'broken'")]
    assert line.startswith(f"snapshot 'broken': the baseline {folder / 'broken.png'} cannot be read as a PNG (")
    assert line.endswith("); restore it from version control, or delete it and run again to write a new one")
    run(pytester, "--vexmire-update").assert_outcomes(passed=1)
    assert (folder / "broken.png").read_bytes() == GREY


def test_ini_settings_and_the_marker_set_defaults(pytester):
    project(pytester, """
import pytest
IMAGES = {images!r}

def test_ini(image_snapshot):
    image_snapshot(IMAGES["dots"], "a")

@pytest.mark.vexmire(max_diff_pixels=0)
def test_marker(image_snapshot):
    image_snapshot(IMAGES["dots"], "b")

@pytest.mark.vexmire(max_diff_pixels=0)
def test_call(image_snapshot):
    image_snapshot(IMAGES["dots"], "c", max_diff_pixels=5)
""")
    pytester.makeini("""
[pytest]
vexmire_max_diff_pixels = 2
vexmire_snapshot_path = baselines/{test_stem}/{name}{target}.png
vexmire_artifacts_dir = out/failed
vexmire_report_dir = out/review
""")
    folder = Path(pytester.path) / "baselines" / "test_page"
    folder.mkdir(parents=True)
    for name in "abc":
        (folder / f"{name}.png").write_bytes(GREY)
    result = run(pytester)
    result.assert_outcomes(passed=2, failed=1)
    assert [p.name for p in (Path(pytester.path) / "out" / "failed").iterdir()][0].startswith("test_page.py_test_marker")
    assert (Path(pytester.path) / "out" / "review" / "index.html").is_file()
    help_text = run(pytester, "--help").stdout.str()
    for name in ("vexmire_update", "vexmire_snapshot_path", "vexmire_artifacts_dir", "vexmire_report_dir",
                 "vexmire_threshold", "vexmire_include_aa", "vexmire_max_diff_pixels", "vexmire_max_diff_ratio",
                 "vexmire_min_ssim", "vexmire_shifts", "vexmire_full_page", "vexmire_scale",
                 "vexmire_mask_color", "vexmire_stable", "vexmire_stable_timeout", "--vexmire-update",
                 "--vexmire-prune"):
        assert name in help_text, name


def test_summary_unused_baselines_and_prune(pytester):
    folder = project(pytester, """
IMAGES = {images!r}

def test_a(image_snapshot):
    image_snapshot(IMAGES["grey"], "kept")

def test_b(image_snapshot):
    image_snapshot(IMAGES["dark"], "changed")
""")
    folder.mkdir(parents=True)
    for name in ("kept", "changed", "old", "older"):
        (folder / f"{name}.png").write_bytes(GREY)
    (folder / "old-chromium-darwin.png").write_bytes(GREY)  # another platform's: not this run's to judge
    result = run(pytester)
    assert "snapshots: 1 passed, 1 failed, 0 written, 0 updated, 2 unused" in result.stdout.lines
    assert "  unused (--vexmire-prune deletes them): __snapshots__/test_page/old.png" in result.stdout.lines

    result = run(pytester, "--vexmire-prune", "-k", "test_a")
    assert result.stdout.lines[-2].startswith("vexmire: not pruning: this run did not select every test") or any(
        line.startswith("vexmire: not pruning: this run did not select every test (-k or -m selects tests)")
        for line in result.stdout.lines)
    assert (folder / "old.png").exists()

    result = run(pytester, "--vexmire-prune")
    assert "  deleted: __snapshots__/test_page/older.png" in result.stdout.lines
    assert sorted(p.name for p in folder.iterdir()) == ["changed.png", "kept.png", "old-chromium-darwin.png"]


@pytest.mark.parametrize("workers", [(), ("-n", "2")])
def test_run_report_of_every_snapshot_merged_across_workers(pytester, workers):
    folder = project(pytester, """
import pytest
IMAGES = {images!r}

@pytest.mark.parametrize("i", range(4))
def test_many(image_snapshot, i):
    image_snapshot(IMAGES["dark" if i % 2 else "grey"], f"shot{{i}}")
""")
    folder.mkdir(parents=True)
    for i in range(4):
        (folder / f"shot{i}.png").write_bytes(GREY)
    result = run(pytester, *workers)
    result.assert_outcomes(passed=2, failed=2)
    out = Path(pytester.path) / ".vexmire" / "report"
    report = json.loads((out / "report.json").read_text())
    assert report["kind"] == "run" and report["root"] == "../.."
    assert [(p["name"], p["status"], p["test"], p["group"]) for p in report["pairs"]] == [
        (f"__snapshots__/test_page/shot{i}.png", "changed" if i % 2 else "unchanged", f"test_page.py::test_many[{i}]",
         "g1" if i % 2 else None) for i in range(4)]
    # the two snapshots that fail with the same change, from either worker, are one group
    assert [(g["id"], g["members"]) for g in report["groups"]] == [
        ("g1", ["__snapshots__/test_page/shot1.png", "__snapshots__/test_page/shot3.png"])]
    assert (out / "current" / "__snapshots__" / "test_page" / "shot1.png").read_bytes() == DARK
    assert (out / "index.html").is_file() and (out / "diff" / "__snapshots__" / "test_page" / "shot1.png").is_file()
    assert not [p for p in (Path(pytester.path) / ".vexmire").iterdir() if p.name.startswith(".")]


def test_junit_cases_carry_file_and_attachments(pytester):
    folder = project(pytester, """
IMAGES = {images!r}

class TestPage:
    def test_one(self, image_snapshot):
        image_snapshot(IMAGES["dark"], "one")
""")
    folder.mkdir(parents=True)
    (folder / "one.png").write_bytes(GREY)
    run(pytester, "--junitxml=junit.xml").assert_outcomes(failed=1)
    import xml.etree.ElementTree as ET

    [case] = ET.parse(Path(pytester.path) / "junit.xml").iter("testcase")
    assert case.get("classname") == "test_page.TestPage" and case.get("file") == "test_page.py"
    assert float(case.get("time")) >= 0
    failures = Path(pytester.path) / ".vexmire" / "failures"
    [artifacts] = failures.iterdir()
    assert case.find("system-out").text == (f"[[ATTACHMENT|{artifacts / 'diff.png'}]]\n"
                                            f"[[ATTACHMENT|{artifacts / 'diff_boxes.png'}]]\n")


def test_github_annotations_and_step_summary(pytester):
    folder = project(pytester, """
IMAGES = {images!r}

def test_one(image_snapshot):
    image_snapshot(IMAGES["dark"], "one")
""")
    folder.mkdir(parents=True)
    (folder / "one.png").write_bytes(GREY)
    summary = Path(pytester.path) / "summary.md"
    result = run(pytester, env={"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(summary)})
    [line] = [line for line in result.stdout.lines if line.startswith("::")]
    assert line.startswith("::error file=test_page.py,title=vexmire%3A __snapshots__/test_page/one.png::"
                           "snapshot 'one': 64 pixels differ (100.0000%25 of 8x8; allowed 0), SSIM ")
    assert summary.read_text() == (
        "### vexmire snapshots: 1 failing\n\n| name | status | changed pixels |\n|---|---|---:|\n"
        "| __snapshots__/test_page/one.png | changed | 64 |\n\n")
