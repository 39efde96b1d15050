"""Compare the sample screenshots in examples/ with vexmire and show every answer.

Pairs: baseline.png against changed.png (a few real edits) and against
shifted.png (a notice inserted near the top, pushing the page down 90 px, plus
one real edit further down). Images are written to examples/out/.

Each section checks that its methods exist, so the demo runs on a partial
build and prints "(not available in this build)" for what is still missing.
"""

import argparse
import os
import sys
import time
from collections.abc import Callable, Sequence

import pngio

HERE = os.path.dirname(os.path.abspath(__file__))
MISSING = "(not available in this build)"
BOX_COLOUR = (0, 90, 255)
SHOWN_CLUSTERS = 6

try:
    import vexmire
except ImportError as exc:
    sys.exit("cannot import vexmire (%s); run `scripts/check demo` to build and install it" % exc)


def has_method(name: str) -> bool:
    return hasattr(vexmire, "Comparison") and hasattr(vexmire.Comparison, name)


def has_function(name: str) -> bool:
    return hasattr(vexmire, name)


def section(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def unavailable(what: str) -> None:
    print("  %s: %s" % (what, MISSING))


def load(name: str) -> bytes:
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def write(out_dir: str, name: str, data: bytes) -> str:
    path = os.path.join(out_dir, name)
    with open(path, "wb") as f:
        f.write(data)
    shown = os.path.relpath(path)
    return path if shown.startswith("..") else shown


def timed[T](call: Callable[[], T]) -> tuple[T, float]:
    start = time.perf_counter()
    result = call()
    return result, (time.perf_counter() - start) * 1000.0


def box_text(box: "vexmire.BoundingBox") -> str:
    return "x=%d y=%d %dx%d" % (box.x, box.y, box.width, box.height)


def row_span(present: bool, start: int, length: int) -> str:
    return "%d..%d" % (start, start + length - 1) if present else "-"


def print_clusters(result: "vexmire.ClustersResult", indent: str = "  ") -> None:
    if result.truncated:
        print("%s%d clusters (truncated from %d)" % (indent, len(result), result.total_clusters))
    else:
        print("%s%d clusters" % (indent, len(result)))
    clusters = result.clusters
    for i, c in enumerate(clusters[:SHOWN_CLUSTERS], 1):
        merged = "" if c.merged_from == 1 else ", merged from %d" % c.merged_from
        print("%s  %d. box %-22s %6d px  centroid (%.1f, %.1f)%s"
              % (indent, i, box_text(c.bbox), c.pixel_count, c.centroid[0], c.centroid[1], merged))
    if len(clusters) > SHOWN_CLUSTERS:
        print("%s  ... and %d more" % (indent, len(clusters) - SHOWN_CLUSTERS))


def draw_boxes(png: bytes, clusters: Sequence["vexmire.Cluster"], margin: int = 2, thickness: int = 2) -> bytes:
    """Outline each cluster's box on a difference image (8-bit RGB PNG bytes)."""
    width, height, rows = pngio.read_rgb(png)
    colour = bytes(BOX_COLOUR)
    for c in clusters:
        b = c.bbox
        x0, y0 = max(b.x - margin, 0), max(b.y - margin, 0)
        x1 = min(b.x + b.width - 1 + margin, width - 1)
        y1 = min(b.y + b.height - 1 + margin, height - 1)
        for t in range(thickness):
            for y in (y0 + t, y1 - t):
                if y0 <= y <= y1:
                    rows[y][3 * x0:3 * (x1 + 1)] = colour * (x1 - x0 + 1)
            for x in (x0 + t, x1 - t):
                if x0 <= x <= x1:
                    for y in range(y0, y1 + 1):
                        rows[y][3 * x:3 * x + 3] = colour
    return pngio.write_rgb(width, height, rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", default=os.path.join(HERE, "out"), help="output directory (default: examples/out)")
    out_dir: str = parser.parse_args().out
    os.makedirs(out_dir, exist_ok=True)

    baseline = load("baseline.png")
    pairs = [("changed", baseline, load("changed.png")), ("shifted", baseline, load("shifted.png"))]
    print("vexmire %s" % getattr(vexmire, "__version__", "?"))
    print("pairs: baseline.png vs %s" % ", ".join(name + ".png" for name, _, _ in pairs))

    if not hasattr(vexmire, "Comparison"):
        print("Comparison: %s" % MISSING)
        return

    section("Decoding")
    comparisons: dict[str, vexmire.Comparison] = {}
    for name, b, c in pairs:
        cmp, ms = timed(lambda: vexmire.Comparison(b, c))
        comparisons[name] = cmp
        print("  %-8s %r  baseline %s, current %s, size_mismatch=%s  (%.1f ms)"
              % (name, cmp, cmp.baseline_size, cmp.current_size, cmp.size_mismatch, ms))

    section("Differing pixels (threshold 0.1)")
    diff_pngs: dict[str, bytes] = {}
    for name, cmp in comparisons.items():
        parts: list[str] = []
        if has_method("diff_count"):
            count, ms = timed(cmp.diff_count)
            parts.append("diff_count %d of %d (%.2f%%, %.1f ms)"
                         % (count, cmp.width * cmp.height, 100.0 * count / (cmp.width * cmp.height), ms))
        if has_method("diff_count_capped"):
            parts.append("diff_count_capped(100) %d" % cmp.diff_count_capped(100))
        print("  %-8s %s" % (name, "; ".join(parts) if parts else MISSING))
    if has_method("diff_image"):
        for name, cmp in comparisons.items():
            diff_pngs[name] = cmp.diff_image()
            file_name = "diff.png" if name == "changed" else name + "_diff.png"
            print("  %-8s difference image -> %s (%d bytes)" % (name, write(out_dir, file_name, diff_pngs[name]),
                                                              len(diff_pngs[name])))
    else:
        unavailable("diff_image")

    section("SSIM")
    if has_method("ssim"):
        for name, cmp in comparisons.items():
            score, ms = timed(cmp.ssim)
            print("  %-8s %.6f  (%.1f ms)" % (name, score, ms))
    else:
        unavailable("ssim")

    section("Thumbnails (lossless WebP, 200 px wide)")
    if has_method("baseline_thumbnail") and has_method("current_thumbnail"):
        thumb = comparisons["changed"].baseline_thumbnail()
        print("  baseline -> %s (%d bytes)" % (write(out_dir, "baseline_thumb.webp", thumb), len(thumb)))
        for name, cmp in comparisons.items():
            thumb = cmp.current_thumbnail()
            print("  %-8s -> %s (%d bytes)" % (name, write(out_dir, name + "_thumb.webp", thumb), len(thumb)))
    else:
        unavailable("current_thumbnail / baseline_thumbnail")

    section("compare_batch over all pairs (plus baseline vs itself)")
    if has_function("compare_batch"):
        batch_pairs = [("identical", baseline, baseline)] + pairs
        results, ms = timed(lambda: vexmire.compare_batch([(b, c) for _, b, c in batch_pairs], thumbnail_width=200))
        for (name, _, _), (count, score, w, h, _, webp) in zip(batch_pairs, results):
            print("  %-9s count %6d  ssim %.6f  canvas %dx%d  thumbnail %s bytes"
                  % (name, count, score, w, h, len(webp) if webp is not None else "no"))
        print("  %d pairs in %.1f ms" % (len(results), ms))
    else:
        unavailable("compare_batch")

    section("Clusters (where the changed page differs)")
    if has_method("clusters"):
        result = comparisons["changed"].clusters()
        print("  %r" % result)
        print_clusters(result)
        if "changed" in diff_pngs:
            boxed = draw_boxes(diff_pngs["changed"], result.clusters)
            print("  boxes drawn -> %s" % write(out_dir, "diff_clusters.png", boxed))
    else:
        unavailable("clusters")

    section("Row alignment of the shifted pair")
    shifted = comparisons["shifted"]
    if not has_method("row_alignment"):
        unavailable("row_alignment")
        return
    alignment, ms = timed(shifted.row_alignment)
    print("  %r  (%.1f ms)" % (alignment, ms))
    if not alignment.aligned:
        print("  the pair could not be aligned")
        return
    for seg in alignment.segments:
        print("    %-7s %4d rows  baseline %-11s current %s"
              % (seg.kind, seg.len, row_span(seg.kind != "insert", seg.baseline_start, seg.len),
                 row_span(seg.kind != "delete", seg.current_start, seg.len)))
    for band in alignment.bands:
        print("    band: %d rows %s at current y=%d" % (band.rows, band.kind, band.y))

    section("Plain answer vs shift-aware answer (shifted pair)")
    if has_method("diff_count"):
        print("  differing pixels   plain %8d   shift-aware residual %d"
              % (shifted.diff_count(), alignment.residual_count))
    if has_method("ssim") and has_method("aligned_ssim"):
        print("  SSIM               plain %8.6f   shift-aware %.6f" % (shifted.ssim(), shifted.aligned_ssim(alignment)))
    else:
        unavailable("ssim / aligned_ssim")
    if has_method("clusters") and has_method("aligned_clusters"):
        plain = shifted.clusters()
        aligned = shifted.aligned_clusters(alignment)
        print("  clusters           plain %8d   shift-aware %d" % (len(plain), len(aligned)))
        print("  shift-aware clusters:")
        print_clusters(aligned, indent="    ")
    else:
        unavailable("clusters / aligned_clusters")
    if has_method("aligned_diff_image"):
        png = shifted.aligned_diff_image(alignment)
        print("  aligned difference image -> %s (%d bytes)" % (write(out_dir, "aligned_diff.png", png), len(png)))
        if has_method("aligned_clusters"):
            boxed = draw_boxes(png, shifted.aligned_clusters(alignment).clusters)
            print("  with residual boxes -> %s" % write(out_dir, "aligned_diff_clusters.png", boxed))
    else:
        unavailable("aligned_diff_image")


if __name__ == "__main__":
    main()
