/*
 * Paints clipped rectangles in one colour into RGBA buffers. clip turns each signed rectangle into
 * unsigned column and row intervals inside the image, and paint_rects fills their product after
 * validating the buffer. paint_png decodes a PNG, paints it and encodes it again.
 * decode_masked_pair_into runs decode_and_paint on both images at once, each writing only its own
 * caller buffer.
 */
#include "regions/regions.hpp"

#include <algorithm>
#include <cstring>

#include "common/parallel.hpp"

namespace vexmire {
namespace {

// [begin, end) of `start`, `size` clipped to [0, limit); empty when the
// size is not positive. Unsigned steps that cannot overflow.
struct Interval {
  // Invariant: begin <= end <= limit, so end - begin never wraps.
  std::uint64_t begin = 0, end = 0;
  bool empty() const { return begin == end; }
};

Interval clip(std::int64_t start, std::int64_t size, std::uint64_t limit) {
  if (size <= 0) return {};
  const auto length = static_cast<std::uint64_t>(size);
  if (start >= 0) {
    const auto begin = static_cast<std::uint64_t>(start);
    if (begin >= limit) return {};
    // Example: start 8, size 5, limit 10 gives [8, 10).
    return {begin, begin + std::min(length, limit - begin)};
  }
  // Negating in unsigned arithmetic also handles INT64_MIN. Example: start -3, size 5, limit 10
  // gives before 3 and the interval [0, 2).
  const std::uint64_t before = 0 - static_cast<std::uint64_t>(start);
  if (length <= before) return {};
  return {0, std::min(length - before, limit)};
}

Result<void> decode_and_paint(std::span<const std::uint8_t> png, std::span<std::uint8_t> out,
                              std::span<const IgnoreRect> rects) {
  // The dimensions come from the PNG header, so paint_rects checks the filled buffer against them.
  // The default IGNORE_COLOUR is used.
  VX_ASSIGN(const PngSize size, png_size(png));
  VX_TRY(decode_png_into(png, out));
  return paint_rects(out, size.width, size.height, rects);
}

}  // namespace

Result<void> paint_rects(std::span<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height,
                         std::span<const IgnoreRect> rects, Colour colour) {
  VX_TRY(validate_rgba(width, height, rgba.size()));
  for (const IgnoreRect& rect : rects) {
    const Interval xs = clip(rect.x, rect.width, width);
    const Interval ys = clip(rect.y, rect.height, height);
    // A rectangle entirely outside the image, or with no area, writes nothing.
    if (xs.empty() || ys.empty()) continue;
    for (std::uint64_t y = ys.begin; y < ys.end; ++y) {
      std::uint8_t* p = rgba.data() + (y * width + xs.begin) * 4;
      for (std::uint64_t x = xs.begin; x < xs.end; ++x, p += 4) {
        std::memcpy(p, colour.data(), 4);
      }
    }
  }
  return ok();
}

Result<std::vector<std::uint8_t>> paint_png(std::span<const std::uint8_t> png,
                                            std::span<const IgnoreRect> rects, Colour colour) {
  VX_ASSIGN(RgbaBuffer image, decode_png(png));
  VX_TRY(paint_rects(image.pixels.span(), image.width, image.height, rects, colour));
  return encode_png(image.pixels, image.width, image.height);
}

Result<void> decode_masked_pair_into(std::span<const std::uint8_t> baseline_png,
                                     std::span<std::uint8_t> baseline_out,
                                     std::span<const std::uint8_t> current_png,
                                     std::span<std::uint8_t> current_out,
                                     std::span<const IgnoreRect> rects) {
  // Both decodes finish before either result is read.
  Result<void> baseline, current;
  par::fork_join([&] { baseline = decode_and_paint(baseline_png, baseline_out, rects); },
                 [&] { current = decode_and_paint(current_png, current_out, rects); });
  // The baseline's error takes precedence even when both images fail.
  if (!baseline) return baseline;
  return current;
}

}  // namespace vexmire
