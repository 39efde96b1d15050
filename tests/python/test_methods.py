"""The whole-image methods: counts, difference image, SSIM, thumbnails."""

import struct
import threading

import pytest

import vexmire
from conftest import grey_pattern, png_bytes, read_png_rgb, solid

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)


def with_block(width, height, x0, y0, w, h, colour=BLACK, background=WHITE):
    pixels = bytearray(solid(width, height, background))
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            pixels[(y * width + x) * 4:(y * width + x) * 4 + 4] = bytes(colour)
    return bytes(pixels)


def webp_size(data):
    """Width and height of a simple lossless WebP file."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WEBP" and data[12:16] == b"VP8L"
    assert data[20] == 0x2F
    (bits,) = struct.unpack("<I", data[21:25])
    return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1


DOCS = {
    "diff_count": ("($self, threshold=0.1, include_aa=False)", "Count differing pixels."),
    "diff_count_capped": ("($self, max_diffs, threshold=0.1, include_aa=False)",
                          "Count differing pixels with early exit."),
    "ssim": ("($self)", "Compute SSIM (structural similarity) score."),
    "diff_image": ("($self, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
                   "aa_color=..., diff_color_alt=None)", "Generate the diff image as PNG bytes."),
    "current_thumbnail": (
        "($self, width=200, height=None, min_width=None, min_height=None)",
        "Generate a lossless WebP thumbnail of the current image.\n\n"
        "When scaling would make either dimension smaller than `min_width` /\n"
        "`min_height`, the original is top-left cropped instead (no upscaling)."),
    "baseline_thumbnail": ("($self, width=200, height=None, min_width=None, min_height=None)",
                           "Generate a lossless WebP thumbnail of the baseline image."),
}


@pytest.mark.parametrize("name", DOCS)
def test_docstrings(name):
    method = getattr(vexmire.Comparison, name)
    signature, body = DOCS[name]
    assert method.__text_signature__ == signature
    assert method.__doc__ == body


@pytest.fixture
def block_pair():
    base = solid(8, 6, WHITE)
    cur = with_block(8, 6, 2, 1, 2, 2)
    return vexmire.Comparison.from_rgba(base, 8, 6, cur, 8, 6)


def test_diff_count_call_forms(block_pair):
    c = block_pair
    assert c.diff_count() == 4
    assert c.diff_count() == c.diff_count(0.1, False) == c.diff_count(threshold=0.1,
                                                                    include_aa=False)


def test_diff_count_capped(block_pair):
    c = block_pair
    assert c.diff_count_capped(0) == 0
    assert c.diff_count_capped(100) == 4
    assert c.diff_count_capped(2) >= 2
    with pytest.raises(ValueError) as info:
        c.diff_count_capped(0, threshold=5.0)
    assert str(info.value) == "threshold must be in the range [0.0, 1.0]"


def test_diff_image_pixels(block_pair):
    png = block_pair.diff_image(alpha=0.0)
    width, height, rgb, chunks = read_png_rgb(png)
    assert (width, height) == (8, 6)
    assert chunks == ["IHDR", "IDAT", "IEND"]
    pixel = lambda x, y: rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
    assert pixel(2, 1) == b"\xff\x00\x00"
    assert pixel(0, 0) == b"\xff\xff\xff"
    alt = read_png_rgb(block_pair.diff_image(diff_color=(0, 0, 255),
                                             diff_color_alt=(0, 255, 0)))[2]
    # The current pixels got darker, so the alternative colour shows.
    assert alt[(1 * 8 + 2) * 3:(1 * 8 + 2) * 3 + 3] == b"\x00\xff\x00"


def test_diff_image_of_an_empty_pair():
    c = vexmire.Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
    with pytest.raises(ValueError) as info:
        c.diff_image()
    assert str(info.value).startswith("failed to encode PNG: ")


def test_ssim(block_pair):
    same = vexmire.Comparison(png_bytes(20, 20), png_bytes(20, 20))
    assert same.ssim() == 1.0
    assert 0.0 <= block_pair.ssim() < 1.0


def numpy_ssim(a, b, width, height):
    """SSIM from numpy: mirrored padding and cumulative sums for the 11 x 11
    box means, or one global window below 11 pixels a side."""
    np = pytest.importorskip("numpy")

    def luma(rgba):
        p = np.frombuffer(rgba, dtype=np.uint8).reshape(height, width, 4).astype(np.float64)
        return (p[..., 0] * 0.299 + p[..., 1] * 0.587) + p[..., 2] * 0.114

    x, y = luma(a), luma(b)
    c1, c2 = 6.5025, 58.5225
    if width < 11 or height < 11:
        mx, my = x.mean(), y.mean()
        vx, vy = ((x - mx) ** 2).mean(), ((y - my) ** 2).mean()
        cxy = ((x - mx) * (y - my)).mean()
        return (2 * mx * my + c1) * (2 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2))

    def box(plane):
        table = np.zeros((height + 11, width + 11))
        table[1:, 1:] = np.pad(plane, 5, mode="reflect").cumsum(axis=0).cumsum(axis=1)
        return (table[11:, 11:] - table[:-11, 11:] - table[11:, :-11] + table[:-11, :-11]) / 121

    mx, my = box(x), box(y)
    vx, vy, cxy = box(x * x) - mx * mx, box(y * y) - my * my, box(x * y) - mx * my
    local = (2 * mx * my + c1) * (2 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return local.mean()


@pytest.mark.parametrize("width, height", [(37, 23), (11, 11), (64, 40), (10, 30), (30, 10)])
def test_ssim_matches_an_independent_computation(width, height):
    import random

    rng = random.Random(width * 100 + height)
    a = bytes(rng.randrange(256) for _ in range(width * height * 4))
    # Correlated but not equal: half the bytes nudged, a few replaced.
    b = bytes(min(255, v + rng.randrange(40)) if rng.random() < 0.5 else v for v in a)
    score = vexmire.Comparison.from_rgba(a, width, height, b, width, height).ssim()
    expected = numpy_ssim(a, b, width, height)
    assert 0.0 < expected < 1.0
    assert score == pytest.approx(expected, abs=1e-12)


def test_thumbnails_use_the_right_source():
    base = png_bytes(100, 50)
    cur = png_bytes(100, 80)
    c = vexmire.Comparison(base, cur)
    assert webp_size(c.current_thumbnail()) == (100, 80)
    assert webp_size(c.baseline_thumbnail()) == (100, 80)
    # The baseline canvas: its own rows, then transparent black padding.
    padded = png_bytes(100, 80, grey_pattern(100, 50) + bytes(100 * 30 * 4))
    assert c.baseline_thumbnail() == vexmire.thumbnail(padded)
    assert c.baseline_thumbnail(width=40) == vexmire.thumbnail(padded, width=40)
    # A current image smaller than the canvas keeps its own size.
    smaller = vexmire.Comparison(cur, base)
    assert webp_size(smaller.current_thumbnail()) == (100, 50)
    assert smaller.current_thumbnail(width=40) == vexmire.thumbnail(base, width=40)
    assert webp_size(c.current_thumbnail(width=50)) == (50, 40)
    assert webp_size(c.baseline_thumbnail(width=50, height=10)) == (50, 10)
    with pytest.raises(ValueError) as info:
        c.current_thumbnail(width=0)
    assert str(info.value) == "thumbnail max_width must be > 0"


def test_results_do_not_depend_on_threads():
    base = with_block(700, 500, 10, 10, 300, 200, colour=(10, 200, 30, 255))
    cur = with_block(700, 500, 40, 30, 300, 220, colour=(12, 190, 30, 255))
    c = vexmire.Comparison.from_rgba(base, 700, 500, cur, 700, 500)
    expected = (c.diff_count(), c.diff_image(), c.ssim())
    results = []

    def work():
        results.append((c.diff_count(), c.diff_image(), c.ssim()))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 6
