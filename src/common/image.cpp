/*
 * Checks RGBA dimensions and byte lengths, and builds borrowing views and pairs only after those
 * checks pass.
 */
#include "common/image.hpp"

#include "common/checked.hpp"

namespace vexmire {

Result<void> validate_rgba(std::uint64_t width, std::uint64_t height, std::uint64_t byte_length) {
  const auto pixels = pixel_count(width, height);
  if (!pixels) return fail(CompareError::dimensions_overflow());
  // Cannot overflow: the count is below 2^62, so times 4 stays below 2^64; a 3x2 image expects 24
  // bytes.
  const std::uint64_t expected = *pixels * 4;
  if (byte_length != expected) {
    return fail(CompareError::invalid_buffer_length(expected, byte_length, width, height));
  }
  return ok();
}

Result<ImageView> ImageView::make(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                  std::uint64_t height) {
  VX_TRY(validate_rgba(width, height, pixels.size()));
  return ImageView(pixels, width, height);
}

Result<ImagePair> ImagePair::make(std::span<const std::uint8_t> baseline,
                                  std::span<const std::uint8_t> current, std::uint64_t width,
                                  std::uint64_t height) {
  ImagePair pair;
  // The baseline is checked first, so when both are wrong the baseline's error is returned and the
  // current one is never examined.
  VX_ASSIGN(pair.baseline_, ImageView::make(baseline, width, height));
  VX_ASSIGN(pair.current_, ImageView::make(current, width, height));
  return pair;
}

}  // namespace vexmire
