// The shift-aware residual: answers through a RowAlignment, where rows that
// only moved count as unchanged.
#include <algorithm>
#include <cstring>
#include <vector>

#include "alignment/alignment.hpp"
#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "ssim/ssim.hpp"

namespace vexmire {
namespace {

// Rows per task of the background pass.
constexpr std::uint64_t BACKGROUND_CHUNK_ROWS = 64;

void paint_background(std::span<const std::uint8_t> current, std::uint64_t width,
                      std::uint64_t height, double alpha, std::uint8_t* out) {
  const std::uint64_t row_bytes = width * 4;
  auto paint_rows = [&](std::uint64_t begin, std::uint64_t end) {
    faded_grey_pixels(current.data() + begin * row_bytes, out + begin * row_bytes,
                      (end - begin) * width, alpha);
  };
  par::pixel_chunks(width * height, height, BACKGROUND_CHUNK_ROWS, paint_rows);
}

Run run_of(const RowSegment& s) { return {s.baseline_start, s.current_start, s.len}; }

// Bytes of `rows` rows of `width` pixels with `channels` bytes each; the
// record's sizes equal the pair's, so this cannot overflow, but stays checked.
std::uint64_t plane_bytes(std::uint64_t width, std::uint64_t rows, std::uint64_t channels) {
  const auto pixels = pixel_count(width, rows);
  if (!pixels) throw std::bad_alloc();
  return *pixels * channels;
}

}  // namespace

Result<void> check_alignment(const RowAlignment& alignment, const PairView& view,
                             std::uint64_t fingerprint) {
  if (!alignment.aligned) return fail(CompareError::alignment_failed());
  if (alignment.width != view.canvas_width || alignment.baseline_height != view.baseline_height ||
      alignment.current_height != view.current_height || alignment.fingerprint != fingerprint)
    return fail(CompareError::foreign_alignment());
  return ok();
}

Result<double> aligned_ssim(const PairView& view, std::uint64_t fingerprint,
                            const RowAlignment& alignment) {
  VX_TRY(check_alignment(alignment, view, fingerprint));
  const std::uint64_t row_bytes = alignment.width * 4;
  if (row_bytes == 0) return 1.0;
  // Moved rows line up with their counterparts in the stacks; the 11 x 11
  // windows run across the seams between runs as they are. The stacks are
  // read in place, a block of rows at a time: segments that continue each
  // other in both images form one block.
  std::vector<RowBlock> blocks;
  std::uint64_t next_b = 0, next_c = 0;
  for (const RowSegment& s : alignment.segments) {
    if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
    if (!blocks.empty() && s.baseline_start == next_b && s.current_start == next_c) {
      blocks.back().rows += s.len;
    } else {
      blocks.push_back({view.baseline.data() + s.baseline_start * row_bytes,
                        view.current.data() + s.current_start * row_bytes, s.len});
    }
    next_b = s.baseline_start + s.len;
    next_c = s.current_start + s.len;
  }
  return ssim_of_blocks(blocks, alignment.width);
}

Result<Bytes> residual_mask(const PairView& view, std::uint64_t fingerprint,
                            const RowAlignment& alignment, const DiffOptions& options) {
  VX_TRY(check_alignment(alignment, view, fingerprint));
  VX_TRY(validate_options(options));
  const std::uint64_t width = alignment.width;
  Bytes mask = Bytes::zeroed(plane_bytes(width, alignment.current_height, 1));
  for (const RowSegment& s : alignment.segments) {
    if (s.kind != SegmentKind::Replace) continue;
    VX_ASSIGN(const Bytes rows, run_residual_mask(view, run_of(s), options));
    if (!rows.empty()) std::memcpy(mask.data() + s.current_start * width, rows.data(), rows.size());
  }
  return mask;
}

Result<Bytes> render_aligned_diff(const PairView& view, std::uint64_t fingerprint,
                                  const RowAlignment& alignment, const DiffOptions& options) {
  VX_TRY(check_alignment(alignment, view, fingerprint));
  VX_TRY(validate_options(options));
  const std::uint64_t width = alignment.width;
  const std::uint64_t height = alignment.current_height;
  const std::uint64_t row_bytes = width * 4;
  Bytes out = Bytes::uninitialized(plane_bytes(width, height, 4));
  paint_background(view.current, width, height, options.alpha, out.data());

  for (const RowSegment& s : alignment.segments) {
    if (s.kind != SegmentKind::Replace) continue;
    const RunWindow window = run_window(view, run_of(s));
    VX_ASSIGN(const RenderedDiff rendered,
              render_diff(window.baseline, window.current, width, window.rows, options));
    if (row_bytes != 0)
      std::memcpy(out.data() + s.current_start * row_bytes,
                  rendered.pixels.data() + window.top * row_bytes, s.len * row_bytes);
  }

  // Bands go last: the shift is the answer for their rows, whatever lies there.
  if (width == 0) return out;
  for (const ShiftBand& band : alignment.bands) {
    const Rgb colour =
        band.deleted && options.diff_color_alt ? *options.diff_color_alt : options.diff_color;
    // A deleted band marks the place of the removal with its first row only.
    const std::uint64_t first = band.y;
    const std::uint64_t last = std::min(height, band.deleted ? first + 1 : first + band.rows);
    for (std::uint64_t row = first; row < last; ++row) {
      std::uint8_t* p = out.data() + row * row_bytes;
      for (std::uint64_t x = 0; x < width; ++x, p += 4) {
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = 255;
      }
    }
  }
  return out;
}

}  // namespace vexmire
