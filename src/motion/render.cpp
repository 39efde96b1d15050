// The motion difference image.
#include <algorithm>

#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "motion/detail.hpp"
#include "ssim/ssim.hpp"

namespace vexmire {

using namespace motion_detail;

// Paints a faded grey copy of every row outside the Replace segments, renders each Replace segment
// as a full diff over its window, then paints on top, in this order, moved pixels, columns brought
// in by band offsets, and inserted or deleted row bands, so later layers win.
Result<Bytes> render_motion_diff(const PairView& view, const MotionResult& motion,
                                 const DiffOptions& options) {
  VX_TRY(validate_options(options));
  if (!motion.aligned) return fail(CompareError::alignment_failed());
  const std::uint64_t width = view.canvas_width, height = view.current_height;
  if (motion.width != width || motion.height != height || motion.row_dx.size() != height ||
      motion.mask.size() != width * height)
    return fail(CompareError::invalid_argument("the motion result is not of this pair"));
  const auto pixels = pixel_count(width, height);
  // When pixel_count yields no value for these dimensions, the failure is reported as an
  // allocation failure.
  if (!pixels) throw std::bad_alloc();
  const std::uint64_t row_bytes = width * 4;
  Bytes out = Bytes::uninitialized(*pixels * 4);
  // Replaced rows are rendered over in full below: the faded background is
  // for the others only.
  std::vector<std::uint8_t> rendered(height, 0);
  // Marks every current row that a Replace segment covers, starting at current_start for len rows.
  for (const RowSegment& s : motion.segments)
    if (s.kind == SegmentKind::Replace)
      std::fill_n(rendered.begin() + static_cast<std::ptrdiff_t>(s.current_start), s.len, 1);
  par::pixel_chunks(*pixels, height, 64, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t y = begin; y < end; ++y) {
      // Rows marked here are left unwritten by this pass and are filled only by the Replace loop
      // below, so that loop must cover each of them.
      if (rendered[y]) continue;
      faded_grey_pixels(view.current.data() + y * row_bytes, out.data() + y * row_bytes, width,
                        options.alpha);
    }
  });
  // With no columns there is nothing for the later passes to paint.
  if (width == 0) return out;

  for (const RowSegment& s : motion.segments) {
    if (s.kind != SegmentKind::Replace) continue;
    const Run run{s.baseline_start, s.current_start, s.len};
    // Runs whose rows need no horizontal alignment use a plain window; the others use a window
    // shifted by row_dx. In both cases the render covers the whole window, and only the run's own
    // len rows, starting w.top rows into it, are copied out.
    if (plain_run(view, run, motion.row_dx)) {
      const RunWindow w = run_window(view, run);
      VX_ASSIGN(const RenderedDiff r, render_diff(w.baseline, w.current, width, w.rows, options));
      std::memcpy(out.data() + s.current_start * row_bytes, r.pixels.data() + w.top * row_bytes,
                  s.len * row_bytes);
    } else {
      const ShiftedWindow w = shifted_window(view, run, motion.row_dx);
      VX_ASSIGN(const RenderedDiff r, render_diff(w.baseline, w.current, width, w.rows, options));
      std::memcpy(out.data() + s.current_start * row_bytes, r.pixels.data() + w.top * row_bytes,
                  s.len * row_bytes);
    }
  }

  auto paint = [&](std::uint64_t x, std::uint64_t y, Rgb colour) {
    std::uint8_t* p = out.data() + y * row_bytes + 4 * x;
    p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = 255;
  };
  // A zero moved_count skips the full scan of the mask.
  if (motion.moved_count != 0)
    for (std::uint64_t y = 0; y < height; ++y)
      for (std::uint64_t x = 0; x < width; ++x)
        if (motion.mask[y * width + x] == MOTION_MOVED) paint(x, y, MOVED_COLOUR);
  for (const BandOffset& band : motion.band_offsets) {
    // In each band's rows, columns outside [o.lo, o.hi) are the ones the band's dx does not map
    // between the two widths.
    const Overlap o = overlap_of(band.dx, view.baseline_width, view.current_width);
    for (std::uint64_t y = band.y; y < band.y + band.rows; ++y)
      for (std::uint64_t x = 0; x < view.current_width; ++x) {
        const auto sx = static_cast<std::int64_t>(x);
        if (sx < o.lo || sx >= o.hi) paint(x, y, ENTERED_COLUMNS_COLOUR);
      }
  }
  // Row bands go last: the shift is the answer for their rows.
  for (const ShiftBand& band : motion.row_bands) {
    // A deleted band marks only its single row band.y, and an inserted band marks all of its rows;
    // both are clipped to the image height.
    const std::uint64_t last = std::min(height, band.deleted ? band.y + 1 : band.y + band.rows);
    for (std::uint64_t y = band.y; y < last; ++y)
      for (std::uint64_t x = 0; x < width; ++x)
        paint(x, y, band.deleted ? DELETED_ROWS_COLOUR : INSERTED_ROWS_COLOUR);
  }
  return out;
}

// Builds the current image with each row that an Equal or Replace segment maps to a baseline row
// overwritten by that baseline row, shifted by the row's dx over the overlapping columns; moved
// pixels and unmapped rows keep the current bytes.
Result<Bytes> place_baseline(const PairView& view, const MotionResult& motion) {
  if (!motion.aligned) return fail(CompareError::alignment_failed());
  const std::uint64_t width = view.canvas_width, height = view.current_height;
  if (motion.width != width || motion.height != height || motion.row_dx.size() != height ||
      motion.mask.size() != width * height)
    return fail(CompareError::invalid_argument("the motion result is not of this pair"));
  const std::uint64_t row_bytes = width * 4;
  // -1 marks a current row with no baseline row, which keeps its current bytes.
  std::vector<std::int64_t> base_row(height, -1);
  for (const RowSegment& s : motion.segments)
    if (s.kind == SegmentKind::Equal || s.kind == SegmentKind::Replace)
      for (std::uint64_t i = 0; i < s.len; ++i)
        base_row[s.current_start + i] = static_cast<std::int64_t>(s.baseline_start + i);
  Bytes placed = Bytes::uninitialized(height * row_bytes);
  par::pixel_chunks(width * height, height, 64, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t y = begin; y < end; ++y) {
      std::uint8_t* o = placed.data() + y * row_bytes;
      const std::uint8_t* c = view.current.data() + y * row_bytes;
      std::memcpy(o, c, row_bytes);
      if (base_row[y] < 0) continue;
      const std::uint8_t* b = view.baseline.data() + static_cast<std::uint64_t>(base_row[y]) * row_bytes;
      const std::int64_t dx = motion.row_dx[y];
      const Overlap ov = overlap_of(dx, view.baseline_width, view.current_width);
      // Baseline column x - dx lands at column x: with dx = 2 and ov.lo = 2, baseline column 0 is
      // written to column 2.
      if (ov.size() != 0) std::memcpy(o + 4 * ov.lo, b + 4 * (ov.lo - dx), 4 * ov.size());
      const std::uint8_t* m = motion.mask.data() + y * width;
      // Moved pixels are restored from the current image, so they match exactly and add nothing to
      // the difference.
      for (std::uint64_t x = 0; x < width; ++x)
        if (m[x] == MOTION_MOVED) std::memcpy(o + 4 * x, c + 4 * x, 4);
    }
  });
  return placed;
}

Result<double> motion_ssim(const PairView& view, const MotionResult& motion) {
  VX_ASSIGN(const Bytes placed, place_baseline(view, motion));
  const std::uint64_t width = view.canvas_width, height = view.current_height;
  // The current image is cut to height rows of the canvas width so it matches the size of the
  // placed image.
  return ssim_score(placed, view.current.subspan(0, height * width * 4), width, height);
}

}  // namespace vexmire
