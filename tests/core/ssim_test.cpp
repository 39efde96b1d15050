#include "ssim/ssim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vexmire {
namespace {

using test::make_image;
using test::Rgba;
using test::solid_image;

RgbaBuffer noise_image(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  return make_image(width, height, [&](std::uint64_t, std::uint64_t) {
    const auto v = static_cast<std::uint8_t>(rng());
    return Rgba{v, static_cast<std::uint8_t>(v / 2 + 40), static_cast<std::uint8_t>(rng()), 255};
  });
}

// Mirror about the edge pixel, as a fold of the period 2n - 2.
std::int64_t reflect(std::int64_t c, std::int64_t n) {
  if (n == 1) return 0;
  const std::int64_t period = 2 * n - 2;
  c %= period;
  if (c < 0) c += period;
  return c < n ? c : period - c;
}

// Direct window sums, no summed-area table.
std::vector<double> naive_box_mean(const std::vector<double>& plane, std::int64_t width,
                                   std::int64_t height, std::int64_t window) {
  const std::int64_t p = window / 2;
  std::vector<double> out(plane.size());
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      double sum = 0.0;
      for (std::int64_t dy = -p; dy < window - p; ++dy) {
        for (std::int64_t dx = -p; dx < window - p; ++dx) {
          sum += plane[reflect(y + dy, height) * width + reflect(x + dx, width)];
        }
      }
      out[y * width + x] = sum / static_cast<double>(window * window);
    }
  }
  return out;
}

// Unclamped windowed score from direct window sums.
double naive_windowed_raw(const std::vector<double>& x, const std::vector<double>& y,
                          std::int64_t width, std::int64_t height) {
  std::vector<double> xx(x.size()), yy(x.size()), xy(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    xx[i] = x[i] * x[i];
    yy[i] = y[i] * y[i];
    xy[i] = x[i] * y[i];
  }
  const auto mx = naive_box_mean(x, width, height, 11), my = naive_box_mean(y, width, height, 11);
  const auto exx = naive_box_mean(xx, width, height, 11);
  const auto eyy = naive_box_mean(yy, width, height, 11);
  const auto exy = naive_box_mean(xy, width, height, 11);
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double vx = exx[i] - mx[i] * mx[i], vy = eyy[i] - my[i] * my[i];
    const double cxy = exy[i] - mx[i] * my[i];
    sum += (2 * mx[i] * my[i] + SSIM_C1) * (2 * cxy + SSIM_C2) /
           ((mx[i] * mx[i] + my[i] * my[i] + SSIM_C1) * (vx + vy + SSIM_C2));
  }
  return sum / static_cast<double>(x.size());
}

// Unclamped single-window score.
double naive_global_raw(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= n;
  my /= n;
  double vx = 0, vy = 0, cxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    vx += (x[i] - mx) * (x[i] - mx);
    vy += (y[i] - my) * (y[i] - my);
    cxy += (x[i] - mx) * (y[i] - my);
  }
  vx /= n;
  vy /= n;
  cxy /= n;
  return (2 * mx * my + SSIM_C1) * (2 * cxy + SSIM_C2) /
         ((mx * mx + my * my + SSIM_C1) * (vx + vy + SSIM_C2));
}

TEST(LumaPlaneTest, WeightsRgbAndIgnoresAlpha) {
  const std::uint8_t rgba[] = {255, 0, 0, 0, 0, 255, 0, 17, 0, 0, 255, 255, 10, 20, 30, 99};
  const std::vector<double> luma = luma_plane(rgba);
  ASSERT_EQ(luma.size(), 4u);
  EXPECT_EQ(luma[0], 255.0 * 0.299);
  EXPECT_EQ(luma[1], 255.0 * 0.587);
  EXPECT_EQ(luma[2], 255.0 * 0.114);
  EXPECT_EQ(luma[3], (10.0 * 0.299 + 20.0 * 0.587) + 30.0 * 0.114);
}

struct BoxCase {
  std::int64_t width, height, window;
};

class BoxMeanTest : public ::testing::TestWithParam<BoxCase> {};

// Windows wider than the plane mirror more than once; a side of 1 maps
// every index to 0.
TEST_P(BoxMeanTest, MatchesDirectWindowSumsWithMirroredBorders) {
  const BoxCase c = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(c.width * 1000 + c.height));
  std::uniform_real_distribution<double> value(0.0, 255.0);
  std::vector<double> plane(c.width * c.height);
  for (double& v : plane) v = value(rng);
  const auto got = box_mean(plane, c.width, c.height, c.window);
  const auto want = naive_box_mean(plane, c.width, c.height, c.window);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * 255) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoxMeanTest,
                         ::testing::Values(BoxCase{40, 30, 11}, BoxCase{11, 11, 11},
                                           BoxCase{17, 23, 3}, BoxCase{9, 7, 1}, BoxCase{3, 4, 11},
                                           BoxCase{2, 13, 11}, BoxCase{1, 12, 11},
                                           BoxCase{1, 1, 11}));

struct PairCase {
  std::uint64_t width, height;
};

class SsimShapeTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(SsimShapeTest, IdenticalImagesAndAlphaOnlyDifferencesScoreOne) {
  const PairCase c = GetParam();
  const RgbaBuffer a = noise_image(c.width, c.height, 7);
  RgbaBuffer b{c.width, c.height, a.pixels.clone()};
  EXPECT_EQ(ssim_score(a.pixels, b.pixels, c.width, c.height), 1.0);
  for (std::size_t i = 3; i < b.pixels.size(); i += 4) b.pixels[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(ssim_score(a.pixels, b.pixels, c.width, c.height), 1.0);
}

// 11 x 11 is the smallest windowed shape; anything narrower or shorter is one
// global window.
TEST_P(SsimShapeTest, ChoosesThePathByShapeAndAgreesWithDirectComputation) {
  const PairCase c = GetParam();
  const auto x = luma_plane(noise_image(c.width, c.height, 1).pixels);
  auto y = x;
  std::mt19937 rng(5);
  for (double& v : y) v = std::fmod(v + static_cast<double>(rng() % 60), 255.0);
  const double score = luma_ssim(x, y, c.width, c.height);
  const double windowed = naive_windowed_raw(x, y, c.width, c.height);
  const double global = naive_global_raw(x, y);
  ASSERT_GT(windowed, 0.0);
  ASSERT_GT(global, 0.0);
  ASSERT_GT(std::fabs(windowed - global), 1e-6);
  if (c.width >= 11 && c.height >= 11) {
    EXPECT_NEAR(score, windowed, 1e-12);
  } else {
    EXPECT_NEAR(score, global, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SsimShapeTest,
                         ::testing::Values(PairCase{11, 11}, PairCase{10, 500}, PairCase{500, 10},
                                           PairCase{11, 10}, PairCase{37, 64}, PairCase{3, 3}));

TEST(SsimTest, BlackAgainstWhiteScoresC1OverWhiteSquaredPlusC1) {
  const double expected = SSIM_C1 / (255.0 * 255.0 + SSIM_C1);
  EXPECT_LT(expected, 0.0001);
  for (const PairCase c : {PairCase{11, 11}, PairCase{64, 48}, PairCase{10, 500}}) {
    const RgbaBuffer black = solid_image(c.width, c.height, {0, 0, 0, 255});
    const RgbaBuffer white = solid_image(c.width, c.height, {255, 255, 255, 255});
    const auto score = ssim_score(black.pixels, white.pixels, c.width, c.height);
    ASSERT_TRUE(score.has_value());
    EXPECT_NEAR(*score, expected, 1e-15) << c.width << "x" << c.height;
  }
}

TEST(SsimTest, AntiCorrelatedContentIsReportedAsZero) {
  for (const PairCase c : {PairCase{32, 32}, PairCase{10, 40}}) {
    auto checker = [](bool invert) {
      return [invert](std::uint64_t x, std::uint64_t y) {
        const std::uint8_t v = ((x + y) % 2 == 0) != invert ? 255 : 0;
        return Rgba{v, v, v, 255};
      };
    };
    const RgbaBuffer a = make_image(c.width, c.height, checker(false));
    const RgbaBuffer b = make_image(c.width, c.height, checker(true));
    const auto x = luma_plane(a.pixels), y = luma_plane(b.pixels);
    const double raw =
        c.width >= 11 ? naive_windowed_raw(x, y, c.width, c.height) : naive_global_raw(x, y);
    ASSERT_LT(raw, 0.0);
    EXPECT_EQ(ssim_score(a.pixels, b.pixels, c.width, c.height), 0.0);
  }
}

TEST(SsimTest, NonFiniteScoresAreZeroAndEmptyImagesScoreOne) {
  for (const double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    for (const PairCase c : {PairCase{12, 12}, PairCase{4, 4}}) {
      std::vector<double> x(c.width * c.height, 100.0), y = x;
      y[5] = bad;
      EXPECT_EQ(luma_ssim(x, y, c.width, c.height), 0.0);
    }
  }
  EXPECT_EQ(ssim_score({}, {}, 0, 0), 1.0);
  EXPECT_EQ(ssim_score({}, {}, 0, 7), 1.0);
  EXPECT_EQ(ssim_score({}, {}, 7, 0), 1.0);
}

TEST(SsimTest, PoolAndCallingThreadGiveTheSameBits) {
  const auto x = luma_plane(noise_image(301, 203, 11).pixels);
  const auto y = luma_plane(noise_image(301, 203, 12).pixels);
  const double serial = luma_ssim(x, y, 301, 203, MomentMaps::calling_thread);
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(luma_ssim(x, y, 301, 203, MomentMaps::on_pool), serial);
  }
  EXPECT_NEAR(serial, naive_windowed_raw(x, y, 301, 203), 1e-12);
}

TEST(SsimTest, RejectsOverflowAndInconsistentBuffersBaselineFirst) {
  const std::vector<std::uint8_t> good(24), short_buffer(20);
  auto message = [](const Result<double>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(ssim_score(good, good, std::uint64_t{1} << 31, std::uint64_t{1} << 31)),
            "image dimensions overflowed");
  EXPECT_EQ(message(ssim_score(short_buffer, std::vector<std::uint8_t>(4), 3, 2)),
            "invalid RGBA buffer length: expected 24 bytes for 3x2, got 20");
  EXPECT_EQ(message(ssim_score(good, short_buffer, 3, 2)),
            "invalid RGBA buffer length: expected 24 bytes for 3x2, got 20");
  EXPECT_EQ(message(ssim_score(good, good, 3, 2)), "ok");
}

}  // namespace
}  // namespace vexmire
