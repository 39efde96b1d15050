#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compare/canvas.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::pixels_of;
using test::Rgba;
using test::to_vector;

constexpr std::uint64_t P31 = std::uint64_t{1} << 31;

// ---- canvas -------------------------------------------------------------------

RgbaBuffer numbered(std::uint64_t width, std::uint64_t height, std::uint8_t tag) {
  return test::make_image(width, height, [tag](std::uint64_t x, std::uint64_t y) {
    return Rgba{tag, static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 1), 255};
  });
}

// The canvas image expected for `image` placed top-left on width x height.
std::vector<Rgba> padded(const RgbaBuffer& image, std::uint64_t width, std::uint64_t height) {
  std::vector<Rgba> out;
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      out.push_back(x < image.width && y < image.height
                        ? test::pixel_at(image.pixels, image.width, x, y)
                        : Rgba{0, 0, 0, 0});
    }
  }
  return out;
}

std::vector<Rgba> as_pixels(std::span<const std::uint8_t> bytes, std::uint64_t width,
                            std::uint64_t height) {
  return pixels_of(RgbaBuffer{width, height, Bytes::copy_of(bytes)});
}

struct SizeCase {
  std::uint64_t bw, bh, cw, ch;
};

class PairSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(PairSizes, BuildPairImagesPadsWithTransparentBlack) {
  const SizeCase& c = GetParam();
  const RgbaBuffer b = numbered(c.bw, c.bh, 1), cur = numbered(c.cw, c.ch, 2);
  const std::uint64_t w = std::max(c.bw, c.cw), h = std::max(c.bh, c.ch);
  const std::uint8_t* current_data = nullptr;
  RgbaBuffer b_in{b.width, b.height, b.pixels.clone()};
  RgbaBuffer c_in{cur.width, cur.height, cur.pixels.clone()};
  current_data = c_in.pixels.data();

  const auto images = build_pair_images(std::move(b_in), std::move(c_in));
  ASSERT_TRUE(images.has_value()) << images.error().message();
  EXPECT_EQ(images->canvas_width, w);
  EXPECT_EQ(images->canvas_height, h);
  EXPECT_EQ(images->baseline_width, c.bw);
  EXPECT_EQ(images->baseline_height, c.bh);
  EXPECT_EQ(images->current_width, c.cw);
  EXPECT_EQ(images->current_height, c.ch);
  EXPECT_EQ(as_pixels(images->baseline, w, h), padded(b, w, h));
  EXPECT_EQ(as_pixels(images->current, w, h), padded(cur, w, h));
  const bool mismatch = c.bw != c.cw || c.bh != c.ch;
  EXPECT_EQ(images->size_mismatch(), mismatch);
  ASSERT_EQ(images->current_own.has_value(), mismatch);
  if (mismatch && !cur.pixels.empty()) {
    EXPECT_EQ(images->current_own->data(), current_data) << "moved, not copied";
    EXPECT_EQ(to_vector(*images->current_own), to_vector(cur.pixels));
  }
}

INSTANTIATE_TEST_SUITE_P(Canvas, PairSizes,
                         testing::Values(SizeCase{3, 2, 2, 3}, SizeCase{4, 4, 2, 2},
                                         SizeCase{2, 2, 4, 4}, SizeCase{5, 3, 5, 3},
                                         SizeCase{0, 0, 5, 5}, SizeCase{5, 5, 0, 0},
                                         SizeCase{0, 0, 0, 0}, SizeCase{0, 4, 3, 0},
                                         SizeCase{1, 7, 1, 2}));

TEST(NormalisePair, BorrowsAnImageAlreadyAtCanvasSize) {
  const RgbaBuffer big = numbered(4, 4, 1), small = numbered(2, 2, 2);
  auto pair = normalise_pair(big.pixels, 4, 4, small.pixels, 2, 2);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->baseline.data(), big.pixels.data());
  EXPECT_TRUE(pair->baseline_padded.empty());
  EXPECT_EQ(pair->current.data(), pair->current_padded.data());
  EXPECT_EQ(as_pixels(pair->current, 4, 4), padded(small, 4, 4));

  const auto same = normalise_pair(small.pixels, 2, 2, small.pixels, 2, 2);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->baseline.data(), small.pixels.data());
  EXPECT_EQ(same->current.data(), small.pixels.data());

  // Moving the pair keeps the padded view valid.
  CanvasPair moved = std::move(*pair);
  EXPECT_EQ(as_pixels(moved.current, 4, 4), padded(small, 4, 4));
}

TEST(NormalisePair, ReportsTheBaselineFirst) {
  const std::vector<std::uint8_t> short_b(3 * 2 * 4 - 1), short_c(2 * 5 * 4 - 1);
  const auto pair = normalise_pair(short_b, 3, 2, short_c, 2, 5);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(),
            "invalid RGBA buffer length: expected 24 bytes for 3x2, got 23");
  const std::vector<std::uint8_t> good(24);
  EXPECT_EQ(normalise_pair(good, 3, 2, short_c, 2, 5).error().message(),
            "invalid RGBA buffer length: expected 40 bytes for 2x5, got 39");
}

TEST(NormalisePair, CanvasAreaOverflowIsRefused) {
  // Each image alone is valid; the 2^31 x 2^31 canvas is not. The buffers
  // are never read, so one small block stands in for both.
  static const std::uint8_t block[1] = {};
  const std::span<const std::uint8_t> huge(block, P31 * 4);
  const auto pair = normalise_pair(huge, P31, 1, huge, 1, P31);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), "image dimensions overflowed");
}

TEST(PadToCanvas, RefusesASmallerCanvas) {
  const RgbaBuffer image = numbered(3, 2, 1);
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, 2, 5).error().message(),
            "source image is larger than target size");
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, 5, 1).error().message(),
            "source image is larger than target size");
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, P31, P31).error().message(),
            "image dimensions overflowed");
  const auto same = pad_to_canvas(image.pixels, 3, 2, 3, 2);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(to_vector(*same), to_vector(image.pixels));
}

}  // namespace
}  // namespace vexmire
