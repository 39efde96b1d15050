#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/parallel.hpp"
#include "pixel_diff/detail.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

using namespace pixel_diff_detail;

namespace {

// Rows per work item; each output byte belongs to exactly one chunk.
constexpr std::uint64_t RENDER_CHUNK_ROWS = 64;

std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::uint8_t bytes[4] = {r, g, b, 255};
  std::uint32_t w;
  std::memcpy(&w, bytes, 4);
  return w;
}

// Grey pixels of N baseline pixels. On little-endian machines the channels
// are taken from whole words, which the compiler vectorises.
template <std::uint64_t N>
inline void grey_pixels(const std::uint8_t* src, std::uint8_t* dst, double alpha) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t in[N], out[N];
    std::memcpy(in, src, 4 * N);
    // Flat areas are common in screenshots: one grey serves a uniform block.
    std::uint32_t spread = 0;
    for (std::uint64_t j = 0; j < N; ++j) spread |= in[j] ^ in[0];
    if (spread == 0) {
      const std::uint32_t w = in[0];
      const std::uint32_t v = faded_grey(w & 255, (w >> 8) & 255, (w >> 16) & 255, w >> 24, alpha);
      for (std::uint64_t j = 0; j < N; ++j) out[j] = v * 0x010101u | 0xFF000000u;
      std::memcpy(dst, out, 4 * N);
      return;
    }
    for (std::uint64_t j = 0; j < N; ++j) {
      const std::uint32_t w = in[j];
      const std::uint32_t v = faded_grey(
          static_cast<std::int32_t>(w & 255), static_cast<std::int32_t>((w >> 8) & 255),
          static_cast<std::int32_t>((w >> 16) & 255), static_cast<std::int32_t>(w >> 24), alpha);
      out[j] = v * 0x010101u | 0xFF000000u;
    }
    std::memcpy(dst, out, 4 * N);
  } else {
    for (std::uint64_t j = 0; j < N; ++j) {
      const std::uint8_t* p = src + 4 * j;
      const std::uint8_t v = faded_grey(p[0], p[1], p[2], p[3], alpha);
      const std::uint8_t px[4] = {v, v, v, 255};
      std::memcpy(dst + 4 * j, px, 4);
    }
  }
}

struct Palette {
  std::uint32_t diff, diff_darker, aa;
};

// The class of an unequal pixel from a mask of the same pair and options:
// marked, it differs; unmarked, it is similar within the limit and
// anti-aliased beyond it (anything else beyond it would be marked). A
// marked pixel's delta is computed only when its sign picks the colour.
PixelVerdict classify_known(const Pair& pair, std::uint64_t x, std::uint64_t y, bool marked,
                            bool signed_colours) noexcept {
  if (marked && !signed_colours) return {PixelClass::differing, 0.0};
  const std::uint64_t pos = 4 * (y * pair.width + x);
  const double delta =
      delta_unequal(pair.baseline.data() + pos, pair.current.data() + pos, pos, false);
  if (marked) return {PixelClass::differing, delta};
  return {std::fabs(delta) <= pair.limit ? PixelClass::similar : PixelClass::antialiased, delta};
}

// Renders row y into out (the row's first byte) and returns its count;
// `known` is the row of a mask of the pair, or null.
std::uint64_t render_row(const Pair& pair, const Palette& palette, std::uint64_t y,
                         const std::uint8_t* known, std::uint8_t* out) {
  const std::uint64_t w = pair.width;
  const std::uint8_t* a = pair.baseline.data() + 4 * y * w;
  const std::uint8_t* b = pair.current.data() + 4 * y * w;
  const double alpha = pair.options->alpha;
  std::uint64_t count = 0;
  const bool signed_colours = palette.diff_darker != palette.diff;
  const auto paint = [&](std::uint64_t x) {
    const PixelVerdict v =
        known != nullptr ? classify_known(pair, x, y, known[x] != 0, signed_colours)
                         : classify_unequal(pair, x, y);
    if (v.pixel_class == PixelClass::similar) return;
    std::uint32_t word = palette.aa;
    if (v.pixel_class == PixelClass::differing) {
      word = v.delta < 0 ? palette.diff_darker : palette.diff;
      ++count;
    }
    std::memcpy(out + 4 * x, &word, 4);
  };
  std::uint64_t x = 0;
  for (; x + BLOCK <= w; x += BLOCK) {
    grey_pixels<BLOCK>(a + 4 * x, out + 4 * x, alpha);
    if (pair.identical || !block_differs(a + 4 * x, b + 4 * x)) continue;
    for (std::uint64_t j = x; j < x + BLOCK; ++j)
      if (load32(a + 4 * j) != load32(b + 4 * j)) paint(j);
  }
  for (; x < w; ++x) {
    grey_pixels<1>(a + 4 * x, out + 4 * x, alpha);
    if (!pair.identical && load32(a + 4 * x) != load32(b + 4 * x)) paint(x);
  }
  return count;
}

}  // namespace

void faded_grey_pixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n,
                       double alpha) noexcept {
  std::uint64_t x = 0;
  for (; x + BLOCK <= n; x += BLOCK) grey_pixels<BLOCK>(src + 4 * x, dst + 4 * x, alpha);
  for (; x < n; ++x) grey_pixels<1>(src + 4 * x, dst + 4 * x, alpha);
}

Result<DiffRenderer> DiffRenderer::create(std::span<const std::uint8_t> baseline,
                                          std::span<const std::uint8_t> current,
                                          std::uint64_t width, std::uint64_t height,
                                          const DiffOptions& options,
                                          std::span<const std::uint8_t> known) {
  VX_ASSIGN(const Pair pair, prepare_pair(baseline, current, width, height, options));
  DiffRenderer renderer;
  renderer.baseline_ = baseline;
  renderer.current_ = current;
  renderer.width_ = width;
  renderer.height_ = height;
  renderer.identical_ = pair.identical;
  renderer.limit_ = pair.limit;
  renderer.options_ = options;
  // Under the exact rule the mask marks every unequal pixel, which the
  // image still tells apart.
  const bool exact = options.threshold == 0.0 && !options.include_aa;
  if (!exact && known.size() == width * height) renderer.known_ = known;
  return renderer;
}

std::uint64_t DiffRenderer::render_rows(std::uint64_t begin, std::uint64_t end,
                                        std::uint8_t* out) const {
  Pair pair;
  pair.baseline = baseline_;
  pair.current = current_;
  pair.width = width_;
  pair.height = height_;
  pair.pixels = width_ * height_;
  pair.identical = identical_;
  pair.options = &options_;
  pair.limit = limit_;
  const DiffOptions& o = options_;
  const Palette palette{
      rgba_word(o.diff_color.r, o.diff_color.g, o.diff_color.b),
      o.diff_color_alt ? rgba_word(o.diff_color_alt->r, o.diff_color_alt->g, o.diff_color_alt->b)
                       : rgba_word(o.diff_color.r, o.diff_color.g, o.diff_color.b),
      rgba_word(o.aa_color.r, o.aa_color.g, o.aa_color.b)};
  std::uint64_t count = 0;
  for (std::uint64_t y = begin; y < end; ++y) {
    const std::uint8_t* known = known_.empty() ? nullptr : known_.data() + y * width_;
    count += render_row(pair, palette, y, known, out + 4 * (y - begin) * width_);
  }
  return count;
}

Result<RenderedDiff> render_diff(std::span<const std::uint8_t> baseline,
                                 std::span<const std::uint8_t> current, std::uint64_t width,
                                 std::uint64_t height, const DiffOptions& options,
                                 std::span<const std::uint8_t> known) {
  VX_ASSIGN(const DiffRenderer renderer,
            DiffRenderer::create(baseline, current, width, height, options, known));
  const std::uint64_t pixels = width * height;
  RenderedDiff result{Bytes::uninitialized(pixels * 4), 0, width, height};
  // An empty image may declare 2^61 rows; none of them has a pixel.
  if (pixels == 0) return result;
  std::uint8_t* out = result.pixels.data();
  const auto rows = [&](std::uint64_t b, std::uint64_t e) {
    return renderer.render_rows(b, e, out + 4 * b * width);
  };
  result.count = par::pixel_sum(pixels, height, RENDER_CHUNK_ROWS, rows);
  return result;
}

}  // namespace vexmire
