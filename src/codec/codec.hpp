// Codecs: PNG in and out, WebP thumbnails and the resampler behind them.
//
// Pixels enter the library either as PNG bytes (decode_png) or as raw RGBA
// checked by validate_rgba (common/image.hpp), and leave it as 8-bit RGB
// PNG (encode_png) or lossless WebP (thumbnail.hpp).
//
// Every function here is pure: no globals, no caches, safe to call from any
// thread. Inputs are borrowed spans and never modified; outputs are owned.
// decode_png_pair uses the pool for one fork-join of two decodes, and
// encode_png compresses chunks of rows on it; its bytes do not depend on
// the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "common/image.hpp"

namespace vexmire {

// Allocation budget of the PNG decoder (512 MiB).
inline constexpr std::uint64_t DECODE_ALLOC_LIMIT = 536870912;

// The PNG standard's largest width and height.
inline constexpr std::uint32_t PNG_MAX_DIMENSION = 0x7fffffff;

// Sides the encoders and the resampler take: below 2^32.
inline constexpr std::uint64_t DIMENSION_LIMIT = std::uint64_t{1} << 32;

// DimensionTooLarge for a width, then a height, of DIMENSION_LIMIT or more.
[[nodiscard]] Result<void> check_dimensions(std::uint64_t width, std::uint64_t height);

// Decodes PNG bytes of any colour type and bit depth to 8-bit RGBA, without
// colour correction; 16-bit samples are rounded as (v + 128) / 257.
[[nodiscard]] Result<RgbaBuffer> decode_png(std::span<const std::uint8_t> png);

// The width and height of a PNG, read from its header with the checks and
// limits of decode_png, so that a caller can provide the pixel buffer.
struct PngSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
[[nodiscard]] Result<PngSize> png_size(std::span<const std::uint8_t> png);

// decode_png into a caller's buffer of exactly width x height x 4 bytes of
// the PNG's size (InvalidBufferLength otherwise).
[[nodiscard]] Result<void> decode_png_into(std::span<const std::uint8_t> png,
                                           std::span<std::uint8_t> out);

// Decodes both images in parallel; the baseline's error wins.
[[nodiscard]] Result<std::pair<RgbaBuffer, RgbaBuffer>> decode_png_pair(
    std::span<const std::uint8_t> baseline_png, std::span<const std::uint8_t> current_png);

// RGB bytes of RGBA bytes: alpha is dropped, not blended.
[[nodiscard]] Bytes drop_alpha(std::span<const std::uint8_t> rgba);

// An 8-bit RGB PNG (IHDR, IDAT..., IEND only) of the RGBA pixels; alpha is
// dropped. After validate_rgba, a width then a height of 2^32 or more fails
// with DimensionTooLarge, and one PNG cannot hold (0, or above 2^31 - 1)
// with EncodePng, as does any compression failure.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba,
                                                           std::uint64_t width,
                                                           std::uint64_t height);

// Writes rows [above, end) of an image as RGBA, 4 x width bytes a row, into
// `out`; called from many threads at once, for bands in any order. The band
// is [begin, end); rows [above, begin), the row above it or none, belong to
// another band as well, so a consumer that tallies rows skips them.
using RowSource = std::function<void(std::uint64_t above, std::uint64_t begin, std::uint64_t end,
                                     std::uint8_t* out)>;

// encode_png of the image whose rows `rows` writes, with the same bytes,
// asking for it a band at a time instead of holding all of it. Every row
// is asked for once in its own band. DimensionTooLarge and EncodePng as
// encode_png; the caller has checked width x height.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png_rows(std::uint64_t width,
                                                                std::uint64_t height,
                                                                const RowSource& rows);

}  // namespace vexmire

#include "codec/thumbnail.hpp"
