"""Stable capture and accepted variants of image_snapshot, in process: a real Chromium on small
pages served from a local server (stable capture, variants of a component), fakes that count
the captures, and PNG bytes for the variants' bad input."""

import random
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest

from conftest import CHROMIUM, CHROMIUM_ARGS, png_of
from vexmire_tools.capture import Unsettled
from vexmire_tools.files import next_variant, variants
from vexmire_tools.snapshot import ImageSnapshot, SnapshotSettings, platform_name

RUNS = 50
VARIANT_RUNS = 30

# Everything on this page settles after a while that each run draws at random: a number counting
# up (a JS clock), a bar drawn by requestAnimationFrame, and a lazy image from a slow server;
# besides a CSS animation that never ends and a focused input with its blinking caret, which a
# capture with animations disabled and the caret hidden leaves out.
SETTLING = """<!doctype html>
<html><head><style>
  body {{ margin: 0; background: #fff; font: 16px/20px monospace; }}
  @keyframes spin {{ to {{ transform: rotate(360deg); }} }}
  .spinner {{ position: absolute; left: 200px; top: 100px; width: 20px; height: 20px;
             background: #c33; animation: spin 0.5s linear infinite; }}
</style></head><body>
<div id="count" style="position:absolute;left:8px;top:8px;width:90px;height:20px">0</div>
<canvas id="bar" width="100" height="16" style="position:absolute;left:8px;top:40px"></canvas>
<img id="lazy" loading="lazy" src="/slow.png?ms={image}" width="40" height="40"
     style="position:absolute;left:8px;top:80px">
<div class="spinner"></div>
<input id="field" style="position:absolute;left:120px;top:8px;width:100px">
<script>
  document.getElementById('field').focus();
  const start = performance.now();
  const count = document.getElementById('count');
  const timer = setInterval(() => {{
    const t = Math.min(performance.now() - start, {clock});
    count.textContent = String(Math.round(t * 37));
    if (t >= {clock}) {{ count.textContent = 'done'; clearInterval(timer); }}
  }}, 10);
  const ctx = document.getElementById('bar').getContext('2d');
  const draw = (now) => {{
    const t = Math.min((now - start) / {canvas}, 1);
    ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, 100, 16);
    ctx.fillStyle = '#36c'; ctx.fillRect(0, 0, Math.round(100 * t), 16);
    if (t < 1) requestAnimationFrame(draw);
  }};
  requestAnimationFrame(draw);
</script></body></html>"""

# Two elements that never settle: a canvas repainted with a new colour on every frame, and a clock
# whose face changes colour with its text.
RESTLESS = """<!doctype html>
<html><body style="margin:0;background:#fff;font:16px monospace">
<section style="position:absolute;left:10px;top:10px"><canvas width="60" height="40"></canvas></section>
<div id="clock" style="position:absolute;left:120px;top:90px;width:80px;height:30px">0</div>
<script>
  const ctx = document.querySelector('canvas').getContext('2d');
  let n = 0;
  const draw = () => {{
    n += 1;
    ctx.fillStyle = `hsl(${{(n * 47) % 360}}, 80%, 50%)`; ctx.fillRect(0, 0, 60, 40);
    requestAnimationFrame(draw);
  }};
  requestAnimationFrame(draw);
  const clock = document.getElementById('clock');
  setInterval(() => {{
    const t = Math.floor(performance.now() / 10);
    clock.textContent = String(t % 1000);
    clock.style.background = `hsl(${{(t * 31) % 360}}, 70%, 60%)`;
  }}, 10);
</script></body></html>"""

# A component shown in one of two states at random (or the third when asked for).
TWO_STATES = """<!doctype html>
<html><body style="margin:0;background:#fff">
<div id="card" style="position:absolute;left:10px;top:10px;width:120px;height:60px;background:#eee">
  <div id="badge" style="margin:10px;width:40px;height:20px"></div>
</div>
<script>
  const state = {state} ?? (Math.random() < 0.5 ? 0 : 1);
  document.getElementById('badge').style.background = ['#2a2', '#d80', '#22d'][state];
</script></body></html>"""

# A 40x40 PNG the lazy image loads: a dark square.
SQUARE = png_of(40, 40, bytes([40, 40, 40, 255]) * 1600)


class _Handler(BaseHTTPRequestHandler):
    pages: dict[str, str] = {}

    def do_GET(self) -> None:
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/slow.png":
            time.sleep(int(query["ms"]) / 1000)
            body, kind = SQUARE, "image/png"
        elif url.path.strip("/") in self.pages:
            body, kind = self.pages[url.path.strip("/")].format(**query).encode(), "text/html"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went on to the next run before its image arrived

    def log_message(self, *args: object) -> None:
        pass


@pytest.fixture(scope="module")
def server():
    _Handler.pages = {"settling": SETTLING, "restless": RESTLESS, "states": TWO_STATES}
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS)
        yield browser
        browser.close()


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 240, "height": 160}, device_scale_factor=1)
    yield context.new_page()
    context.close()


def snapshot(tmp_path: Path, update: str = "none", **defaults: object) -> ImageSnapshot:
    settings = SnapshotSettings(test_file=tmp_path / "test_page.py", rootdir=tmp_path,
                                failure_dir=tmp_path / "failures", test_name="test_page", update=update,
                                defaults=defaults, soft=True)
    return ImageSnapshot(settings)


def baseline_of(tmp_path: Path, name: str) -> Path:
    return snapshot(tmp_path).settings.baseline_path(name, "chromium")


def test_stable_capture_passes_where_a_single_capture_fails(tmp_path, page, server):
    rng = random.Random(22)

    def load(settled: bool = False) -> None:
        clock, canvas, image = rng.randint(80, 400), rng.randint(80, 400), rng.randint(30, 300)
        page.goto(f"{server}/settling?clock={clock}&canvas={canvas}&image={image}", wait_until="domcontentloaded")
        if settled:
            page.wait_for_timeout(800)

    load(settled=True)
    snapshot(tmp_path, update="missing", stable=False)(page, "settling")
    failures = {"single": 0, "stable": 0}
    for _ in range(RUNS):
        for kind in failures:
            load()
            shot = snapshot(tmp_path, stable=kind == "stable")
            shot(page, "settling")
            failures[kind] += shot.failure_message() is not None
    print(f"\nfailures over {RUNS} runs: single capture {failures['single']}, stable capture {failures['stable']}")
    assert failures["stable"] == 0
    assert failures["single"] >= RUNS // 2


def _iou(a: tuple[float, ...], b: tuple[float, ...]) -> float:
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    w = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    h = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    return w * h / (aw * ah + bw * bh - w * h)


def test_a_page_that_never_settles_names_the_boxes_and_their_elements(tmp_path, page, server):
    page.goto(f"{server}/restless")
    shot = snapshot(tmp_path, update="missing", stable_timeout=0.5)
    shot(page, "restless")
    [record] = shot.records
    assert record.outcome == "failed" and not baseline_of(tmp_path, "restless").exists()
    message = record.message
    head = re.match(r"snapshot 'restless': the page did not settle: waited (\d+\.\d\d) s \(stable_timeout=0.5\) "
                    r"and took (\d+) captures, no two in a row the same\n", message)
    assert head is not None and float(head[1]) >= 0.5 and int(head[2]) >= 2
    boxes = {sel: tuple(int(v) for v in box.split(", "))
             for box, sel in re.findall(r"    \((\d+, \d+, \d+, \d+)\): (.+)", message)}
    assert set(boxes) == {"canvas", "#clock"}
    for selector, box in boxes.items():
        element = page.locator(selector).bounding_box()
        assert _iou(box, tuple(element[k] for k in ("x", "y", "width", "height"))) >= 0.8, (selector, box)
    order = sorted(boxes, key=lambda s: boxes[s][2] * boxes[s][3], reverse=True)
    shown = "\n".join(f"    ({', '.join(map(str, boxes[s]))}): {s}" for s in order)
    locators = ", ".join(f"page.locator({s!r})" for s in order)
    assert message == (
        f"{head[0]}"
        "  kept changing (x, y, width, height):\n"
        f"{shown}\n"
        f"  to leave them out, pass ignore=[{locators}]\n"
        f"  or mask=[{locators}]\n"
        "  (or stable=False to compare the first capture)\n"
        f"  artifacts: {tmp_path / 'failures'}"
    )
    assert (tmp_path / "failures" / "current.png").is_file()

    # The pasted line works: what is left settles at once.
    shot = snapshot(tmp_path, update="missing")
    shot(page, "restless", mask=[page.locator("canvas"), page.locator("#clock")])
    assert shot.records[0].outcome == "written"


def test_both_states_accepted_pass_every_run_and_a_third_fails(tmp_path, page, server):
    card = page.locator("#card")

    def take(state: str = "null") -> ImageSnapshot:
        page.goto(f"{server}/states?state={state}")
        shot = snapshot(tmp_path, update="missing")
        shot(card, "card")
        return shot

    take("0")
    path = baseline_of(tmp_path, "card")
    # The other state, accepted as a variant beside the baseline.
    other = take("1").records[0]
    assert other.outcome == "failed"
    next_variant(path).write_bytes(other.current)
    assert [p.name for p in variants(path)] == [f"card-chromium-{platform_name()}~2.png"]

    outcomes = [take().records[0].outcome for _ in range(VARIANT_RUNS)]
    assert outcomes == ["passed"] * VARIANT_RUNS
    assert {take(s).records[0].compared_path.name for s in "01"} == {path.name, variants(path)[0].name}

    third = take("2").records[0]
    assert third.outcome == "failed"
    assert third.compared_path is not None
    assert f"  closest of 2 accepted images: {third.compared_path.name}" in third.message.splitlines()


class FakePage:
    """A Page that returns the given screenshots in turn (the last one forever) and counts them."""

    def __init__(self, shots: list[bytes]) -> None:
        self.shots = shots
        self.taken = 0
        self.context = type("C", (), {"browser": type("B", (), {"browser_type": type("T", (), {"name": "fake"})})})

    def goto(self, url: str) -> None: ...

    def screenshot(self, **options: object) -> bytes:
        self.taken += 1
        return self.shots[min(self.taken, len(self.shots)) - 1]

    def evaluate(self, script: str, arg: object = None) -> object:
        if "devicePixelRatio" in script:
            return [1, 0, 0]
        return ["#x"] * len(arg) if isinstance(arg, list) else None


GREY = png_of(8, 8, bytes([128, 128, 128, 255]) * 64)
DARK = png_of(8, 8, bytes([20, 20, 20, 255]) * 64)
LIGHT = png_of(8, 8, bytes([230, 230, 230, 255]) * 64)
TALL = png_of(8, 9, bytes([20, 20, 20, 255]) * 72)


@pytest.mark.parametrize(
    ("shots", "stable", "taken"),
    [
        ([GREY], True, 2),  # a still page: one extra capture
        ([DARK, LIGHT, GREY], True, 4),  # shot until two in a row agree
        ([DARK, LIGHT, GREY], False, 1),
    ],
)
def test_captures_taken(tmp_path, shots, stable, taken):
    fake = FakePage(shots)
    shot = snapshot(tmp_path, update="missing", stable=stable)
    shot(fake, "fake")
    assert fake.taken == taken
    assert shot.records[0].current == shots[-1 if stable else 0]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"stable_timeout": 0}, "stable_timeout must be a positive number of seconds, not 0"),
        ({"stable_timeout": float("inf")}, "stable_timeout must be a positive number of seconds, not inf"),
        ({"stable_timeout": "1"}, "stable_timeout must be a positive number of seconds, not '1'"),
        ({"stable": "yes"}, "stable must be True or False, not 'yes'"),
    ],
)
def test_bad_stable_options_fail_before_any_capture(tmp_path, options, message):
    fake = FakePage([GREY])
    with pytest.raises((ValueError, TypeError)) as info:
        snapshot(tmp_path)(fake, "fake", **options)
    assert str(info.value) == message
    assert fake.taken == 0


def test_unsettled_message_without_a_page(tmp_path):
    exc = Unsettled(3, 1.234, 1.0, [], GREY)
    assert exc.lines("x") == [
        "snapshot 'x': the page did not settle: waited 1.23 s (stable_timeout=1) and took 3 captures, "
        "no two in a row the same",
        "  (or stable=False to compare the first capture)",
    ]


def test_variants_bad_files_are_named_and_skipped(tmp_path):
    path = tmp_path / "__snapshots__" / "test_page" / "v.png"
    path.parent.mkdir(parents=True)
    path.write_bytes(GREY)
    path.with_name("v~2.png").write_bytes(b"not a png")
    path.with_name("v~3.png").write_bytes(TALL)
    path.with_name("v~04.png").write_bytes(DARK)  # not a variant's name
    path.with_name("v~5.png").write_bytes(DARK)
    assert [p.name for p in variants(path)] == ["v~2.png", "v~3.png", "v~5.png"]
    assert next_variant(path).name == "v~6.png"

    shot = snapshot(tmp_path)
    shot(DARK, "v")
    [record] = shot.records
    assert (record.outcome, record.compared_path) == ("passed", path.with_name("v~5.png"))
    assert record.notes[0].startswith("variant v~2.png skipped: not a PNG (")
    assert record.notes[1:] == ["variant v~3.png skipped: it is 8x9, the baseline 8x8"]

    shot = snapshot(tmp_path)
    shot(LIGHT, "v")  # as far from either: the baseline is named first
    lines = shot.records[0].message.splitlines()
    assert lines[0].startswith("snapshot 'v': 64 pixels differ")
    assert lines[-5:-2] == ["  closest of 2 accepted images: v.png", *(f"  {n}" for n in record.notes)]


FLICKER_TESTS = """
import pytest
SHOTS = {shots!r}


class Flicker:
    '''A page whose every capture differs from the one before.'''

    context = type("C", (), {{"browser": type("B", (), {{"browser_type": type("T", (), {{"name": "fake"}})}})}})

    def __init__(self):
        self.taken = 0

    def goto(self, url):
        pass

    def screenshot(self, **options):
        self.taken += 1
        return SHOTS[self.taken % 2]

    def evaluate(self, script, arg=None):
        return [1, 0, 0] if "devicePixelRatio" in script else [None] * len(arg) if isinstance(arg, list) else None


def test_flicker(image_snapshot):
    image_snapshot(Flicker(), "flicker")


@pytest.mark.vexmire(stable=False)
def test_single(image_snapshot):
    image_snapshot(Flicker(), "single")
"""


@pytest.mark.parametrize(("ini", "outcomes"), [("vexmire_stable_timeout = 0.3", {"passed": 1, "failed": 1}),
                                               ("vexmire_stable = false", {"passed": 2})])
def test_stable_settings_from_the_ini_and_the_marker(pytester, monkeypatch, ini, outcomes):
    monkeypatch.delenv("CI", raising=False)
    pytester.makeini(f"[pytest]\n{ini}\n")
    pytester.makepyfile(test_page=FLICKER_TESTS.format(shots=[GREY, DARK]))
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--vexmire-update")
    result.assert_outcomes(**outcomes)
    if "failed" in outcomes:
        result.stdout.fnmatch_lines(["*snapshot 'flicker': the page did not settle: waited 0.3? s "
                                     "(stable_timeout=0.3) and took * captures, no two in a row the same",
                                     "*(0, 0, 8, 8): no element found"])
