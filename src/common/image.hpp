// The image vocabulary every module speaks.
//
// RgbaBuffer is the one owned in-memory image: width x height pixels,
// row-major, top row first, 4 bytes R, G, B, A per pixel, straight alpha,
// no padding between rows; width x height < 2^62. ImageView borrows such
// pixels and ImagePair two of them at one size; their factories do the
// size-overflow and length checks once, so that code handed a view never
// checks again. Views borrow: the pixels must outlive them.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/expected.hpp"

namespace vexmire {

struct RgbaBuffer {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Bytes pixels;
};

// width x height must fit below 2^62 (DimensionsOverflow), then the length
// must be exactly width x height x 4 (InvalidBufferLength).
[[nodiscard]] Result<void> validate_rgba(std::uint64_t width, std::uint64_t height,
                                         std::uint64_t byte_length);

// width x height RGBA pixels whose length has been checked.
class ImageView {
 public:
  ImageView() noexcept = default;

  // validate_rgba, then the view.
  [[nodiscard]] static Result<ImageView> make(std::span<const std::uint8_t> pixels,
                                              std::uint64_t width, std::uint64_t height);
  [[nodiscard]] static Result<ImageView> of(const RgbaBuffer& image) {
    return make(image.pixels, image.width, image.height);
  }

  std::span<const std::uint8_t> pixels() const noexcept { return pixels_; }
  std::uint64_t width() const noexcept { return width_; }
  std::uint64_t height() const noexcept { return height_; }
  std::uint64_t pixel_count() const noexcept { return pixels_.size() / 4; }
  const std::uint8_t* data() const noexcept { return pixels_.data(); }

 private:
  ImageView(std::span<const std::uint8_t> pixels, std::uint64_t width,
            std::uint64_t height) noexcept
      : pixels_(pixels), width_(width), height_(height) {}

  std::span<const std::uint8_t> pixels_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
};

// A baseline and a current image of one size, both checked.
class ImagePair {
 public:
  ImagePair() noexcept = default;

  // Size overflow, then the baseline's length, then the current's.
  [[nodiscard]] static Result<ImagePair> make(std::span<const std::uint8_t> baseline,
                                              std::span<const std::uint8_t> current,
                                              std::uint64_t width, std::uint64_t height);

  const ImageView& baseline() const noexcept { return baseline_; }
  const ImageView& current() const noexcept { return current_; }
  std::uint64_t width() const noexcept { return baseline_.width(); }
  std::uint64_t height() const noexcept { return baseline_.height(); }
  std::uint64_t pixel_count() const noexcept { return baseline_.pixel_count(); }

 private:
  ImageView baseline_;
  ImageView current_;
};

}  // namespace vexmire
