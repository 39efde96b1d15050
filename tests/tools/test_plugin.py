"""The image_snapshot fixture, run by pytester in a subprocess: real Playwright driving the
system Chromium on small local pages, and raw PNG bytes and paths."""

import os
import textwrap
from pathlib import Path

import pytest
import vexmire

from conftest import CHROMIUM, CHROMIUM_ARGS
from vexmire_tools.snapshot import platform_name, safe_name

INNER_CONFTEST = f"""
import pathlib

import pytest

HERE = pathlib.Path(__file__).parent


@pytest.fixture(scope="session")
def browser_type_launch_args(browser_type_launch_args):
    return {{**browser_type_launch_args, "executable_path": {CHROMIUM!r}, "args": {CHROMIUM_ARGS!r}}}


@pytest.fixture(scope="session")
def browser_context_args(browser_context_args):
    return {{**browser_context_args, "viewport": {{"width": 400, "height": 300}},
            "device_scale_factor": 1}}


@pytest.fixture
def html():
    return (HERE / "page.html").read_text()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if call.when == "call" and call.excinfo is not None:
        (HERE / "messages").mkdir(exist_ok=True)
        (HERE / "messages" / item.name).write_text(str(call.excinfo.value))
    return report
"""


class Suite:
    """An inner test suite in a pytester folder, with its page and the messages of failures."""

    def __init__(self, pytester: pytest.Pytester, tests: str) -> None:
        self.pytester = pytester
        self.path = Path(pytester.path)
        pytester.makeconftest(INNER_CONFTEST)
        self.test_file = pytester.makepyfile(**{"test_page": textwrap.dedent(tests)})

    def page(self, body: str) -> None:
        (self.path / "page.html").write_text(
            f'<html><body style="margin:0;background:#fff">{body}</body></html>'
        )

    def run(self, *args: str, passed: int = 0, failed: int = 0) -> dict[str, str]:
        for old in (self.path / "messages").glob("*"):
            old.unlink()
        result = self.pytester.runpytest_subprocess("-p", "no:cacheprovider", *args, timeout=300)
        result.assert_outcomes(passed=passed, failed=failed)
        folder = self.path / "messages"
        # pytest-playwright runs each browser test once per browser: "test_x[chromium]".
        texts = {p.name: p.read_text() for p in folder.glob("*")} if folder.exists() else {}
        return {name.removesuffix("[chromium]"): text for name, text in texts.items()}

    def baseline(self, name: str, browser: bool = True) -> Path:
        suffix = f"-chromium-{platform_name()}" if browser else ""
        return self.path / "__snapshots__" / "test_page" / f"{name}{suffix}.png"

    def failures(self, test: str, browser: bool = True) -> Path:
        nodeid = f"test_page.py::{test}[chromium]" if browser else f"test_page.py::{test}"
        return self.path / ".vexmire" / "failures" / safe_name(nodeid)


def no_baseline(suite: Suite, name: str) -> str:
    return (
        f"snapshot {name!r}: no baseline, wrote {suite.baseline(name)}; "
        "run again to compare against it (or pass --vexmire-update)"
    )


def size_of(png: bytes) -> tuple[int, int]:
    return vexmire.Comparison(png, png).baseline_size


BOX_PAGE = """
<div id="panel" style="position:absolute;left:20px;top:20px;width:200px;height:100px;
     background:#eee">
  <div style="position:absolute;left:30px;top:20px;width:30px;height:20px;background:{}"></div>
</div>"""


def test_baselines_comparison_failure_artifacts_and_update(pytester):
    suite = Suite(
        pytester,
        """
        def test_page(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page, "page")

        def test_panel(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page.locator("#panel"), "panel")
        """,
    )
    suite.page(BOX_PAGE.format("#2050d0"))
    assert suite.run(failed=2) == {
        "test_page": no_baseline(suite, "page"),
        "test_panel": no_baseline(suite, "panel"),
    }
    assert size_of(suite.baseline("page").read_bytes()) == (400, 300)  # the full page
    assert size_of(suite.baseline("panel").read_bytes()) == (200, 100)  # the element
    first = suite.baseline("page").read_bytes()

    assert suite.run(passed=2) == {}
    assert suite.baseline("page").read_bytes() == first

    suite.page(BOX_PAGE.format("#d02020"))
    messages = suite.run(failed=2)
    for test, name, box, canvas in [
        ("test_page", "page", "(46, 36, 38, 28)", "0.5000% of 400x300"),
        ("test_panel", "panel", "(26, 16, 38, 28)", "3.0000% of 200x100"),
    ]:
        folder = suite.failures(test)
        baseline = (folder / "baseline.png").read_bytes()
        current = (folder / "current.png").read_bytes()
        ssim = vexmire.Comparison(baseline, current).ssim()
        assert messages[test] == (
            f"snapshot {name!r}: 600 pixels differ ({canvas}; allowed 0), SSIM {ssim:.4f}\n"
            f"  1 change region (x, y, width, height):\n"
            f"    {box}: 600 px\n"
            f"  artifacts: {folder}\n"
            f"  baseline: {suite.baseline(name)} (--vexmire-update to accept the new image)"
        )
        assert sorted(p.name for p in folder.iterdir()) == [
            "baseline.png",
            "current.png",
            "diff.png",
            "diff_boxes.png",
        ]
        assert baseline == suite.baseline(name).read_bytes()
        diff, boxes = (folder / "diff.png").read_bytes(), (folder / "diff_boxes.png").read_bytes()
        assert diff == vexmire.Comparison(baseline, current).diff_image()
        assert vexmire.Comparison(diff, boxes).diff_count() > 0  # the outline is drawn

    assert suite.run("--update-snapshots", passed=2) == {}
    assert suite.baseline("page").read_bytes() != first
    assert suite.run(passed=2) == {}
    assert not suite.failures("test_page").exists()  # stale artifacts go when a test passes


SHIFT_PAGE = """{banner}
<div style="height:100px;background:#3366cc"></div>
<div style="height:100px;background:#cc6633"></div>
<div style="height:100px;background:#33cc66">
  <div style="margin-left:50px;width:40px;height:20px;background:{box}"></div>
</div>
<div style="height:100px;background:#996633"></div>
<div style="height:100px;background:#663399"></div>"""
BANNER = '<div style="height:60px;background:#ff8800"></div>'


def test_an_inserted_banner_is_absorbed_only_when_asked(pytester):
    suite = Suite(
        pytester,
        """
        def test_fail(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page, "fail")

        def test_absorb(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page, "absorb", shifts="absorb")
        """,
    )
    suite.page(SHIFT_PAGE.format(banner="", box="#ffffff"))
    suite.run(failed=2)
    assert size_of(suite.baseline("fail").read_bytes()) == (400, 500)

    suite.page(SHIFT_PAGE.format(banner=BANNER, box="#ffffff"))
    messages = suite.run(passed=1, failed=1)
    assert list(messages) == ["test_fail"]
    assert messages["test_fail"].splitlines()[1:4] == [
        "  sizes differ: baseline 400x500, current 400x560",
        "  shift: 60 rows inserted at y=0; residual 0 px",  # named, though not absorbed
        "  would pass with shifts absorb: residual 0 px",
    ]

    suite.page(SHIFT_PAGE.format(banner=BANNER, box="#000000"))  # and a change below it
    messages = suite.run(failed=2)
    folder = suite.failures("test_absorb")
    c = vexmire.Comparison((folder / "baseline.png").read_bytes(), (folder / "current.png").read_bytes())
    ssim = c.aligned_ssim(c.row_alignment())
    assert messages["test_absorb"] == (
        f"snapshot 'absorb': 800 pixels differ after row alignment "
        f"(0.3571% of 400x560; {c.diff_count()} without it; allowed 0), aligned SSIM {ssim:.4f}\n"
        f"  sizes differ: baseline 400x500, current 400x560\n"
        f"  shift: 60 rows inserted at y=0; residual 800 px\n"
        f"  1 change region (x, y, width, height):\n"
        f"    (46, 256, 48, 28): 800 px\n"
        f"  artifacts: {folder}\n"
        f"  baseline: {suite.baseline('absorb')} (--vexmire-update to accept the new image)"
    )
    assert sorted(p.name for p in folder.iterdir()) == [
        "aligned_diff.png",
        "baseline.png",
        "current.png",
        "diff.png",
        "diff_boxes.png",
    ]


STAMP_PAGE = """<div style="height:40px;background:#333"></div>
<div id="stamp" style="position:absolute;left:10px;top:60px;width:240px;height:24px;
     overflow:hidden;font:16px monospace">{}</div>
<div style="position:absolute;left:10px;top:120px;width:100px;height:30px;background:#c33"></div>"""


def test_an_ignore_region_or_a_mask_hides_a_changing_timestamp(pytester):
    suite = Suite(
        pytester,
        """
        def test_ignore(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page, ignore=[page.locator("#stamp").bounding_box()])

        def test_mask(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page, mask=[page.locator("#stamp")])

        def test_plain(page, html, image_snapshot):
            page.set_content(html)
            image_snapshot(page)
        """,
    )
    suite.page(STAMP_PAGE.format("2026-12-12 18:40:01.123"))
    suite.run(failed=3)
    assert suite.baseline("test_ignore").exists()  # named after the test, the browser apart

    suite.page(STAMP_PAGE.format("2026-12-12 19:58:47.990"))
    messages = suite.run(passed=2, failed=1)
    assert list(messages) == ["test_plain"]  # the stamp did change


def test_raw_images_names_and_limits(pytester, make_png):
    grey = bytes([128, 128, 128, 255])
    pytester.makepyfile(
        test_page=f"""
        from pathlib import Path

        BASE = {make_png(10, 10, grey * 100)!r}
        DOTS = {make_png(10, 10, bytes([0, 0, 0, 255]) * 3 + grey * 97)!r}
        TALL = {make_png(10, 12, grey * 120)!r}

        def test_numbered(image_snapshot, tmp_path):
            image_snapshot(BASE)
            (tmp_path / "b.png").write_bytes(BASE)
            image_snapshot(tmp_path / "b.png")
            image_snapshot(str(tmp_path / "b.png"))

        def test_limits(image_snapshot):
            image_snapshot(BASE, "dots")

        def test_size(image_snapshot):
            image_snapshot(BASE, "size")
        """
    )
    suite = Suite.__new__(Suite)
    suite.pytester, suite.path = pytester, Path(pytester.path)
    pytester.makeconftest(INNER_CONFTEST)
    suite.run("--vexmire-update", passed=3)
    assert sorted(p.name for p in (suite.path / "__snapshots__" / "test_page").iterdir()) == [
        "dots.png",
        "size.png",
        "test_numbered.1.png",
        "test_numbered.2.png",
        "test_numbered.png",
    ]
    suite.run(passed=3)

    source = suite.path / "test_page.py"
    text = source.read_text()
    for call, outcome in [
        ('image_snapshot(DOTS, "dots", max_diff_pixels=3)', "passed"),
        ('image_snapshot(DOTS, "dots", max_diff_pixels=2)', "failed"),
        ('image_snapshot(DOTS, "dots", max_diff_pixels=3, max_diff_ratio=0.03)', "passed"),
        ('image_snapshot(DOTS, "dots", max_diff_pixels=3, max_diff_ratio=0.02)', "failed"),
        ('image_snapshot(DOTS, "dots", ignore=[(0, 0, 3, 1)])', "passed"),
    ]:
        source.write_text(text.replace('image_snapshot(BASE, "dots")', call))
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-k", "limits")
        assert result.parseoutcomes() == {outcome: 1, "deselected": 2}, call

    source.write_text(text.replace('image_snapshot(BASE, "size")', 'image_snapshot(TALL, "size")'))
    messages = suite.run("-k", "size", failed=1)
    assert messages["test_size"].splitlines()[:2] == [
        "snapshot 'size': 20 pixels differ (16.6667% of 10x12; allowed 0), aligned SSIM "
        + messages["test_size"].splitlines()[0].rsplit(" ", 1)[1],
        "  sizes differ: baseline 10x10, current 10x12",
    ]

    source.write_text(text.replace('image_snapshot(BASE, "size")', 'image_snapshot(BASE, "size", ignore=[(0, 0, -1, 2)])'))
    messages = suite.run("-k", "size", failed=1)
    assert messages["test_size"] == "ignore[0] = (0, 0, -1, 2): width must not be negative"


def test_artifacts_follow_include_aa(pytester, make_png):
    """Anti-aliased pixels that a snapshot counts are painted as differences in its diff.png."""
    white, grey, black = bytes([255, 255, 255, 255]), bytes([128, 128, 128, 255]), bytes([0, 0, 0, 255])

    # a black square with a grey right edge on white, and the same one pixel to the right:
    # the grey edge pixels look anti-aliased (5 counted plainly, 15 with include_aa)
    def square(dx):
        def px(x, y):
            inside = 3 <= y < 8
            return black if inside and 3 + dx <= x < 8 + dx else grey if inside and x == 8 + dx else white
        return make_png(12, 12, b"".join(px(x, y) for y in range(12) for x in range(12)))

    base, moved = square(0), square(1)
    pytester.makepyfile(
        test_page=f"""
        def test_aa(image_snapshot):
            image_snapshot({moved!r}, "sq", include_aa=True)
        """
    )
    folder = Path(pytester.path)
    (folder / "__snapshots__" / "test_page").mkdir(parents=True)
    (folder / "__snapshots__" / "test_page" / "sq.png").write_bytes(base)
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(failed=1)
    diff = (folder / ".vexmire" / "failures" / safe_name("test_page.py::test_aa") / "diff.png").read_bytes()
    assert diff == vexmire.Comparison(base, moved).diff_image(include_aa=True)
    assert diff != vexmire.Comparison(base, moved).diff_image()


def test_xdist_workers_share_the_cpus(pytester, make_png):
    png = make_png(4, 4, bytes(64))
    pytester.makepyfile(
        test_page=f"""
        import os
        import pytest
        from vexmire_tools import _native

        @pytest.mark.parametrize("n", range(4))
        def test_share(image_snapshot, n):
            image_snapshot({png!r})
            assert _native.pool_size() == max(1, len(os.sched_getaffinity(0)) // 2)
        """
    )
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-n", "2", "--update-snapshots")
    result.assert_outcomes(passed=4)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-n", "2")
    result.assert_outcomes(passed=4)


def test_threads_option_caps_the_pool(pytester):
    pytester.makepyfile(
        test_page="""
        from vexmire_tools import _native

        def test_cap():
            assert _native.pool_size() == 1
        """
    )
    pytester.runpytest_subprocess("-p", "no:cacheprovider", "--vexmire-threads", "1").assert_outcomes(passed=1)


def test_hidpi_locators_viewport_and_css_scale(pytester):
    """At a device scale factor of 2, a locator or a bounding_box() in ignore= covers its whole
    element; full_page=False takes the viewport, scale="css" one pixel per CSS pixel."""
    suite = Suite(
        pytester,
        """
        import pytest
        from vexmire_tools import _native

        @pytest.fixture
        def hidpi(browser, html):
            page = browser.new_page(viewport={"width": 300, "height": 200}, device_scale_factor=2)
            page.set_content(html)
            yield page
            page.close()

        def test_locator(hidpi, image_snapshot):
            image_snapshot(hidpi, "locator", ignore=[hidpi.locator("#stamp")])

        def test_box(hidpi, image_snapshot):
            image_snapshot(hidpi, "box", ignore=[hidpi.locator("#stamp").bounding_box()])

        def test_element(hidpi, image_snapshot):
            image_snapshot(hidpi.locator("#panel"), "element", ignore=[hidpi.locator("#stamp")])

        def test_sizes(hidpi, image_snapshot):
            image_snapshot(hidpi, "viewport", full_page=False)
            image_snapshot(hidpi, "css", scale="css", full_page=False, mask=[hidpi.locator("#stamp")],
                           mask_color="#00ff00")
        """,
    )
    page = """<div style="height:600px">
    <div id="panel" style="position:absolute;left:10px;top:40px;width:260px;height:80px;background:#eee">
      <div id="stamp" style="position:absolute;left:20px;top:20px;width:200px;height:30px;
           font:20px monospace">{}</div></div></div>"""
    suite.page(page.format("18:40:01.123"))
    suite.run(failed=4)
    assert size_of(suite.baseline("viewport").read_bytes()) == (600, 400)
    assert size_of(suite.baseline("css").read_bytes()) == (300, 200)
    assert size_of(suite.baseline("locator").read_bytes()) == (600, 1200)  # the whole page, at 2x
    assert size_of(suite.baseline("element").read_bytes()) == (520, 160)

    suite.page(page.format("19:58:47.990"))
    messages = suite.run(passed=3, failed=1)
    assert list(messages) == ["test_sizes"]  # the stamp changed; only the unmasked viewport sees it
    assert messages["test_sizes"].startswith("snapshot 'viewport': ")


def test_noise_is_a_fixture_option_and_an_ini_setting(pytester, make_png):
    """noise="render" reaches the verdict from the call and from the ini file; a bad value is named."""
    grey = bytes([128, 128, 128, 255])
    base = make_png(8, 8, grey * 64)
    pytester.makepyfile(
        test_page=f"""
        def test_call(image_snapshot):
            image_snapshot({base!r}, "a", noise="render")

        def test_ini(image_snapshot):
            image_snapshot({base!r}, "b")

        def test_bad(image_snapshot):
            image_snapshot({base!r}, "c", noise="loud")
        """
    )
    pytester.makeini("[pytest]\nvexmire_noise = render\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--vexmire-update=all")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*noise must be 'none' or 'render', not 'loud'*"])
