/*
 * Tests rectangle painting, masked pair decoding, PNG header sizes and the pool limit. Painting is
 * checked pixel by pixel against a plain containment rule in `inside`, over rectangles that clip,
 * lie outside, have empty or negative sizes, or use int64 extremes. `decode_masked_pair_into` must
 * give the same bytes as `decode_png` followed by `paint_rects` on each side, and must report the
 * baseline's error when both sides fail.
 */
#include "regions/regions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/parallel.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::Rgba;

// The colour a painted pixel must have; an unpainted pixel must keep its `original` colour
// instead.
constexpr Rgba IGNORED{255, 0, 255, 255};
// MIN and MAX are used as starts and sizes, so start plus size would overflow if added in int64.
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// The plain rule: a pixel is painted when some rectangle with positive sizes
// contains it; wide arithmetic so that no edge case can overflow.
bool inside(const IgnoreRect& r, std::uint64_t x, std::uint64_t y) {
  // A zero or negative width or height paints nothing, which is what the
  // "empty_and_negative_sizes" case expects.
  if (r.width <= 0 || r.height <= 0) return false;
  const auto within = [](std::int64_t start, std::int64_t size, std::uint64_t v) {
    // Bounds are added in long double, so {MIN, 0, MAX, 6} ends at MIN + MAX = -1 instead of
    // wrapping; no x >= 0 falls inside it.
    const long double lo = static_cast<long double>(start);
    const long double hi = lo + static_cast<long double>(size);
    return static_cast<long double>(v) >= lo && static_cast<long double>(v) < hi;
  };
  return within(r.x, r.width, x) && within(r.y, r.height, y);
}

// Red and green vary with x and y, so a misplaced write shows. Blue is 40, so an unpainted pixel
// never equals IGNORED.
Rgba original(std::uint64_t x, std::uint64_t y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13), 40, 255};
}

struct PaintCase {
  const char* name;
  std::vector<IgnoreRect> rects;
};

class PaintRects : public testing::TestWithParam<PaintCase> {};

// The 9x6 image is small enough that every pixel is checked against every rectangle.
TEST_P(PaintRects, PaintsExactlyTheClippedRectangles) {
  constexpr std::uint64_t W = 9, H = 6;
  RgbaBuffer image = test::make_image(W, H, original);
  ASSERT_TRUE(paint_rects(image.pixels.span(), W, H, GetParam().rects));
  for (std::uint64_t y = 0; y < H; ++y) {
    for (std::uint64_t x = 0; x < W; ++x) {
      bool painted = false;
      // The rectangles combine as a union, so overlapping ones paint their shared pixels once and
      // with the same colour.
      for (const IgnoreRect& r : GetParam().rects) painted = painted || inside(r, x, y);
      EXPECT_EQ(test::pixel_at(image.pixels, W, x, y), painted ? IGNORED : original(x, y))
          << "at " << x << "," << y;
    }
  }
}

// Each case's name becomes the test name through the last lambda. "min_start_reaching_in" paints x
// 0..1 on row 2 from {-4, 2, 6, 1}, while {MIN, 0, MAX, 6} stays left of the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaintRects,
    testing::Values(PaintCase{"none", {}}, PaintCase{"inside", {{2, 1, 3, 2}}},
                    PaintCase{"whole", {{0, 0, 9, 6}}},
                    PaintCase{"past_right_and_bottom", {{7, 4, 100, 100}}},
                    PaintCase{"before_origin", {{-3, -2, 5, 4}}},
                    PaintCase{"entirely_outside", {{9, 0, 5, 5}, {0, 6, 5, 5}, {-5, 0, 5, 5}}},
                    PaintCase{"empty_and_negative_sizes", {{1, 1, 0, 3}, {1, 1, 3, -1}}},
                    PaintCase{"extreme_values", {{MIN, MIN, MAX, MAX}, {MAX, 0, MAX, 1}}},
                    PaintCase{"min_start_reaching_in", {{-4, 2, 6, 1}, {MIN, 0, MAX, 6}}},
                    PaintCase{"overlapping", {{1, 1, 4, 4}, {3, 3, 4, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaintRectsErrors, RejectsAWrongBufferLength) {
  // A 4x4 image needs 4 * 4 * 4 = 64 bytes; one byte short must be rejected with the message
  // below.
  std::vector<std::uint8_t> pixels(4 * 4 * 4 - 1);
  const auto result = paint_rects(pixels, 4, 4, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "invalid RGBA buffer length: expected 64 bytes for 4x4, got 63");
}

// On an encode failure this records a non-fatal failure and returns an empty vector, so the
// calling test still runs to its own checks.
std::vector<std::uint8_t> png_of(const RgbaBuffer& image) {
  auto png = encode_png(image.pixels, image.width, image.height);
  EXPECT_TRUE(png);
  return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

TEST(DecodeMaskedPair, EqualsDecodeThenPaint) {
  const RgbaBuffer a = test::make_image(40, 30, original);
  const RgbaBuffer b = test::make_image(25, 50, [](auto x, auto y) {
    return Rgba{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x), 9, 255};
  });
  const auto png_a = png_of(a), png_b = png_of(b);
  // The second rectangle runs past both images: in the 40x30 image it covers x 20..39 on rows
  // 25..27, and in the 25x50 image x 20..24.
  const std::vector<IgnoreRect> rects = {{5, 5, 10, 10}, {20, 25, 100, 3}};
  std::vector<std::uint8_t> out_a(40 * 30 * 4), out_b(25 * 50 * 4);
  ASSERT_TRUE(decode_masked_pair_into(png_a, out_a, png_b, out_b, rects));

  // Each side is decoded again and painted with the same rectangles; the masked output must match
  // it byte for byte.
  for (auto [png, out] : {std::pair{&png_a, &out_a}, std::pair{&png_b, &out_b}}) {
    auto expected = decode_png(*png);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(paint_rects(expected->pixels.span(), expected->width, expected->height, rects));
    EXPECT_EQ(std::vector<std::uint8_t>(expected->pixels.begin(), expected->pixels.end()), *out);
  }
}

TEST(DecodeMaskedPair, TheBaselinesErrorWins) {
  const auto png = png_of(test::make_image(4, 4, original));
  std::vector<std::uint8_t> out(4 * 4 * 4), too_small(10);
  const std::vector<std::uint8_t> broken = {1, 2, 3};
  // The baseline PNG is valid but its 10-byte output is too small, and the current bytes are not a
  // PNG; the baseline's length error must be the one returned.
  auto both = decode_masked_pair_into(png, too_small, broken, out, {});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "invalid RGBA buffer length: expected 64 bytes for 4x4, got 10");
  std::vector<std::uint8_t> other(4 * 4 * 4);
  // With a good baseline, the current side's decode error comes back unchanged.
  auto current = decode_masked_pair_into(png, out, broken, other, {});
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(), decode_png(broken).error().message());
}

TEST(PngSize, ReportsTheHeaderSize) {
  const auto png = png_of(test::make_image(7, 3, original));
  const auto size = png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 7u);
  EXPECT_EQ(size->height, 3u);
  // An empty byte vector has no header to read, so no size is returned.
  EXPECT_FALSE(png_size(std::vector<std::uint8_t>{}));
}

// The pool size is process-wide state; the test lifts the cap with 0 at the end so later tests see
// the full pool again.
TEST(LimitPool, CapsAndLiftsThePool) {
  const std::size_t full = par::pool_size();
  par::limit_pool(1);
  EXPECT_EQ(par::pool_size(), 1u);
  par::limit_pool(0);
  EXPECT_EQ(par::pool_size(), full);
}

}  // namespace
}  // namespace vexmire
