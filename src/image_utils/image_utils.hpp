// Image buffers and codecs.
//
// RgbaBuffer is the one in-memory image form: width x height pixels,
// row-major, top row first, 4 bytes R, G, B, A per pixel, straight alpha,
// no padding between rows; width x height < 2^62. Pixels enter the library
// either as PNG bytes (decode_png) or as raw RGBA checked by validate_rgba,
// and leave it as 8-bit RGB PNG (encode_png) or lossless WebP (thumbnail.hpp).
// Canvas functions bring two images of any size to one common size.
//
// Every function here is pure: no globals, no caches, safe to call from any
// thread. Inputs are borrowed spans and never modified; outputs are owned.
// decode_png_pair uses the pool for one fork-join of two decodes, and
// encode_png compresses chunks of rows on it; its bytes do not depend on
// the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "image_utils/compare_error.hpp"

namespace vexmire {

// Allocation budget of the PNG decoder (512 MiB).
inline constexpr std::uint64_t DECODE_ALLOC_LIMIT = 536870912;

struct RgbaBuffer {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Bytes pixels;
};

// width x height must fit below 2^62 (DimensionsOverflow), then the length
// must be exactly width x height x 4 (InvalidBufferLength).
[[nodiscard]] Result<void> validate_rgba(std::uint64_t width, std::uint64_t height,
                                         std::uint64_t byte_length);

// Decodes PNG bytes of any colour type and bit depth to 8-bit RGBA, without
// colour correction; 16-bit samples are rounded as (v + 128) / 257.
[[nodiscard]] Result<RgbaBuffer> decode_png(std::span<const std::uint8_t> png);

// Decodes both images in parallel; the baseline's error wins.
[[nodiscard]] Result<std::pair<RgbaBuffer, RgbaBuffer>> decode_png_pair(
    std::span<const std::uint8_t> baseline_png, std::span<const std::uint8_t> current_png);

// RGB bytes of RGBA bytes: alpha is dropped, not blended.
[[nodiscard]] Bytes drop_alpha(std::span<const std::uint8_t> rgba);

// Where encode_png compresses its chunks of rows.
enum class PngWork : std::uint8_t {
  on_pool,         // spread over the pool (from two chunks on)
  calling_thread,  // one after the other; the same bytes
};

// An 8-bit RGB PNG (IHDR, IDAT..., IEND only) of the RGBA pixels; alpha is
// dropped. After validate_rgba, a width then a height of 2^32 or more fails
// with DimensionTooLarge, and one PNG cannot hold (0, or above 2^31 - 1)
// with EncodePng, as does any compression failure.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba,
                                                           std::uint64_t width,
                                                           std::uint64_t height,
                                                           PngWork work = PngWork::on_pool);

// ---- canvas ---------------------------------------------------------------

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
// and brings them to the canvas
// max(widths) x max(heights); an image already at that size is not copied.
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

#include "image_utils/thumbnail.hpp"
