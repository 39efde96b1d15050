"""The review page in headless Chromium (Debian's), opened from file:// without a server."""

import json
import os
import shutil

import pytest
from conftest import TEST_OUTPUTS

from vexmire_tools.cli import main
from vexmire_tools.report import index_html

CHROMIUM = "/usr/bin/chromium"
ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run"]

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def browser():
    sync_api = pytest.importorskip("playwright.sync_api")
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=ARGS)
        yield b
        b.close()


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 1280, "height": 900})
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    yield page
    context.close()
    assert errors == []


def test_every_pair_is_listed_and_the_diff_opens(capsys, folders, tmp_path, page):
    b, c = folders
    out = tmp_path / "out"
    main(["report", str(b), str(c), "--out", str(out), "--shifts", "absorb", "--max-diff-pixels", "64"])
    capsys.readouterr()
    pairs = json.loads((out / "report.json").read_text())["pairs"]
    page.goto(out.joinpath("index.html").as_uri())

    cards = page.locator("article.pair")
    listed = [(cards.nth(i).get_attribute("data-name"), cards.nth(i).locator(".badge").inner_text())
              for i in range(cards.count())]
    # changed first, then added, removed, error, shifted, unchanged
    assert listed == [("sub/changed.png", "CHANGED"), ("sub/new.png", "ADDED"), ("gone.png", "REMOVED"),
                      ("broken.png", "ERROR"), ("shifted.png", "SHIFTED"), ("same.png", "UNCHANGED")]
    assert sorted(n for n, _ in listed) == sorted(p["name"] for p in pairs)
    assert page.locator("#summary").inner_text().startswith("4 of 6 pairs need review")
    assert not page.locator("#more").is_visible()  # every pair is on the page already
    page.wait_for_function("[...document.images].every((i) => i.complete)")
    TEST_OUTPUTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(TEST_OUTPUTS / "report-summary.png"), full_page=True)

    # no full-size image is fetched before a pair is opened
    def fetched():
        return page.evaluate("performance.getEntriesByType('resource').map((e) => e.name)")

    assert not [u for u in fetched() if "/diff/" in u or "/baseline/" in u or "/current/" in u]

    cards.first.click()
    diff = page.locator("#v-img-diff")
    diff.wait_for()
    page.wait_for_function("document.getElementById('v-img-diff').naturalWidth > 0")
    assert diff.get_attribute("src") == "diff/sub/changed.png"
    assert page.locator("#v-body .stage svg rect").count() == 3  # the change boxes over the diff
    assert page.evaluate("document.getElementById('v-img-baseline').naturalWidth") == 800
    page.screenshot(path=str(TEST_OUTPUTS / "report-viewer.png"))

    page.click("[data-mode=slider]")
    page.fill("#slide", "20")
    assert page.locator(".slider .top").evaluate("e => e.style.clipPath") == "inset(0px 0px 0px 20%)"
    page.click("[data-mode=toggle]")
    assert page.locator("#v-img-current").count() == 1
    page.keyboard.press("t")
    assert page.locator("#v-img-baseline").count() == 1
    page.keyboard.press("ArrowRight")
    assert page.locator("#v-name").inner_text() == "sub/new.png"
    page.keyboard.press("Escape")
    assert not page.locator("#viewer").is_visible()


def test_a_shifted_pair_shows_its_bands(capsys, folders, tmp_path, page):
    b, c = folders
    out = tmp_path / "out"
    main(["report", str(b), str(c), "--out", str(out), "--shifts", "absorb", "--max-diff-pixels", "64"])
    capsys.readouterr()
    page.goto(out.joinpath("index.html").as_uri() + "#shifted.png")  # opens that pair
    assert page.locator("#v-name").inner_text() == "shifted.png"
    assert page.locator("#v-info").inner_text() == (
        "141,964 px differ (16.280%) · 800×1090 · sizes differ · SSIM 0.56810 · 1 change region · "
        "72 rows inserted at y=76; 18 rows inserted at y=154 · residual 64 px")


def test_two_thousand_pairs_open_quickly(tmp_path, page):
    """Only the first cards are built, and only their thumbnails load; the rest follow on scroll."""
    pair = {"status": "changed", "passed": False, "diff_count": 10, "ssim": 0.99, "width": 10, "height": 10,
            "size_mismatch": False, "clusters": [], "diff_size": [10, 10], "files": {}}
    data = {"baseline_dir": "b", "current_dir": "c", "summary": {"changed": 2000},
            "options": {"threshold": 0.1, "include_aa": False, "shifts": "fail", "ignore": [],
                        "max_diff_pixels": None, "max_diff_ratio": None},
            "pairs": [{**pair, "name": f"page{i:04d}.png"} for i in range(2000)]}
    (tmp_path / "index.html").write_text(index_html(data))
    page.goto((tmp_path / "index.html").as_uri())
    first = page.locator("article.pair").count()
    assert 0 < first < 200
    assert page.locator("#more").is_visible()
    page.mouse.wheel(0, 20000)
    page.wait_for_function(f"document.querySelectorAll('article.pair').length > {first}")
    page.fill("#search", "page1999")
    assert page.locator("article.pair").count() == 1


def test_names_that_need_escaping(capsys, examples, tmp_path, page):
    b, c = tmp_path / "b", tmp_path / "c"
    name = "a #1 & <b>?.png"
    for d in (b, c):
        d.mkdir()
        shutil.copyfile(examples / "baseline.png", d / name)
    shutil.copyfile(examples / "changed.png", c / name)
    main(["report", str(b), str(c), "--out", str(tmp_path / "out")])
    capsys.readouterr()
    page.goto((tmp_path / "out" / "index.html").as_uri())
    assert page.locator("article.pair .name").inner_text() == name
    page.locator("article.pair").click()
    page.wait_for_function("document.getElementById('v-img-diff').naturalWidth === 800")
