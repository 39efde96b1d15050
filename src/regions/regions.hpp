// Ignore regions: rectangles painted in one fixed colour on both images of a
// pair before they are compared, so that every later answer (counts, SSIM,
// clusters, row alignment) sees equal pixels there.
//
// A rectangle is (x, y, width, height) in pixels of the image it is painted
// on; it may start before the origin or reach past the right and bottom
// edges, and only its part inside the image is painted. A rectangle with a
// negative or zero width or height paints nothing (callers reject negative
// sizes before they get here). Painting is pure and thread-safe on distinct
// buffers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/codec.hpp"
#include "common/expected.hpp"

namespace vexmire {

struct IgnoreRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Opaque magenta: rare in screenshots, and obvious in a difference image.
inline constexpr std::array<std::uint8_t, 4> IGNORE_COLOUR = {255, 0, 255, 255};

using Colour = std::array<std::uint8_t, 4>;

// Paints the parts of `rects` inside the width x height image in `colour`.
// The buffer is checked with validate_rgba first.
[[nodiscard]] Result<void> paint_rects(std::span<std::uint8_t> rgba, std::uint64_t width,
                                       std::uint64_t height, std::span<const IgnoreRect> rects,
                                       Colour colour = IGNORE_COLOUR);

// A PNG with `rects` painted in `colour` on the decoded image, re-encoded as
// 8-bit RGB (for outlines drawn on a difference image).
[[nodiscard]] Result<std::vector<std::uint8_t>> paint_png(std::span<const std::uint8_t> png,
                                                          std::span<const IgnoreRect> rects,
                                                          Colour colour);

// Decodes both PNGs into the caller's buffers (each exactly the size
// png_size reports) in parallel and paints `rects` on each; the baseline's
// error wins.
[[nodiscard]] Result<void> decode_masked_pair_into(std::span<const std::uint8_t> baseline_png,
                                                   std::span<std::uint8_t> baseline_out,
                                                   std::span<const std::uint8_t> current_png,
                                                   std::span<std::uint8_t> current_out,
                                                   std::span<const IgnoreRect> rects);

}  // namespace vexmire
