"""Fixtures shared by the tests of the tools beside the module."""

# --- vexmire command line and report (issue 13) ---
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
