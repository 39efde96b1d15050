"""Fixtures shared by the tests of the tools beside the module."""

# ---- pytest plugin, regions and stubs ----
import struct
import zlib

import pytest

pytest_plugins = ["pytester"]

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
]


def png_of(width: int, height: int, rgba: bytes) -> bytes:
    """An 8-bit RGBA PNG of raw RGBA bytes, made with the standard library."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride : (y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 1))
        + chunk(b"IEND", b"")
    )


@pytest.fixture
def make_png():
    return png_of
# ---- end pytest plugin, regions and stubs ----

# --- vexmire command line and report ---
import os
import pathlib
import shutil

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="session")
def examples() -> pathlib.Path:
    """The sample screenshots: baseline.png, changed.png (a few edits), shifted.png (a notice
    inserted near the top, pushing the page down, plus one edit below it)."""
    return EXAMPLES


def truncated_png() -> bytes:
    """A PNG cut short inside its image data."""
    return (EXAMPLES / "changed.png").read_bytes()[:3000]


@pytest.fixture
def folders(tmp_path: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """Two folders with one pair of each status, two of them in a subfolder."""
    b, c = tmp_path / "baseline", tmp_path / "current"
    for d in (b / "sub", c / "sub"):
        d.mkdir(parents=True)
    base = EXAMPLES / "baseline.png"
    for name, current in [("same.png", base), ("sub/changed.png", EXAMPLES / "changed.png"),
                          ("shifted.png", EXAMPLES / "shifted.png")]:
        shutil.copyfile(base, b / name)
        shutil.copyfile(current, c / name)
    shutil.copyfile(base, b / "gone.png")
    shutil.copyfile(EXAMPLES / "changed.png", c / "sub" / "new.png")
    shutil.copyfile(base, b / "broken.png")
    (c / "broken.png").write_bytes(truncated_png())
    (b / "notes.txt").write_text("not an image")
    return b, c


# Where tests keep outputs worth looking at (screenshots), beside the build.
TEST_OUTPUTS = pathlib.Path(os.environ.get("VEXMIRE_TEST_OUTPUTS",
                                           pathlib.Path(__file__).resolve().parents[2] / "build" / "test-outputs"))
# --- end vexmire command line and report ---



def report_differences(a: pathlib.Path, b: pathlib.Path) -> list[str]:
    """The files that differ between two report folders (by name or bytes), but for each report's
    own id and the JUnit cases' times and class names (the folder's own name)."""
    import json
    import re

    files = [{str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()} for root in (a, b)]
    ids = [json.loads((root / "report.json").read_text())["report_id"].encode() for root in (a, b)]

    def content(root: pathlib.Path, f: str) -> bytes:
        data = (root / f).read_bytes()
        return re.sub(rb' (time|classname)="[^"]*"', b"", data) if f.endswith("junit.xml") else data

    return sorted((files[0] ^ files[1]) | {f for f in files[0] & files[1]
                                           if content(a, f).replace(ids[0], ids[1]) != content(b, f)})


# --- change groups ---


def header_page(page: int, edit: str | None = None, width: int = 120, height: int = 60) -> bytes:
    """A page with a header and a body of its own (`page` places and colours its blocks). `edit`
    changes the page: "header" (another word in the header), "footer", or "page" (an edit of
    this page alone)."""
    px = bytearray(b"\xf4\xf4\xf0\xff" * (width * height))

    def fill(x0: int, y0: int, x1: int, y1: int, rgba: tuple[int, int, int, int]) -> None:
        for y in range(y0, y1):
            px[(y * width + x0) * 4:(y * width + x1) * 4] = bytes(rgba) * (x1 - x0)

    fill(0, 0, width, 14, (30, 60, 120, 255))  # the header bar
    word = [(4, 8), (10, 13), (16, 22)] if edit != "header" else [(4, 6), (9, 15), (18, 21)]
    for x0, x1 in word:
        fill(70 + x0, 4, 70 + x1, 10, (250, 250, 250, 255))
    for k in range(3):  # the body
        x, y = (page * 7 + k * 31) % (width - 20), 20 + (page * 3 + k * 11) % 24
        fill(x, y, x + 16, y + 6, (page % 200, 90 + k * 40, 160, 255))
    if edit == "footer":
        fill(10, height - 6, 40, height - 2, (200, 40, 40, 255))
    if edit == "page":
        fill(90, 40 + page % 10, 100, 45 + page % 10, (0, 160, 0, 255))
    return png_of(width, height, bytes(px))


def write_pages(b, c, edits: dict[str, str | None]) -> None:
    """Baseline and current folders of pages named `page{n}.png`: each page `n` of `edits` (name to
    edit) is written unedited to `b` and with its edit to `c`."""
    for d in (b, c):
        d.mkdir(parents=True, exist_ok=True)
    for n, (name, edit) in enumerate(edits.items()):
        (b / name).write_bytes(header_page(n))
        (c / name).write_bytes(header_page(n, edit))
# --- end change groups ---


@pytest.fixture(autouse=True)
def _outside_ci(monkeypatch):
    """The tools behave as on a developer's machine unless a test sets CI or GITHUB_ACTIONS itself:
    under CI the plugin writes no missing baseline, and the command annotates for GitHub."""
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    monkeypatch.delenv("GITHUB_STEP_SUMMARY", raising=False)
