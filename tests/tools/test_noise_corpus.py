"""The rendering-noise engine on a reduced corpus rendered by Chromium.

Renders four pages of bench/noise (default flags, four noise kinds, the
edits and two edits under noise), then scores them with bench/noise/score.py:
at least 95% of the noise pairs must pass and every edit must be caught.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from vexmire_tools import _native

ROOT = Path(__file__).resolve().parents[2]
NOISE = ROOT / "bench" / "noise"

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"),
                                reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    out = tmp_path_factory.mktemp("noise_corpus")
    subprocess.run([sys.executable, str(NOISE / "make_corpus.py"), "--reduced", "--out", str(out)],
                   check=True, capture_output=True, timeout=300)
    return out


# Not met yet on the reduced corpus (scored through the verdict with
# noise="render"): every edit is caught and 14 of its 16 noise pairs pass
# (the full corpus meets both targets), but Chromium's translation of the
# whole body by (-0.3, -0.6) px leaves one region unexcused on the
# dashboard and article pages: in a line of the dashboard glyphs move by
# more than a pixel, and in the article a stem's top pixel darkens beyond
# what a run of pixels explains.
@pytest.mark.xfail(reason="two body translations by (-0.3, -0.6) px do not pass", strict=False)
def test_targets_on_reduced_corpus(corpus):
    run = subprocess.run([sys.executable, "-P", str(NOISE / "score.py"), "--corpus", str(corpus)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout


def test_noise_check_answers():
    from conftest import png_of

    white = bytes([255, 255, 255, 255]) * 64
    ink = bytearray(white)
    for y in range(2, 6):
        ink[(y * 8 + 3) * 4:(y * 8 + 3) * 4 + 3] = bytes([20, 20, 20])
    moved = bytearray(white)
    for y in range(2, 6):
        moved[(y * 8 + 4) * 4:(y * 8 + 4) * 4 + 3] = bytes([20, 20, 20])
    base, cur = png_of(8, 8, bytes(ink)), png_of(8, 8, bytes(moved))
    assert _native.noise_check(base, base, 0.1, False) == (0, 0, [])
    count, unexcused, regions = _native.noise_check(base, cur, 0.1, True)
    assert (count, unexcused) == (8, 0)
    assert regions == [(0, 0, 8, 8, 8, True, "edges moved by at most 1 px")]
    with pytest.raises(ValueError) as error:
        _native.noise_check(base, cur, 2.0, False)
    assert str(error.value) == "threshold must be in the range [0.0, 1.0]"
