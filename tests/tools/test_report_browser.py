"""The review page in headless Chromium (Debian's), opened from file:// without a server."""

import hashlib
import json
import os
import shutil

import pytest
from conftest import TEST_OUTPUTS
from playwright.sync_api import expect

from vexmire_tools.cli import main
from vexmire_tools.const import STATUS_LABELS, STATUSES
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
    context = browser.new_context(viewport={"width": 1280, "height": 800}, accept_downloads=True)
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    yield page
    context.close()
    assert errors == []


def write_report(capsys, folders, out, *options):
    b, c = folders
    main(["report", str(b), str(c), "--out", str(out), *options])
    capsys.readouterr()
    return json.loads((out / "report.json").read_text())


@pytest.fixture
def absorbed(capsys, folders, tmp_path):
    """A report of one pair of each status, the shifted pair within the limits once aligned."""
    out = tmp_path / "out"
    write_report(capsys, folders, out, "--shifts", "absorb", "--max-diff-pixels", "64")
    return out


def screenshot(page, name, **kwargs):
    TEST_OUTPUTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(TEST_OUTPUTS / name), **kwargs)


def test_every_pair_is_listed_and_the_diff_opens(absorbed, page):
    pairs = json.loads((absorbed / "report.json").read_text())["pairs"]
    page.goto(absorbed.joinpath("index.html").as_uri())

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
    screenshot(page, "report-summary.png", full_page=True)

    # no full-size image is fetched before a pair is opened
    def fetched():
        return page.evaluate("performance.getEntriesByType('resource').map((e) => e.name)")

    assert not [u for u in fetched() if "/diff/" in u or "/baseline/" in u or "/current/" in u]

    page.click("[data-status=removed]")  # the filters
    assert [cards.nth(i).get_attribute("data-name") for i in range(cards.count())] == ["gone.png"]
    page.click("[data-status=removed]")
    page.fill("#search", "SUB/")
    assert cards.count() == 2
    page.fill("#search", "")

    cards.first.click()
    diff = page.locator("#v-img-diff")
    diff.wait_for()
    page.wait_for_function("document.getElementById('v-img-diff').naturalWidth > 0")
    assert diff.get_attribute("src") == "diff/sub/changed.png"
    assert page.locator("#v-body .stage svg rect").count() == 3  # the change boxes over the diff
    assert page.evaluate("document.getElementById('v-img-baseline').naturalWidth") == 800
    page.uncheck("#v-boxes")
    assert page.locator("#v-body .stage svg rect").count() == 0
    page.check("#v-boxes")
    screenshot(page, "report-viewer.png")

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


def test_side_by_side_is_large_zooms_to_1_1_and_pans_together(absorbed, page):
    page.goto(absorbed.joinpath("index.html").as_uri() + "#sub/changed.png")
    panes = page.locator("#v-body .pane")
    assert panes.count() == 3
    # the panes fill the window below the viewer's bars
    heights = panes.evaluate_all("ps => ps.map((p) => p.getBoundingClientRect().height)")
    assert min(heights) > 800 * 0.75
    page.keyboard.press("z")
    assert page.locator("[data-zoom='1:1']").get_attribute("aria-pressed") == "true"
    page.wait_for_function("[...document.querySelectorAll('#v-body img')].every((i) => i.complete)")
    widths = page.locator("#v-body .stage img").evaluate_all(
        "is => is.map((i) => [i.getBoundingClientRect().width, i.naturalWidth])")
    assert widths == [[800, 800]] * 3  # one image pixel per screen pixel

    def scrolled():
        return panes.evaluate_all("ps => ps.map((p) => [p.scrollLeft, p.scrollTop])")

    box = panes.nth(0).bounding_box()
    page.mouse.move(box["x"] + 100, box["y"] + 100)
    page.mouse.wheel(0, 300)
    page.wait_for_function("document.querySelectorAll('#v-body .pane')[2].scrollTop > 0")
    assert scrolled() == [[0, 300]] * 3
    box = panes.nth(1).bounding_box()  # dragging the current image pans the others
    page.mouse.move(box["x"] + 200, box["y"] + 200)
    page.mouse.down()
    page.mouse.move(box["x"] + 150, box["y"] + 170, steps=4)
    page.mouse.up()
    page.wait_for_function("document.querySelectorAll('#v-body .pane')[0].scrollLeft === 50")
    assert scrolled() == [[50, 330]] * 3
    screenshot(page, "report-viewer-1-1.png")

    # a change region, named by its differing pixels, is shown in the middle of every pane
    region = json.loads((absorbed / "report.json").read_text())["pairs"][4]["regions"][0]
    button = page.locator("#v-info .region").first
    assert button.inner_text() == (f"{region['pixels']:,} px at x={region['x']} y={region['y']} "
                                   f"({region['width']}×{region['height']})")
    page.keyboard.press("z")  # back to fit; the region returns to 1:1
    button.click()
    assert page.locator("[data-zoom='1:1']").get_attribute("aria-pressed") == "true"
    top, height, room = panes.nth(0).evaluate("p => [p.scrollTop, p.clientHeight, p.scrollHeight - p.clientHeight]")
    centred = region["y"] + region["height"] / 2 - height / 2
    assert abs(top - min(max(centred, 0), room)) <= 1
    assert len({tuple(s) for s in scrolled()}) == 1


def test_the_compact_list_shows_many_pairs_per_screen(capsys, examples, tmp_path, page):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    for i in range(12):
        shutil.copyfile(examples / "baseline.png", b / f"page{i:02d}.png")
        shutil.copyfile(examples / "changed.png", c / f"page{i:02d}.png")
    write_report(capsys, (b, c), tmp_path / "out")
    page.goto((tmp_path / "out" / "index.html").as_uri())
    page.click("#view-groups")  # the twelve pairs show one change: list them one by one
    in_view = "[...document.querySelectorAll('article.pair')].filter((e) => e.getBoundingClientRect().bottom <= innerHeight).length"
    page.wait_for_function("[...document.images].every((i) => i.complete)")
    cards = page.evaluate(in_view)
    page.click("#view-compact")
    page.wait_for_function("[...document.images].every((i) => i.complete)")
    assert page.evaluate(in_view) > max(4, cards)
    screenshot(page, "report-compact.png")
    page.click("#view-compact")
    assert page.evaluate(in_view) == cards


def test_a_broken_file_shows_its_valid_side_and_a_readable_error(absorbed, page):
    pairs = {p["name"]: p for p in json.loads((absorbed / "report.json").read_text())["pairs"]}
    page.goto(absorbed.joinpath("index.html").as_uri())
    card = page.locator("article.pair[data-name='broken.png']")
    card.scroll_into_view_if_needed()
    page.wait_for_function("[...document.images].every((i) => i.complete && i.naturalWidth > 0)")
    assert card.locator(".thumb img").get_attribute("src") == "thumbs/baseline/broken.png.webp"
    assert card.locator(".thumb .none").inner_text() == "cannot be shown"  # the broken side
    error = card.locator(".stats .err")
    assert error.inner_text() == pairs["broken.png"]["error"]
    assert error.evaluate("e => e.scrollWidth <= e.clientWidth")  # wrapped, not cut off


WIDE = "document.documentElement.scrollWidth > document.documentElement.clientWidth"
# Elements that reach past the right edge of the window (or of a box that clips them).
CUT_OFF = """() => {
  const w = document.documentElement.clientWidth;
  return [...document.querySelectorAll('body *')].filter((e) => {
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height || e.closest('.pane, .vbody')) return false;
    return r.right > w + 0.5 || r.left < -0.5 || e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === 'hidden';
  }).map((e) => e.id || e.className || e.tagName);
}"""


def test_nothing_is_cut_off_in_a_window_800_px_wide(absorbed, page):
    page.set_viewport_size({"width": 800, "height": 600})
    page.goto(absorbed.joinpath("index.html").as_uri())
    page.wait_for_function("[...document.images].every((i) => i.complete)")
    assert not page.evaluate(WIDE)
    assert page.evaluate(CUT_OFF) == []
    screenshot(page, "report-800.png", full_page=True)
    page.click("#view-compact")
    assert (page.evaluate(WIDE), page.evaluate(CUT_OFF)) == (False, [])
    screenshot(page, "report-800-compact.png")
    page.locator("article.pair").first.click()
    page.locator("#v-img-diff").wait_for()
    assert (page.evaluate(WIDE), page.evaluate(CUT_OFF)) == (False, [])
    screenshot(page, "report-800-viewer.png")


def test_the_page_names_the_command_that_accepts(absorbed, page):
    page.goto(absorbed.joinpath("index.html").as_uri())
    assert page.locator("#approve").inner_text() == (
        "To accept changes, tick them, download the approvals into this folder and run "
        f"vexmire approve {absorbed} --approvals approvals.json — or accept every changed pair: "
        f"vexmire approve {absorbed} --all-changed")


def test_accepted_pairs_download_as_approvals(absorbed, page, tmp_path):
    rep = json.loads((absorbed / "report.json").read_text())
    page.goto(absorbed.joinpath("index.html").as_uri())
    assert page.locator("#download").is_disabled()
    assert page.locator("article.pair[data-name='broken.png'] input[data-accept]").count() == 0
    page.check("article.pair[data-name='sub/changed.png'] input[data-accept]")
    assert page.locator("#viewer").is_hidden()  # ticking does not open the pair
    # "accept all shown" of a filter takes its pairs, never a removed one
    page.click("[data-status=removed]")
    assert (page.locator("#accept-shown").is_disabled(), page.locator("#accept-note").inner_text()) == (
        True, "1 pair shown is accepted only by its own checkbox")
    page.click("[data-status=added]")
    page.click("#accept-shown")
    page.click("[data-status='']")
    page.click("#accept-shown")  # adds the shifted pair; leaves the removed one
    assert page.locator("#download").inner_text() == "Download approvals (3)"
    page.reload()  # the ticks are kept for this report
    # Waited for: under load the reloaded page may read the browser's storage late.
    expect(page.locator("article.pair.accepted")).to_have_count(3)
    page.locator("article.pair[data-name='gone.png']").click()  # accepted in the viewer with "a"
    page.keyboard.press("a")
    assert page.locator("#v-accept input").is_checked()
    page.keyboard.press("Escape")
    assert page.locator("article.pair[data-name='gone.png'] input[data-accept]").is_checked()

    with page.expect_download() as info:
        page.click("#download")
    download = info.value
    assert download.suggested_filename == "approvals.json"
    download.save_as(tmp_path / "approvals.json")
    got = json.loads((tmp_path / "approvals.json").read_text())

    def sha(name):
        path = absorbed / "current" / name
        return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None

    assert got == {"format": "vexmire-approvals", "version": 1, "report": rep["report_id"], "approvals": [
        {"name": n, "status": s, "sha256": sha(n)}
        for n, s in [("gone.png", "removed"), ("shifted.png", "shifted"), ("sub/changed.png", "changed"),
                     ("sub/new.png", "added")]]}
    assert got["approvals"][0]["sha256"] is None
    page.click("#clear-accepted")
    assert page.locator("#download").is_disabled()


def page_data(pairs, **extra):
    """The page's data as the report writes it, for pairs made up in a test."""
    summary = {s: sum(1 for p in pairs if p["status"] == s) for s in STATUSES}
    return {"report_id": "0123abcd", "baseline_dir": "b", "current_dir": "c", "summary": summary,
            "options": {"threshold": 0.1, "include_aa": False, "shifts": "fail", "ignore": [],
                        "max_diff_pixels": None, "max_diff_ratio": None},
            "statuses": list(STATUSES), "labels": STATUS_LABELS, "failing": ["changed", "added", "removed", "error"],
            "accept": {"statuses": ["changed", "added", "removed", "shifted"], "one_by_one": ["removed"]},
            "pairs": pairs, **extra}


def made_up(name, status="changed", **fields):
    counts = {"count": 10, "diff_count": 10, "ssim": 0.99, "ssim_aligned": False, "width": 10, "height": 10,
              "size_mismatch": False, "regions": [], "total_regions": 0}
    one_sided = status in ("added", "removed")
    return {"name": name, "status": status, "passed": False, **({} if one_sided else counts),
            "sha256": {"baseline": None if status == "added" else "b" * 64,
                       "current": None if status == "removed" else name[0] * 64},
            "files": {}, "diff_size": None, **fields}


@pytest.fixture
def made_up_page(tmp_path, page):
    def show(pairs, **extra):
        (tmp_path / "index.html").write_text(index_html(page_data(pairs, **extra)))
        page.goto((tmp_path / "index.html").as_uri())
        return page
    return show


REGION = {"x": 5, "y": 6, "width": 7, "height": 8, "pixels": 1234}


@pytest.mark.parametrize("fields, lines", [
    ({}, ["10 px differ (10.000%) · 10×10", "SSIM 0.99000 · no change regions"]),
    ({"count": 3, "diff_count": 2000, "width": 100, "height": 20, "ssim": 0.9876543, "ssim_aligned": True,
      "regions": [REGION], "total_regions": 1,
      "alignment": {"aligned": True, "inserted_rows": 1, "deleted_rows": 0, "residual_count": 3,
                    "bands": [{"kind": "inserted", "y": 4, "rows": 1}]}},
     ["3 px differ after row alignment (2,000 without it; 0.150%) · 100×20",
      "aligned SSIM 0.98765 · 1 change region (1,234 px)", "1 row inserted at y=4 · residual 3 px"]),
    ({"regions": [REGION, {**REGION, "pixels": 9}], "total_regions": 250, "ssim": None, "size_mismatch": True,
      "baseline_size": [10, 10], "current_size": [10, 12],
      "alignment": {"aligned": False, "inserted_rows": 0, "deleted_rows": 0, "residual_count": 0, "bands": []}},
     ["10 px differ (10.000%) · 10×10 · sizes differ: baseline 10×10, current 10×12",
      "SSIM n/a · 250 change regions (largest 1,234 px, 2 listed)", "the rows could not be aligned"]),
    ({"status": "error", "count": None, "error": "current: not a PNG file"}, ["current: not a PNG file"]),
    ({"status": "added", "count": None}, ["only in the current folder"]),
    ({"status": "removed", "count": None}, ["only in the baseline folder"]),
])
def test_description_lines(made_up_page, fields, lines):
    page = made_up_page([made_up("a.png")])
    assert page.evaluate("(p) => describe(p).map((l) => l[1])", {**made_up("a.png"), **fields}) == lines


def test_filters_and_approvals_are_pure_functions_of_the_data(made_up_page):
    pairs = [made_up("c1.png"), made_up("new.png", "added"), made_up("gone.png", "removed"),
             made_up("odd.png", "error", count=None, error="x"), made_up("s.png", "shifted"),
             made_up("same.png", "unchanged")]
    page = made_up_page(pairs)
    assert page.evaluate("filterPairs(DATA.pairs, null, 'NE').map((p) => p.name)") == ["new.png", "gone.png"]
    assert page.evaluate("filterPairs(DATA.pairs, 'removed', 'x').map((p) => p.name)") == []
    assert page.evaluate("acceptAll(DATA.pairs, DATA)") == ["c1.png", "new.png", "s.png"]
    assert page.evaluate("DATA.pairs.map((p) => acceptKind(p, DATA))") == ["all", "all", "one", None, "all", None]
    # only acceptable names are written, in name order, each with its current image's hash
    assert page.evaluate("approvalsFile(DATA, ['same.png', 's.png', 'odd.png', 'gone.png', 'nope.png'])") == {
        "format": "vexmire-approvals", "version": 1, "report": "0123abcd", "approvals": [
            {"name": "gone.png", "status": "removed", "sha256": None},
            {"name": "s.png", "status": "shifted", "sha256": "s" * 64}]}
    assert page.evaluate("failingCount(DATA)") == 4
    assert page.locator("#summary").inner_text().startswith("4 of 6 pairs need review")


@pytest.mark.parametrize("href, folder, command", [
    ("file:///srv/ci/report/index.html", "/srv/ci/report", "vexmire approve /srv/ci/report --approvals approvals.json"),
    ("file:///tmp/my%20report/it's/index.html", "/tmp/my report/it's",
     "vexmire approve '/tmp/my report/it'\\''s' --approvals approvals.json"),
    ("file:///C:/Users/r/report/index.html", "C:\\Users\\r\\report",
     "vexmire approve C:\\Users\\r\\report --approvals approvals.json"),
    ("http://ci.example/report/index.html", None, "vexmire approve <report folder> --approvals approvals.json"),
])
def test_the_approve_command_names_the_report_folder(made_up_page, href, folder, command):
    page = made_up_page([made_up("a.png")])
    assert page.evaluate("(h) => reportFolder(h)", href) == folder
    assert page.evaluate("(f) => approveCommands(f)[0]", folder) == command


def test_labels_and_statuses_come_from_the_data(made_up_page):
    labels = {**STATUS_LABELS, "changed": "Needs a look"}
    page = made_up_page([made_up("a.png"), made_up("b.png", "added")], labels=labels,
                        statuses=["added", "changed"], failing=["changed"])
    assert page.locator("article.pair .badge").all_inner_texts() == ["NEEDS A LOOK", "ADDED"]
    assert page.locator("#summary .chip").all_inner_texts() == ["2all", "1Added", "1Needs a look"]
    assert page.locator("#summary .verdict").inner_text() == "1 of 2 pairs need review"


def test_two_thousand_pairs_open_quickly(made_up_page):
    """Only the first cards are built, and only their thumbnails load; the rest follow on scroll."""
    page = made_up_page([made_up(f"page{i:04d}.png") for i in range(2000)])
    first = page.locator("article.pair").count()
    assert 0 < first < 200
    assert page.locator("#more").is_visible()
    page.mouse.wheel(0, 20000)
    page.wait_for_function(f"document.querySelectorAll('article.pair').length > {first}")
    page.fill("#search", "page1999")
    assert page.locator("article.pair").count() == 1


def test_a_shifted_pair_shows_its_bands(absorbed, page):
    page.goto(absorbed.joinpath("index.html").as_uri() + "#shifted.png")  # opens that pair
    assert page.locator("#v-name").inner_text() == "shifted.png"
    assert page.locator("#v-lines").inner_text().split("\n") == [
        "64 px differ after row alignment (141,964 without it; 0.007%) · 800×1090 · "
        "sizes differ: baseline 800×1000, current 800×1090", "aligned SSIM 0.99973 · 1 change region (64 px)",
        "72 rows inserted at y=76; 18 rows inserted at y=154 · residual 64 px"]


def test_names_that_need_escaping(capsys, examples, tmp_path, page):
    b, c = tmp_path / "b", tmp_path / "c"
    name = "a #1 & <b>?.png"
    for d in (b, c):
        d.mkdir()
        shutil.copyfile(examples / "baseline.png", d / name)
    shutil.copyfile(examples / "changed.png", c / name)
    write_report(capsys, (b, c), tmp_path / "out")
    page.goto((tmp_path / "out" / "index.html").as_uri())
    assert page.locator("article.pair .name").inner_text() == name
    page.locator("article.pair").click()
    page.wait_for_function("document.getElementById('v-img-diff').naturalWidth === 800")


def test_a_change_shared_by_300_pairs_is_one_group_and_one_accept(capsys, tmp_path, page):
    from conftest import write_pages

    headers = [f"page{n:03d}.png" for n in range(300)]
    write_pages(tmp_path / "b", tmp_path / "c", {**{n: "header" for n in headers}, "alone.png": "page",
                                                 "same.png": None})
    rep = write_report(capsys, (tmp_path / "b", tmp_path / "c"), tmp_path / "out")
    assert [(g["size"], g["members"]) for g in rep["groups"]] == [(300, headers)]
    page.goto((tmp_path / "out" / "index.html").as_uri())

    cards = page.locator("article.pair")
    assert [cards.nth(i).get_attribute("data-name") for i in range(cards.count())] == [
        "alone.png", headers[0], "same.png"]  # the group once, by its first member
    group = page.locator("article.pair[data-group=g1]")
    assert group.locator(".group-text").inner_text() == "the same change on 300 pages"
    assert group.locator(".members li").count() == 300
    assert page.locator("#view-groups").inner_text() == "Groups (1)"
    screenshot(page, "report-groups.png")

    button = group.locator("button[data-accept-group]")
    assert button.inner_text() == "Accept group (300)"
    button.click()
    assert page.locator("#viewer").is_hidden()  # accepting does not open the pair
    assert (button.inner_text(), button.is_disabled()) == ("Group accepted", True)
    assert page.locator("#download").inner_text() == "Download approvals (300)"
    with page.expect_download() as info:
        page.click("#download")
    info.value.save_as(tmp_path / "approvals.json")
    got = json.loads((tmp_path / "approvals.json").read_text())
    assert [(a["name"], a["status"]) for a in got["approvals"]] == [(n, "changed") for n in headers]

    page.click("#view-groups")  # every pair on its own again, each ticked
    assert page.evaluate("state.shown.length") == 302
    assert page.locator("article.pair[data-name='page001.png'] input[data-accept]").is_checked()
    assert page.locator("article.pair[data-group]").count() == 0


def test_a_snapshot_with_variants_names_the_accepted_image_it_was_compared_with(page, made_up_page):
    shot = "checkout-" + "with-a-long-descriptive-name-" * 4 + "chromium-linux"
    accepted = {f"__snapshots__/test_shop/{shot}{n}.png": "a" * 64 for n in ("", "~2", "~3")}
    pairs = [made_up(f"__snapshots__/test_shop/{shot}.png", accepted=accepted,
                     compared_path=f"__snapshots__/test_shop/{shot}~3.png"),
             made_up("one.png", accepted={"one.png": "b" * 64}, compared_path="one.png"), made_up("folder.png")]
    page.set_viewport_size({"width": 800, "height": 600})
    made_up_page(pairs)
    text = f"closest of 3 accepted images: {shot}~3.png"
    assert page.evaluate("DATA.pairs.map(variantText)") == [text, None, None]
    card = page.locator("article.pair").first
    assert card.locator(".stats .variant").inner_text() == text
    assert (page.evaluate(WIDE), page.evaluate(CUT_OFF)) == (False, [])
    card.click()
    assert text in page.locator("#v-lines").inner_text().split("\n")
    assert (page.evaluate(WIDE), page.evaluate(CUT_OFF)) == (False, [])
    screenshot(page, "report-variant-800.png")


def test_groups_in_the_page_data_are_pure_functions(made_up_page):
    pairs = [made_up("a.png", group="g1"), made_up("b.png", group="g1"), made_up("c.png"),
             made_up("d.png", "shifted", group="g1"), made_up("e.png", "removed")]
    groups = [{"id": "g1", "fingerprint": "f", "status": "changed", "size": 3,
               "members": ["a.png", "b.png", "d.png"], "regions": []}]
    page = made_up_page(pairs, groups=groups)
    assert page.evaluate("collapseGroups(DATA.pairs).map((p) => p.name)") == ["a.png", "c.png", "e.png"]
    assert page.evaluate("acceptGroup(DATA.groups[0], DATA)") == ["a.png", "b.png", "d.png"]
    assert page.evaluate("groupText(DATA.groups[0])") == "the same change on 3 pages"


def test_a_moved_block_is_boxed_where_it_was_and_where_it_went(capsys, tmp_path, page):
    from test_motion import moved_block_pair, png

    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    before, after = moved_block_pair(-150, 120)
    (b / "moved.png").write_bytes(png(before))
    (c / "moved.png").write_bytes(png(after))
    data = write_report(capsys, (b, c), tmp_path / "out", "--shifts", "absorb")
    (move,) = data["pairs"][0]["moves"]
    page.goto((tmp_path / "out" / "index.html").as_uri() + "#moved.png")
    lines = page.locator("#v-lines").inner_text()
    assert lines.startswith("0 px differ after shifts and moves (4,056 without it; 0.000%)")
    assert "moved left 150 px and down 120 px: (150, 420, 120, 80)" in lines
    boxes = page.locator("#v-body .pane").evaluate_all("""ps => ps.map((p) =>
        [...p.querySelectorAll('svg.moves rect')].map((r) =>
            [r.getAttribute('class'), ...['x', 'y', 'width', 'height'].map((k) => +r.getAttribute(k))]))""")
    source, destination = (list(move["source"].values()), list(move["destination"].values()))
    assert boxes == [[["move-source", *source]], [["move", *destination]], [["move", *destination]]]
    assert source == [300, 300, 120, 80] and destination == [150, 420, 120, 80]
    screenshot(page, "report-moved-block.png")
