// Bringing two images of any size to one canvas.
#include "compare/canvas.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/codec.hpp"
#include "common/checked.hpp"

namespace vexmire {

Result<Bytes> pad_to_canvas(std::span<const std::uint8_t> pixels, std::uint64_t width,
                            std::uint64_t height, std::uint64_t canvas_width,
                            std::uint64_t canvas_height) {
  // A wrong length would make the row copies read out of bounds.
  VX_TRY(validate_rgba(width, height, pixels.size()));
  if (width > canvas_width || height > canvas_height) {
    return fail(CompareError::source_larger_than_target());
  }
  const auto area = pixel_count(canvas_width, canvas_height);
  if (!area) return fail(CompareError::dimensions_overflow());

  // calloc's fresh pages make the padding free; only the rows are written.
  Bytes canvas = Bytes::zeroed(static_cast<std::size_t>(*area * 4));
  if (width > 0 && height > 0) {
    const std::size_t src_stride = static_cast<std::size_t>(width) * 4;
    const std::size_t dst_stride = static_cast<std::size_t>(canvas_width) * 4;
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(canvas.data() + y * dst_stride, pixels.data() + y * src_stride, src_stride);
    }
  }
  return canvas;
}

Result<void> check_canvas(std::uint64_t baseline_width, std::uint64_t baseline_height,
                          std::uint64_t current_width, std::uint64_t current_height) {
  if (baseline_width == current_width && baseline_height == current_height) return {};
  const std::uint64_t width = std::max(baseline_width, current_width);
  const std::uint64_t height = std::max(baseline_height, current_height);
  const auto area = pixel_count(width, height);
  if (!area) return fail(CompareError::dimensions_overflow());
  // Each image passed the decoder's budget on its own, but two small images
  // of different shapes (8192x1 and 1x8192) can span a canvas many times
  // larger than both together; such a canvas is refused before any of it
  // is allocated.
  if (*area * 4 > DECODE_ALLOC_LIMIT) {
    const auto size = [](std::uint64_t w, std::uint64_t h) {
      return std::to_string(w) + "x" + std::to_string(h);
    };
    return fail(CompareError::invalid_argument(
        "images of " + size(baseline_width, baseline_height) + " and " +
        size(current_width, current_height) + " pixels need a " + size(width, height) +
        " canvas of " + std::to_string(*area * 4) + " bytes, more than the limit of " +
        std::to_string(DECODE_ALLOC_LIMIT) + " bytes"));
  }
  return {};
}

Result<CanvasPair> normalise_pair(std::span<const std::uint8_t> baseline,
                                  std::uint64_t baseline_width, std::uint64_t baseline_height,
                                  std::span<const std::uint8_t> current,
                                  std::uint64_t current_width, std::uint64_t current_height) {
  VX_TRY(validate_rgba(baseline_width, baseline_height, baseline.size()));
  VX_TRY(validate_rgba(current_width, current_height, current.size()));

  CanvasPair pair;
  pair.canvas_width = std::max(baseline_width, current_width);
  pair.canvas_height = std::max(baseline_height, current_height);
  VX_TRY(check_canvas(baseline_width, baseline_height, current_width, current_height));
  pair.baseline = baseline;
  pair.current = current;

  if (baseline_width < current_width || baseline_height < current_height) {
    VX_ASSIGN(pair.baseline_padded, pad_to_canvas(baseline, baseline_width, baseline_height,
                                                  pair.canvas_width, pair.canvas_height));
    pair.baseline = pair.baseline_padded.span();
  }
  if (current_width < baseline_width || current_height < baseline_height) {
    VX_ASSIGN(pair.current_padded, pad_to_canvas(current, current_width, current_height,
                                                 pair.canvas_width, pair.canvas_height));
    pair.current = pair.current_padded.span();
  }
  return pair;
}

Result<PairImages> build_pair_images(RgbaBuffer baseline, RgbaBuffer current) {
  VX_ASSIGN(CanvasPair canvas, normalise_pair(baseline.pixels, baseline.width, baseline.height,
                                              current.pixels, current.width, current.height));

  PairImages images;
  images.canvas_width = canvas.canvas_width;
  images.canvas_height = canvas.canvas_height;
  images.baseline_width = baseline.width;
  images.baseline_height = baseline.height;
  images.current_width = current.width;
  images.current_height = current.height;

  const bool baseline_padded =
      baseline.width != canvas.canvas_width || baseline.height != canvas.canvas_height;
  const bool current_padded =
      current.width != canvas.canvas_width || current.height != canvas.canvas_height;

  // The baseline's own buffer is not kept, so when it already has the canvas
  // size it becomes the canvas image without a copy.
  images.baseline =
      baseline_padded ? std::move(canvas.baseline_padded) : std::move(baseline.pixels);
  if (images.size_mismatch()) {
    // The current image is needed twice only when it is also the canvas.
    images.current = current_padded ? std::move(canvas.current_padded) : current.pixels.clone();
    images.current_own = std::move(current.pixels);
  } else {
    images.current = std::move(current.pixels);
  }
  return images;
}

}  // namespace vexmire
