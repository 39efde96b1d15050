"""Row alignment and the shift-aware answers."""

import threading

import pytest

import vexmire
from conftest import raises_memory_error, read_png_rgb

WIDTH = 24


def image(seeds):
    out = bytearray()
    for s in seeds:
        for x in range(WIDTH):
            out += bytes(((s * 37 + x * 11) % 256, (s * 91 + 3) % 256, (x * 5 + s * 7) % 256, 255))
    return bytes(out)


def comparison(base_seeds, cur_seeds, width=WIDTH, cur_width=WIDTH):
    return vexmire.Comparison.from_rgba(image(base_seeds), width, len(base_seeds),
                                        image(cur_seeds), cur_width, len(cur_seeds))


BASE = list(range(40))
SHIFTED = BASE[:10] + [100, 101, 102, 103, 104] + BASE[10:]

DOCS = {
    "row_alignment": (
        "($self, threshold=0.1, include_aa=False, max_edit_ratio=0.25, max_edit_rows=2048)",
        "Align the rows of the two images to tell a vertical shift from real changes.\n\n"
        "`aligned` is False when the pair could not be aligned \u2014 the edit budget\n"
        "was exceeded, or the widths differ, since alignment is vertical only.\n"
        "Every other field is then zero or empty."),
    "aligned_clusters": (
        "($self, alignment, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, "
        "dilation=4, max_clusters=None, merge_gap=0, merge_overlap=0.5)",
        "Cluster the residual differences, ignoring the shifted rows.\n\n"
        "The mask holds the residual only. The shift bands are the other half of\n"
        "the answer: read `alignment.bands` to decide whether to absorb a shift or\n"
        "flag it. Raises if the alignment failed or came from another image pair."),
    "aligned_diff_image": (
        "($self, alignment, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
        "aa_color=..., diff_color_alt=None)",
        "Generate the shift-aware diff image as PNG bytes, in current-image coordinates."),
    "aligned_ssim": ("($self, alignment)",
                     "Compute SSIM over the matched rows only, so a shift does not lower the "
                     "score."),
}


@pytest.mark.parametrize("name", DOCS)
def test_docstrings(name):
    method = getattr(vexmire.Comparison, name)
    assert method.__text_signature__ == DOCS[name][0]
    assert method.__doc__ == DOCS[name][1]


def test_pure_shift():
    c = comparison(BASE, SHIFTED)
    a = c.row_alignment()
    assert a.aligned is True
    assert (a.edit_distance, a.inserted_rows, a.deleted_rows, a.changed_rows,
            a.residual_count) == (5, 5, 0, 0, 0)
    assert [s.kind for s in a.segments] == ["equal", "insert", "equal"]
    assert [(s.baseline_start, s.current_start, s.len) for s in a.segments] == [
        (0, 0, 10), (10, 10, 5), (10, 15, 30)]
    assert repr(a.segments[1]) == (
        "RowSegment(kind=insert, baseline_start=10, current_start=10, len=5)")
    [band] = a.bands
    assert (band.kind, band.y, band.rows) == ("inserted", 10, 5)
    assert repr(band) == "ShiftBand(kind=inserted, y=10, rows=5)"
    assert repr(a) == ("RowAlignment(edit_distance=5, inserted_rows=5, deleted_rows=0, "
                       "changed_rows=0, residual_count=0)")
    assert a.segments is not a.segments and a.segments[0] is a.segments[0]
    assert c.aligned_ssim(a) == 1.0
    assert len(c.aligned_clusters(a)) == 0
    width, height, _, _ = read_png_rgb(c.aligned_diff_image(a))
    assert (width, height) == (WIDTH, 45)
    assert c.diff_count() > 0  # the plain answer sees the shift as a change


def test_not_aligned_records():
    c = comparison(BASE, BASE, cur_width=WIDTH)
    narrow = vexmire.Comparison.from_rgba(image(BASE), WIDTH, 40,
                                          image(BASE)[:(WIDTH - 1) * 4 * 40], WIDTH - 1, 40)
    a = narrow.row_alignment()
    assert a.aligned is False
    assert (a.edit_distance, a.inserted_rows, a.deleted_rows, a.changed_rows,
            a.residual_count, a.segments, a.bands) == (0, 0, 0, 0, 0, [], [])
    assert repr(a) == "RowAlignment(aligned=False)"
    with pytest.raises(ValueError) as info:
        narrow.aligned_ssim(a)
    assert str(info.value) == "images could not be row-aligned"
    over_budget = comparison(BASE, list(range(200, 240))).row_alignment(max_edit_ratio=0.0)
    assert over_budget.aligned is False
    assert c.row_alignment(max_edit_ratio=0.0).aligned is True


def test_foreign_alignments_are_refused():
    a = comparison(BASE, SHIFTED).row_alignment()
    same_pair = comparison(BASE, SHIFTED)
    assert same_pair.aligned_ssim(a) == 1.0
    other = comparison(BASE, SHIFTED[:-1] + [999])
    for call in (lambda: other.aligned_ssim(a), lambda: other.aligned_clusters(a),
                 lambda: other.aligned_diff_image(a)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "alignment does not belong to this image pair"
    with pytest.raises(ValueError) as info:
        other.aligned_diff_image(a, threshold=2.0)
    assert str(info.value) == "threshold must be in the range [0.0, 1.0]"


def test_a_real_change_below_a_shift():
    changed = list(SHIFTED)
    changed[30] = 555
    c = comparison(BASE, changed)
    a = c.row_alignment()
    assert a.aligned and a.changed_rows == 1 and a.inserted_rows == 5
    assert a.residual_count > 0
    clusters = c.aligned_clusters(a, min_pixels=1)
    assert len(clusters) == 1
    assert clusters.clusters[0].bbox.y <= 30 <= clusters.clusters[0].bbox.y + clusters.clusters[
        0].bbox.height
    assert c.aligned_ssim(a) < 1.0


def test_aligned_methods_from_many_threads():
    c = comparison(BASE, SHIFTED)
    a = comparison(BASE, SHIFTED).row_alignment()
    results = []
    threads = [threading.Thread(target=lambda: results.append(c.aligned_ssim(a)))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [1.0] * 8


EDIT_TRACE_UNDER_A_MEMORY_LIMIT = r"""
import os, resource, struct, sys
import vexmire

rows = 8000
base = b"".join(struct.pack("<I", 0xFF000000 | i) for i in range(rows))
cur = b"".join(struct.pack("<I", 0xFF000000 | (rows + i)) for i in range(rows))
c = vexmire.Comparison.from_rgba(base, 1, rows, cur, 1, rows)
side = 1024  # large enough for the pool, so that it starts before the limit
vexmire.Comparison.from_rgba(bytes(4 * side * side), side, side,
                             b"\x01" * (4 * side * side), side, side).diff_count()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
# No row matches: the search runs to d = 16000, whose trace needs about 2 GB.
# The headroom leaves room for worker stacks that start late.
headroom = min(512 + 16 * os.cpu_count(), 1536) << 20
resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
try:
    c.row_alignment(max_edit_ratio=1.0, max_edit_rows=2 * rows)
except MemoryError:
    print("MemoryError")
"""


@raises_memory_error
def test_an_edit_trace_that_cannot_be_allocated_is_a_memory_error():
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", EDIT_TRACE_UNDER_A_MEMORY_LIMIT],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "MemoryError"), run.stderr
