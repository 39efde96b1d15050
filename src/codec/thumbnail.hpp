// Thumbnails: Lanczos3 scaling, top crops and lossless WebP encoding.
//
// make_thumbnail scales an RGBA image down to a maximum width keeping its
// aspect ratio, optionally keeps only the top rows up to a maximum height,
// or crops the unscaled image from its top-left corner when scaling would
// make it smaller than a requested minimum. It never enlarges and never
// keeps alpha (dropped, not blended). The output is a simple lossless WebP
// file: "RIFF", size, "WEBP", one "VP8L" chunk. Pixels are borrowed and
// only read; results are owned. Runs on the calling thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"

namespace vexmire {

struct ThumbnailOptions {
  std::uint64_t max_width = 200;            // must be > 0
  std::optional<std::uint64_t> max_height;  // > 0 when given; absent: unbounded
  std::optional<std::uint64_t> min_width;   // crop instead when scaling is narrower
  std::optional<std::uint64_t> min_height;  // crop instead when scaling is lower
};

// max_width, then max_height when given, must be > 0 (InvalidArgument).
[[nodiscard]] Result<void> validate_options(const ThumbnailOptions& options);

// The WebP thumbnail of width x height RGBA pixels (validate_rgba, then
// validate_options).
[[nodiscard]] Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> pixels,
                                                               std::uint64_t width,
                                                               std::uint64_t height,
                                                               const ThumbnailOptions& options);

// crop_width x rows RGBA pixels copied from the top-left corner of an image
// source_width pixels wide. Requires crop_width <= source_width and at least
// `rows` rows in `pixels`.
[[nodiscard]] Bytes crop_top_left(std::span<const std::uint8_t> pixels, std::uint64_t source_width,
                                  std::uint64_t crop_width, std::uint64_t rows);

// Separable Lanczos3 resampling of width x height RGBA pixels to
// new_width x new_height: columns to the new height first (single-precision
// intermediate), then rows; channels filtered independently, no
// premultiplication; clamped to 0..255, rounded half away from zero.
// Fails with DimensionTooLarge for any side of 2^32 or more (source width,
// source height, target width, target height, in that order).
[[nodiscard]] Result<Bytes> resize_lanczos3(std::span<const std::uint8_t> pixels,
                                            std::uint64_t width, std::uint64_t height,
                                            std::uint64_t new_width, std::uint64_t new_height);

// A lossless WebP file of width x height RGB pixels (3 bytes each), at a low
// encoder effort, no metadata, alpha-is-used flag 0. Fails with EncodeWebp
// for a zero side, a side above the encoder's 16383 or any other failure.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_webp_lossless(
    std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height);

}  // namespace vexmire
