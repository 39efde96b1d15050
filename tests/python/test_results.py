"""Clusters and their result classes."""

import locale
import math
import shutil
import subprocess

import pytest

import vexmire
from conftest import solid

WHITE = (255, 255, 255, 255)


def pair_with_pixels(width, height, pixels):
    base = solid(width, height, WHITE)
    cur = bytearray(base)
    for x, y in pixels:
        cur[(y * width + x) * 4:(y * width + x) * 4 + 4] = b"\x00\x00\x00\xff"
    return vexmire.Comparison.from_rgba(base, width, height, bytes(cur), width, height)


def blocks(width, height, corners, side=3):
    return pair_with_pixels(width, height, [(x0 + dx, y0 + dy) for x0, y0 in corners
                                            for dx in range(side) for dy in range(side)])


DOCS = ("($self, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, dilation=4, "
        "max_clusters=None, merge_gap=0, merge_overlap=0.5)")


def test_clusters_docstring():
    assert vexmire.Comparison.clusters.__text_signature__ == DOCS
    assert vexmire.Comparison.clusters.__doc__ == (
        "Compute connected-component clusters of differing pixels.")


def test_cluster_attributes_and_identity():
    c = blocks(40, 30, [(5, 5)])
    result = c.clusters()
    assert len(result) == 1 and bool(result)
    assert result.total_clusters == 1 and result.truncated is False
    assert repr(result) == "ClustersResult(1)"
    assert result.clusters is not result.clusters
    assert result.clusters[0] is result.clusters[0]
    cluster = result.clusters[0]
    assert cluster.bbox is cluster.bbox
    box = cluster.bbox
    # a 3 x 3 block grown by 4 on each side
    assert (box.x, box.y, box.width, box.height) == (1, 1, 11, 11)
    assert repr(box) == "BoundingBox(x=1, y=1, width=11, height=11)"
    assert cluster.pixel_count == 121
    assert cluster.centroid == (6.0, 6.0)
    assert cluster.merged_from == 1
    assert repr(cluster) == "Cluster(pixel_count=121, centroid=(6.0, 6.0), merged_from=1)"
    with pytest.raises(AttributeError):
        box.x = 3
    with pytest.raises(AttributeError):
        cluster.pixel_count = 3


def test_empty_result():
    c = pair_with_pixels(10, 10, [])
    result = c.clusters()
    assert len(result) == 0 and not result
    assert result.clusters == []
    assert repr(result) == "ClustersResult(0)"


def test_truncation():
    corners = [(x, 2) for x in range(2, 90, 18)]
    c = blocks(100, 20, corners)
    result = c.clusters(max_clusters=2)
    assert (len(result), result.total_clusters, result.truncated) == (2, 5, True)
    assert repr(result) == "ClustersResult(2 of 5, truncated)"
    none = c.clusters(max_clusters=0)
    assert len(none) == 0 and none.total_clusters == 5 and none.truncated is True


@pytest.mark.parametrize("pixels, centroid_text", [
    ([(7, 0), (7, 1), (7, 2), (8, 0)], "(7.2, 0.8)"),  # 7.25 and 0.75 are exact ties
    ([(3, 3)], "(3.0, 3.0)"),
    ([(1, 1), (2, 1), (3, 1)], "(2.0, 1.0)"),
])
def test_centroid_formatting_matches_python(pixels, centroid_text):
    c = pair_with_pixels(20, 10, pixels)
    cluster = c.clusters(min_pixels=1, dilation=0).clusters[0]
    x, y = cluster.centroid
    assert f"({x:.1f}, {y:.1f})" == centroid_text
    assert repr(cluster) == (f"Cluster(pixel_count={cluster.pixel_count}, "
                             f"centroid={centroid_text}, merged_from={cluster.merged_from})")


COMMA_LOCALES = ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8")


@pytest.fixture
def comma_locale(tmp_path_factory, monkeypatch):
    """LC_NUMERIC set to a locale whose decimal point is a comma."""
    saved = locale.setlocale(locale.LC_NUMERIC)

    def set_one():
        for name in COMMA_LOCALES:
            try:
                locale.setlocale(locale.LC_NUMERIC, name)
            except locale.Error:
                continue
            if locale.localeconv()["decimal_point"] == ",":
                return True
        return False

    found = set_one()
    if not found and shutil.which("localedef"):
        # Systems without compiled locales often still carry their sources.
        where = tmp_path_factory.mktemp("locale")
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(where / "de_DE.UTF-8")],
                       capture_output=True, check=False)
        monkeypatch.setenv("LOCPATH", str(where))
        found = set_one()
    if not found:
        locale.setlocale(locale.LC_NUMERIC, saved)
        pytest.skip("no locale with a decimal comma")
    yield
    locale.setlocale(locale.LC_NUMERIC, saved)


def test_centroid_repr_ignores_the_c_locale(comma_locale):
    cluster = pair_with_pixels(20, 10, [(7, 0), (7, 1), (7, 2), (8, 0)]).clusters(
        min_pixels=1, dilation=0).clusters[0]
    assert repr(cluster) == "Cluster(pixel_count=4, centroid=(7.2, 0.8), merged_from=1)"


def test_merge_overlap_is_not_checked():
    c = blocks(40, 30, [(5, 5), (25, 5)])
    assert len(c.clusters(merge_overlap=float("nan"))) == 2
    assert len(c.clusters(merge_overlap=-3.0, merge_gap=100)) >= 1
    assert not math.isnan(c.clusters(merge_overlap=math.inf).clusters[0].centroid[0])
