// Canvases: two images of any size brought to one common size, and the pair
// state a comparison keeps for its whole life.
//
// The canvas of a pair is max(widths) x max(heights); a smaller image is
// placed top-left on transparent black. Pure functions, safe from any
// thread; results may borrow their inputs where the comment says so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "common/image.hpp"

namespace vexmire {

// A pair at one canvas size. Each side borrows the caller's pixels when that
// image already has the canvas size, and owns a padded copy otherwise.
struct CanvasPair {
  std::span<const std::uint8_t> baseline;
  std::span<const std::uint8_t> current;
  std::uint64_t canvas_width = 0;
  std::uint64_t canvas_height = 0;
  // Storage of the padded images (empty when borrowed).
  Bytes baseline_padded;
  Bytes current_padded;
};

// The image state a Comparison owns for its whole life.
struct PairImages {
  Bytes baseline;                    // at canvas size
  Bytes current;                     // at canvas size
  std::optional<Bytes> current_own;  // own size, only when the own sizes differ
  std::uint64_t canvas_width = 0;
  std::uint64_t canvas_height = 0;
  std::uint64_t baseline_width = 0;
  std::uint64_t baseline_height = 0;
  std::uint64_t current_width = 0;
  std::uint64_t current_height = 0;

  bool size_mismatch() const {
    return baseline_width != current_width || baseline_height != current_height;
  }
};

// Places `pixels` (valid for width x height) top-left on a zeroed
// canvas_width x canvas_height canvas.
[[nodiscard]] Result<Bytes> pad_to_canvas(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                          std::uint64_t height, std::uint64_t canvas_width,
                                          std::uint64_t canvas_height);

// The canvas of two images of different sizes must fit in
// DECODE_ALLOC_LIMIT RGBA bytes (InvalidArgument) after its area fits
// (DimensionsOverflow); images of one size always pass.
[[nodiscard]] Result<void> check_canvas(std::uint64_t baseline_width, std::uint64_t baseline_height,
                                        std::uint64_t current_width, std::uint64_t current_height);

// Validates both images (baseline first), checks the canvas (check_canvas)
// and brings them to the canvas max(widths) x max(heights); an image already
// at that size is not copied.
// The result may borrow `baseline` and `current`.
[[nodiscard]] Result<CanvasPair> normalise_pair(std::span<const std::uint8_t> baseline,
                                                std::uint64_t baseline_width,
                                                std::uint64_t baseline_height,
                                                std::span<const std::uint8_t> current,
                                                std::uint64_t current_width,
                                                std::uint64_t current_height);

// normalise_pair on two owned buffers, taking them over: the current buffer
// moves into current_own when the sizes differ.
[[nodiscard]] Result<PairImages> build_pair_images(RgbaBuffer baseline, RgbaBuffer current);

}  // namespace vexmire
