"""The motion engine through vexmire_tools._native.motion_check: band offsets,
moved blocks and the motion difference image on synthetic pages."""

import struct
import zlib

import numpy as np
import pytest

from vexmire_tools import _native

WHITE = (255, 255, 255)


def png(rgb: np.ndarray) -> bytes:
    h, w, _ = rgb.shape
    raw = np.zeros((h, w * 3 + 1), np.uint8)
    raw[:, 1:] = rgb.reshape(h, w * 3)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw.tobytes(), 1)) + chunk(b"IEND", b""))


def decode_rgb(data: bytes) -> np.ndarray:
    """The pixels of an 8-bit RGB PNG without interlace (as the encoder writes)."""
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, w * 3 + 1)
    out = np.zeros((h, w * 3), np.int32)
    for y in range(h):
        f, line = raw[y, 0], raw[y, 1:].astype(np.int32)
        prev = out[y - 1] if y else np.zeros(w * 3, np.int32)
        cur = np.zeros(w * 3, np.int32)
        for i in range(w * 3):
            a = cur[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[i] = (line[i] + p) & 255
        out[y] = cur
    return out.reshape(h, w, 3).astype(np.uint8)


def page(w: int, h: int) -> np.ndarray:
    return np.full((h, w, 3), 255, np.uint8)


def card(img: np.ndarray, x: int, y: int, w: int, h: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    block = np.full((h, w, 3), (236, 238, 242), np.uint8)
    ink = rng.random((h, w)) < 0.2
    block[ink] = (20, 30, 60)
    block[0, :] = block[-1, :] = block[:, 0] = block[:, -1] = (90, 110, 140)
    img[y:y + h, x:x + w] = block


def shifted(img: np.ndarray, dx: int) -> np.ndarray:
    out = np.full_like(img, 255)
    if dx >= 0:
        out[:, dx:] = img[:, :img.shape[1] - dx]
    else:
        out[:, :dx] = img[:, -dx:]
    return out


def base_page() -> np.ndarray:
    img = page(640, 400)
    img[0:40] = (30, 40, 60)
    card(img, 30, 60, 180, 120, 1)
    card(img, 240, 60, 180, 120, 2)
    card(img, 30, 220, 560, 150, 4)
    return img


def check(b: np.ndarray, c: np.ndarray, max_dx: int = 200, max_dy: int = 200) -> dict:
    return _native.motion_check(png(b), png(c), 0.1, False, max_dx, max_dy)


@pytest.mark.parametrize("dx", [1, -1, 5, 17, -33, 50])
def test_whole_width_shift_is_one_band_without_residual(dx: int) -> None:
    b = base_page()
    r = check(b, shifted(b, dx))
    assert r["aligned"] is True
    assert r["residual_count"] == 0
    assert r["moves"] == []
    assert r["band_offsets"] == [
        {"y": 0, "rows": 400, "dx": dx, "entered_columns": abs(dx), "left_columns": abs(dx)}
    ]


def moved_block_pair(dx: int, dy: int) -> tuple[np.ndarray, np.ndarray]:
    b = page(900, 700)
    card(b, 40, 40, 100, 60, 8)
    card(b, 40, 290, 100, 100, 9)
    c = b.copy()
    card(b, 300, 300, 120, 80, 7)
    card(c, 300 + dx, 300 + dy, 120, 80, 7)
    return b, c


MOVES = [(12, 0), (0, 5), (-7, -3), (200, -200), (-200, 200), (-150, 120), (30, 20)]


@pytest.mark.parametrize(("dx", "dy"), MOVES)
@pytest.mark.parametrize("edit", [False, True], ids=["pure", "with_edit"])
def test_moved_block_exact_translation(dx: int, dy: int, edit: bool) -> None:
    b, c = moved_block_pair(dx, dy)
    expected_residual = 0
    if edit:
        c[50:70, 60:90] = (200, 30, 30)
        edited = b.copy()
        edited[50:70, 60:90] = (200, 30, 30)
        expected_residual = int(np.any(edited != b, axis=2).sum())
    r = check(b, c)
    assert r["residual_count"] == expected_residual
    assert [(m["dx"], m["dy"], m["exact"]) for m in r["moves"]] == [(dx, dy, True)]
    if abs(dx) >= 120 or abs(dy) >= 80:  # the two places do not overlap
        assert r["moves"][0]["destination"] == (300 + dx, 300 + dy, 120, 80)
        assert r["moves"][0]["source"] == (300, 300, 120, 80)


def test_reordered_cards_are_two_moves() -> None:
    b, c = page(700, 300), page(700, 300)
    card(b, 50, 50, 150, 150, 11)
    card(b, 220, 50, 150, 150, 12)
    card(c, 50, 50, 150, 150, 12)
    card(c, 220, 50, 150, 150, 11)
    r = check(b, c)
    assert r["residual_count"] == 0
    assert sorted((m["dx"], m["dy"]) for m in r["moves"]) == [(-170, 0), (170, 0)]


@pytest.mark.parametrize("edit", [False, True], ids=["pure", "with_edit"])
def test_collapsed_sidebar(edit: bool) -> None:
    b, c = page(800, 400), page(800, 400)
    b[:, :160] = (40, 44, 52)
    card(b, 180, 20, 580, 160, 21)
    card(b, 180, 200, 580, 180, 22)
    card(c, 20, 20, 580, 160, 21)
    card(c, 20, 200, 580, 180, 22)
    if edit:
        c[100:110, 300:340] = (250, 0, 0)
    r = check(b, c)
    assert {band["dx"] for band in r["band_offsets"]} == {-160}
    assert r["residual_count"] == (400 if edit else 0)


def test_unshifted_edits_count_as_the_row_alignment() -> None:
    b = base_page()
    c = b.copy()
    c[100:110, 100:140] = (250, 0, 0)
    c[250:253, 300:303] = (0, 0, 0)
    r = check(b, c)
    assert r["residual_count"] == r["row_alignment_residual"] > 0
    assert r["moves"] == [] and r["band_offsets"] == []


def test_heights_differ_and_nothing_matches_is_not_aligned() -> None:
    rng = np.random.default_rng(3)
    b = rng.integers(0, 255, (100, 80, 3), np.uint8)
    c = rng.integers(0, 255, (130, 80, 3), np.uint8)
    r = check(b, c)
    assert r["aligned"] is False
    assert r["diff_png"] == b""


@pytest.mark.parametrize(
    ("max_dx", "max_dy", "message"),
    [
        (-1, 0, "max_dx must be in the range [0, 4096]"),
        (4097, 0, "max_dx must be in the range [0, 4096]"),
        (0, -5, "max_dy must be in the range [0, 4096]"),
        (0, 10**6, "max_dy must be in the range [0, 4096]"),
    ],
)
def test_window_limits(max_dx: int, max_dy: int, message: str) -> None:
    b = png(page(20, 20))
    with pytest.raises(ValueError) as info:
        _native.motion_check(b, b, 0.1, False, max_dx, max_dy)
    assert str(info.value) == message


def test_window_bounds_the_search() -> None:
    b, c = moved_block_pair(60, 0)
    assert check(b, c, max_dx=59)["moves"] == []
    assert [(m["dx"], m["dy"]) for m in check(b, c, max_dx=60)["moves"]] == [(60, 0)]


def test_diff_image_colours() -> None:
    b, c = moved_block_pair(-150, 0)
    c[650:654, 850:854] = (0, 0, 0)
    img = decode_rgb(check(b, c)["diff_png"])
    assert img.shape == (700, 900, 3)
    assert tuple(img[305, 155]) == (160, 60, 255)  # moved
    assert tuple(img[651, 851]) == (255, 0, 0)  # changed
    s = decode_rgb(check(base_page(), shifted(base_page(), 5))["diff_png"])
    assert tuple(s[100, 2]) == (0, 190, 170)  # entered columns
