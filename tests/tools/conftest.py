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
