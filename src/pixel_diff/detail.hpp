// Internals shared by the pixel_diff sources: the inlined metric, the
// equal-word scan, the common preamble of the whole-image operations and
// the per-pixel classification.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/expected.hpp"
#include "common/image.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire::pixel_diff_detail {

// Pixels per block of the equal-word scan: 64 bytes, one cache line.
inline constexpr std::uint64_t BLOCK = 16;
static_assert(BLOCK * 4 == 64);

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether the BLOCK pixels at a and b differ anywhere. Written with generic
// 16-byte vectors: left to itself the compiler unrolls a word loop in the
// row walkers into scalar code, which runs at half the speed.
typedef std::uint64_t Vec2x64 __attribute__((vector_size(16)));
inline bool block_differs(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  Vec2x64 va[4], vb[4];
  std::memcpy(va, a, sizeof va);
  std::memcpy(vb, b, sizeof vb);
  const Vec2x64 acc = ((va[0] ^ vb[0]) | (va[1] ^ vb[1])) | ((va[2] ^ vb[2]) | (va[3] ^ vb[3]));
  return (acc[0] | acc[1]) != 0;
}

// Calls f(i) for every pixel index i in [begin, end) whose words differ, in
// increasing order. Equal blocks cost one vector comparison per 16 pixels.
template <class F>
inline void for_each_unequal(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t begin,
                             std::uint64_t end, F&& f) {
  std::uint64_t i = begin;
  for (; i + BLOCK <= end; i += BLOCK) {
    if (!block_differs(a + 4 * i, b + 4 * i)) continue;
    for (std::uint64_t j = i; j < i + BLOCK; ++j)
      if (load32(a + 4 * j) != load32(b + 4 * j)) f(j);
  }
  for (; i < end; ++i)
    if (load32(a + 4 * i) != load32(b + 4 * i)) f(i);
}

// The metric on raw pointers to two pixels whose words differ; k (the first
// pixel's byte offset) picks the blending background. The order of every
// operation is fixed: it decides the last bits, and results must not depend
// on the compiler or on which caller asked. Channel differences are taken in
// integers, which is exact, and converted once.
inline double delta_unequal(const std::uint8_t* p, const std::uint8_t* q, std::uint64_t k,
                            bool brightness_only) noexcept {
  double dr, dg, db;
  if (p[3] == 255 && q[3] == 255) {
    dr = p[0] - q[0];
    dg = p[1] - q[1];
    db = p[2] - q[2];
  } else {
    const double r1 = p[0], g1 = p[1], b1 = p[2], a1 = p[3];
    const double r2 = q[0], g2 = q[1], b2 = q[2], a2 = q[3];
    const double da = a1 - a2;
    const double kd = static_cast<double>(k);
    const double rb = (k & 1) != 0 ? 207.0 : 48.0;
    const double gb =
        (static_cast<std::uint64_t>(std::floor(kd / 1.618033988749895)) & 1) != 0 ? 207.0 : 48.0;
    const double bb =
        (static_cast<std::uint64_t>(std::floor(kd / 2.618033988749895)) & 1) != 0 ? 207.0 : 48.0;
    dr = (r1 * a1 - r2 * a2 - rb * da) / 255.0;
    dg = (g1 * a1 - g2 * a2 - gb * da) / 255.0;
    db = (b1 * a1 - b2 * a2 - bb * da) / 255.0;
  }
  // Y, I and Q are the NTSC YIQ transform of the channel differences;
  // brightness weighs most in the squared sum, the two chroma axes less.
  const double y = yiq_brightness(dr, dg, db);
  if (brightness_only) return y;
  const double i = (dr * 0.59597799 - dg * 0.2741761) - db * 0.32180189;
  const double q_ = (dr * 0.21147017 - dg * 0.52261711) + db * 0.31114694;
  const double d = ((0.5053 * y) * y + (0.299 * i) * i) + (0.1957 * q_) * q_;
  return y > 0 ? -d : d;
}

// The metric for any two pixels: equal words (all four differences zero)
// give 0 at once.
inline double delta_at(const std::uint8_t* p, const std::uint8_t* q, std::uint64_t k,
                       bool brightness_only) noexcept {
  if (load32(p) == load32(q)) return 0.0;
  return delta_unequal(p, q, k, brightness_only);
}

// A validated pair and everything the per-pixel work reads.
struct Pair {
  std::span<const std::uint8_t> baseline;
  std::span<const std::uint8_t> current;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t pixels = 0;
  bool identical = false;
  const DiffOptions* options = nullptr;
  double limit = 0.0;
};

// Options, size overflow, lengths, then the whole-buffer identity test.
[[nodiscard]] Result<Pair> prepare_pair(std::span<const std::uint8_t> baseline,
                                        std::span<const std::uint8_t> current, std::uint64_t width,
                                        std::uint64_t height, const DiffOptions& options);

// classify_pixel for a pixel whose words are known to differ.
PixelVerdict classify_unequal(const Pair& pair, std::uint64_t x, std::uint64_t y) noexcept;

}  // namespace vexmire::pixel_diff_detail
