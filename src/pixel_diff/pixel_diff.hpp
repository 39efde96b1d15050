// Pixel difference: the perceptual colour metric, the anti-aliasing test,
// difference counts, difference masks and the difference image.
//
// Inputs are borrowed RGBA buffers (4 bytes R, G, B, A per pixel, straight
// alpha, row-major, no row padding) with their width and height; baseline
// and current image have the same size. The baseline is always the first
// pixel of `pixel_delta`. Outputs (masks, rendered pixels) are owned.
// Deltas are IEEE doubles evaluated in one fixed order, so every result is
// bit-reproducible whatever the thread count. Everything here is pure and
// may run on any number of threads at once; the whole-image operations
// spread over the shared pool from PARALLEL_MIN_PIXELS pixels on, with
// results equal to the serial ones (except the excess of a capped count
// under a threshold above 0.0).
#pragma once

#include <cstdint>
#include <limits>
#include <cstring>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/expected.hpp"

namespace vexmire {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct DiffOptions {
  double threshold = 0.1;   // perceptual tolerance, [0.0, 1.0]
  double alpha = 0.1;       // strength of the faded baseline in the difference image, [0.0, 1.0]
  bool include_aa = false;  // anti-aliased pixels count as differences
  Rgb diff_color{255, 0, 0};
  Rgb aa_color{255, 255, 0};
  std::optional<Rgb> diff_color_alt;  // differing pixels that got darker; none: diff_color
};

// Brightness Y of the NTSC YIQ transform (the colour television standard's
// weights), of channel values or channel differences; the grouping of the
// sums is fixed, since their last bit decides results downstream.
[[nodiscard]] inline double yiq_brightness(double r, double g, double b) noexcept {
  return (r * 0.29889531 + g * 0.58662247) + b * 0.11448223;
}

// The grey standing for a similar pixel of colour (r, g, b, a) in a
// difference image: its brightness faded towards white by 1 - alpha and by
// its transparency, truncated to a byte. The difference image and the
// aligned difference image both paint with it, so they agree to the bit.
[[nodiscard]] inline std::uint8_t faded_grey(double r, double g, double b, double a,
                                             double alpha) noexcept {
  const double t = (yiq_brightness(r, g, b) - 255.0) * alpha;
  const double v = 255.0 + (a / 255.0) * t;
  return static_cast<std::uint8_t>(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
}

// faded_grey of each of n RGBA pixels from `src`, as opaque grey RGBA pixels
// into `dst`; a block of one colour is faded once.
void faded_grey_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n,
                       double alpha) noexcept;

// threshold, then alpha, each in [0.0, 1.0] (NaN fails): InvalidArgument.
[[nodiscard]] Result<void> validate_options(const DiffOptions& options);

// (35215 * threshold) * threshold: the largest |delta| still similar.
[[nodiscard]] double delta_limit(double threshold) noexcept;

// Signed perceptual delta of the pixel at byte offset k of `first` against
// the pixel at byte offset m of `second` (the buffers may be the same).
// Negative when the second pixel is darker. With brightness_only, the signed
// brightness difference Y instead (positive when the first is brighter).
// Requires k + 3 and m + 3 inside their buffers.
[[nodiscard]] double pixel_delta(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second, std::uint64_t k,
                                 std::uint64_t m, bool brightness_only) noexcept;

// The pixel words of an RGBA buffer, read in place (any alignment). Words are
// only compared for equality, so their byte order does not matter.
class PixelWords {
 public:
  PixelWords() noexcept = default;
  explicit PixelWords(std::span<const std::uint8_t> rgba) noexcept
      : bytes_(rgba.data()), size_(rgba.size() / 4) {}

  std::uint32_t operator[](std::uint64_t i) const noexcept {
    std::uint32_t w;
    std::memcpy(&w, bytes_ + 4 * i, 4);
    return w;
  }
  std::uint64_t size() const noexcept { return size_; }
  const std::uint8_t* bytes() const noexcept { return bytes_; }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::uint64_t size_ = 0;
};

// True when at least 3 neighbours of (x, y), plus 1 when the pixel touches
// an image edge, carry exactly the pixel's word.
[[nodiscard]] bool has_equal_neighbours(PixelWords words, std::uint64_t x, std::uint64_t y,
                                        std::uint64_t width, std::uint64_t height) noexcept;

// Whether (x, y) of `image` sits between a brighter and a darker neighbour
// of which one lies in a flat area of both images. `own` are the words of
// `image`, `other` those of the other image of the pair. (x, y) must lie
// inside the image.
[[nodiscard]] bool looks_antialiased(std::span<const std::uint8_t> image, std::uint64_t x,
                                     std::uint64_t y, std::uint64_t width, std::uint64_t height,
                                     PixelWords own, PixelWords other) noexcept;

enum class PixelClass : std::uint8_t { similar, antialiased, differing };

struct PixelVerdict {
  PixelClass pixel_class = PixelClass::similar;
  // pixel_delta(baseline, current) of a differing pixel (negative when the
  // current pixel is darker); 0 for equal words.
  double delta = 0.0;
};

// The class of pixel (x, y); `limit` is delta_limit(options.threshold), and
// the words are those of `baseline` and `current`.
[[nodiscard]] PixelVerdict classify_pixel(std::span<const std::uint8_t> baseline,
                                          std::span<const std::uint8_t> current,
                                          PixelWords baseline_words, PixelWords current_words,
                                          std::uint64_t x, std::uint64_t y, std::uint64_t width,
                                          std::uint64_t height, const DiffOptions& options,
                                          double limit) noexcept;

struct DiffCount {
  std::uint64_t count = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// One byte per pixel, row-major: 1 for a differing pixel, else 0.
struct DiffMask {
  Bytes mask;
  std::uint64_t count = 0;  // number of 1 bytes
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // Every 1 byte lies in rows rows_begin .. rows_end - 1: exactly the first
  // and last rows holding one from build_mask (both 0 without any), the
  // whole mask unless whoever made it knows better.
  std::uint64_t rows_begin = 0;
  std::uint64_t rows_end = std::numeric_limits<std::uint64_t>::max();
};

struct RenderedDiff {
  Bytes pixels;             // width x height x 4 RGBA bytes, every alpha 255
  std::uint64_t count = 0;  // differing pixels
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Number of differing pixels. With a cap c: the exact count when it is
// below c, otherwise some value >= c (rows already started still count).
// At threshold 0.0 without include_aa a pixel differs exactly when its
// words differ.
[[nodiscard]] Result<DiffCount> count_differences(std::span<const std::uint8_t> baseline,
                                                  std::span<const std::uint8_t> current,
                                                  std::uint64_t width, std::uint64_t height,
                                                  const DiffOptions& options,
                                                  std::optional<std::uint64_t> cap = std::nullopt);

// The mask of differing pixels, by the same rule as count_differences.
[[nodiscard]] Result<DiffMask> build_mask(std::span<const std::uint8_t> baseline,
                                          std::span<const std::uint8_t> current,
                                          std::uint64_t width, std::uint64_t height,
                                          const DiffOptions& options);

// The difference image: faded grey baseline where similar, aa_color where
// anti-aliased, diff_color (diff_color_alt where darker) where differing.
// Always classifies with classify_pixel, also at threshold 0.0.
//
// `known`, when given, is build_mask's mask of the same pair and options
// (its differing pixels nonzero): away from the exact rule of threshold
// 0.0, a pixel it marks differs and an unmarked one beyond the threshold
// is anti-aliased, so no pixel is tested for anti-aliasing again. The
// image is the same either way.
[[nodiscard]] Result<RenderedDiff> render_diff(std::span<const std::uint8_t> baseline,
                                               std::span<const std::uint8_t> current,
                                               std::uint64_t width, std::uint64_t height,
                                               const DiffOptions& options,
                                               std::span<const std::uint8_t> known = {});

// render_diff a band of rows at a time, for a consumer that never holds the
// whole image (the PNG encoder). create() makes render_diff's checks and
// borrows the two buffers; render_rows may run on many threads at once.
class DiffRenderer {
 public:
  [[nodiscard]] static Result<DiffRenderer> create(std::span<const std::uint8_t> baseline,
                                                   std::span<const std::uint8_t> current,
                                                   std::uint64_t width, std::uint64_t height,
                                                   const DiffOptions& options,
                                                   std::span<const std::uint8_t> known = {});
  // Rows [begin, end) of the difference image into `out`, 4 x width bytes
  // a row; returns their number of differing pixels.
  std::uint64_t render_rows(std::uint64_t begin, std::uint64_t end, std::uint8_t* out) const;
  std::uint64_t width() const noexcept { return width_; }
  std::uint64_t height() const noexcept { return height_; }

 private:
  DiffRenderer() = default;
  std::span<const std::uint8_t> baseline_, current_;
  std::span<const std::uint8_t> known_;  // see render_diff; empty when not used
  std::uint64_t width_ = 0, height_ = 0;
  bool identical_ = false;
  double limit_ = 0.0;
  DiffOptions options_;
};

}  // namespace vexmire
