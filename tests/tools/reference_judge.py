"""A plain verdict built from the module's own `Comparison` methods, one call at a time.

The native helper's `judge` decodes a pair once and does all of this in one pass; the tests
hold its answers against this slow, obvious version.
"""

import math

import vexmire

from vexmire_tools import regions


def _side_error(baseline, current, error):
    for side, data in (("baseline", baseline), ("current", current)):
        try:
            vexmire.thumbnail(data, width=1)
        except ValueError as exc:
            return {"error": str(exc), "side": side, "kind": "value"}
    return {"error": str(error), "side": "pair", "kind": "value"}


def _within(o, count, width, height):
    pixels, ratio = o["max_diff_pixels"], o["max_diff_ratio"]
    if pixels is None and ratio is None:
        pixels = 0
    if pixels is not None and count > pixels:
        return False
    return ratio is None or count <= ratio * width * height


def _unpack(packed):
    import struct

    return [struct.unpack_from("<4q", packed, i) for i in range(0, len(packed), 32)]


def judge(baseline, current, o):
    try:
        c = regions.masked_comparison(baseline, current, _unpack(o["ignore"]))
    except ValueError as exc:
        return _side_error(baseline, current, exc)
    t, aa = o["threshold"], o["include_aa"]
    plain = c.diff_count(t, aa)
    width, height = c.width, c.height
    floor = o["min_ssim"]
    ssim = c.ssim() if floor is not None or o["ssim"] == "always" else None
    plain_ok = not c.size_mismatch and _within(o, plain, width, height)
    if floor is not None:
        plain_ok = plain_ok and ssim >= floor
    status, alignment, aligned_ssim = ("unchanged" if plain_ok else "changed"), None, None
    if not plain_ok and (o["explain"] != "never" or o["absorb_shifts"]):
        alignment = c.row_alignment(t, aa)
        if alignment.aligned and _within(o, alignment.residual_count, width, height):
            if floor is not None:
                aligned_ssim = c.aligned_ssim(alignment)
            if floor is None or aligned_ssim >= floor:
                status = "shifted"
    decided = alignment is not None and alignment.aligned and (o["absorb_shifts"] or status == "shifted")
    count = alignment.residual_count if decided else plain
    failing = status != "unchanged"
    if o["ssim"] == "always" or floor is not None or (o["ssim"] == "on_failure" and failing):
        if decided:
            ssim = aligned_ssim if aligned_ssim is not None else c.aligned_ssim(alignment)
        elif ssim is None:
            ssim = c.ssim()
    found = []
    total = 0
    if count and (o["explain"] == "always" or (o["explain"] == "on_failure" and failing)):
        k = o["max_clusters"]
        result = (c.aligned_clusters(alignment, t, aa, max_clusters=k) if decided
                  else c.clusters(t, aa, max_clusters=k))
        total = result.total_clusters
        found = [(x.bbox.x, x.bbox.y, x.bbox.width, x.bbox.height, x.pixel_count, x.pixel_count) for x in result.clusters]
    images = {}
    wants_diff = o["diff_image"] == "always" or (o["diff_image"] == "on_failure" and failing)
    if wants_diff and (plain or c.size_mismatch):
        if decided:
            images["diff"] = c.aligned_diff_image(alignment, t, include_aa=aa)
            images["plain_diff"] = c.diff_image(t, include_aa=aa)
        else:
            images["diff"] = c.diff_image(t, include_aa=aa)
    if o["thumbnail_width"] is not None:
        w, h = o["thumbnail_width"], o["thumbnail_height"]
        images["baseline_thumb"] = vexmire.thumbnail(baseline, w, h)
        images["current_thumb"] = vexmire.thumbnail(current, w, h)
        if "diff" in images:
            images["diff_thumb"] = vexmire.thumbnail(images["diff"], w, h)
    return {
        "status": status,
        "passed": status == "unchanged" or (status == "shifted" and o["absorb_shifts"]),
        "count": count,
        "plain_count": plain,
        "width": width,
        "height": height,
        "baseline_size": c.baseline_size,
        "current_size": c.current_size,
        "size_mismatch": c.size_mismatch,
        "ssim": None if ssim is None or math.isnan(ssim) else ssim,
        "aligned_ssim_used": decided and ssim is not None,
        "alignment": None if alignment is None else {
            "aligned": alignment.aligned,
            "inserted_rows": alignment.inserted_rows,
            "deleted_rows": alignment.deleted_rows,
            "residual_count": alignment.residual_count,
            "bands": [(b.kind, b.y, b.rows) for b in alignment.bands],
        },
        "regions": found,
        "total_regions": total,
        "images": images,
    }


def judge_batch(pairs, o):
    return [judge(b, c, o) for b, c in pairs]
