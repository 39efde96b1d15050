/*
 * Tests SSIM scoring. Covered are luma conversion, box means with mirrored borders, and the choice
 * between 11x11 windows and one global window by image shape. Negative and non-finite scores must
 * come out as 0 and empty images as 1. Results are checked bit for bit against a plain serial
 * reference on the pool, on one thread, under every tiling and for rows or blocks given by
 * pointer. Images come from seeded mt19937 generators, so each case can be reproduced and frozen
 * hexadecimal scores stay stable. The naive_* helpers use direct window sums and are compared
 * within 1e-12. `oracle_ssim` keeps the same order of operations as the optimised code, so its
 * result is compared through `hex`.
 */
#include "ssim/ssim.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "compare/canvas.hpp"
#include "ssim/detail.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::make_image;
using test::Rgba;
using test::solid_image;

RgbaBuffer noise_image(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  // Seeding makes each image a fixed function of its size and seed. Alpha is always 255 here.
  std::mt19937 rng(seed);
  return make_image(width, height, [&](std::uint64_t, std::uint64_t) {
    const auto v = static_cast<std::uint8_t>(rng());
    return Rgba{v, static_cast<std::uint8_t>(v / 2 + 40), static_cast<std::uint8_t>(rng()), 255};
  });
}

// Mirror about the edge pixel, as a fold of the period 2n - 2.
std::int64_t reflect(std::int64_t c, std::int64_t n) {
  // A side of 1 would give a period of 0 and a division by zero below; every index maps to 0
  // instead.
  if (n == 1) return 0;
  // Example with n = 5: the period is 8. Then c = -1 becomes 7 and maps to 8 - 7 = 1, and c = 5
  // maps to 3. The edge pixel is not repeated.
  const std::int64_t period = 2 * n - 2;
  c %= period;
  if (c < 0) c += period;
  return c < n ? c : period - c;
}

// Direct window sums, no summed-area table.
std::vector<double> naive_box_mean(const std::vector<double>& plane, std::int64_t width,
                                   std::int64_t height, std::int64_t window) {
  // For the odd window 11, p is 5 and offsets run -5..5. A window of 1 reads only the pixel
  // itself.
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
  // The squares and products are averaged over windows, so variance and covariance come out as
  // E[x²] - mean² rather than as sums of centred terms.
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
    // There is no guard for a zero denominator and no clamp, so a negative raw value stays visible
    // to the anti-correlation test.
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
  // Two passes: the centred sums are taken after the means are known.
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

// The score computed the plain way, as the arithmetic is defined: whole luma
// planes, whole product planes, whole padded planes and summed-area tables,
// five whole moment maps, one serial pass. The optimised code must give the
// same bits.
double oracle_ssim(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                   std::int64_t width, std::int64_t height) {
  const std::int64_t n = width * height;
  // An image with no pixels scores 1 before any luma plane is built.
  if (n == 0) return 1.0;
  auto luma = [n](std::span<const std::uint8_t> rgba) {
    std::vector<double> out(n);
    for (std::int64_t i = 0; i < n; ++i) {
      // The red and green terms are added first and blue after, the same grouping the luma test
      // expects; another grouping could change the last bit.
      out[i] = (static_cast<double>(rgba[4 * i]) * 0.299 +
                static_cast<double>(rgba[4 * i + 1]) * 0.587) +
               static_cast<double>(rgba[4 * i + 2]) * 0.114;
    }
    return out;
  };
  const std::vector<double> x = luma(a), y = luma(b);
  const double count = static_cast<double>(n);
  double raw = 0.0;
  if (width >= 11 && height >= 11) {
    auto box = [&](const std::vector<double>& plane) {
      // The plane is padded by 5 mirrored pixels on each side, so every 11x11 window around a real
      // pixel lies inside the padded plane.
      const std::int64_t pw = width + 10, ph = height + 10;
      std::vector<double> padded(pw * ph);
      for (std::int64_t j = 0; j < ph; ++j) {
        for (std::int64_t k = 0; k < pw; ++k) {
          padded[j * pw + k] = plane[reflect(j - 5, height) * width + reflect(k - 5, width)];
        }
      }
      const std::int64_t sw = pw + 1;
      // The table has an extra zero row and column, so the top-left corner needs no special case.
      // Entry (j+1, k+1) holds the sum of padded rows 0..j and columns 0..k.
      std::vector<double> table(sw * (ph + 1), 0.0);
      for (std::int64_t j = 0; j < ph; ++j) {
        double running = 0.0;
        for (std::int64_t k = 0; k < pw; ++k) {
          running += padded[j * pw + k];
          table[(j + 1) * sw + k + 1] = table[j * sw + k + 1] + running;
        }
      }
      std::vector<double> out(n);
      for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
          const double* top = &table[r * sw + c];
          const double* bottom = &table[(r + 11) * sw + c];
          // The window at (r, c) covers padded rows r..r+10 and columns c..c+10. The four corners
          // are combined in this exact order, which the optimised code must also follow to give
          // the same bits.
          out[r * width + c] = (((bottom[11] - top[11]) - bottom[0]) + top[0]) / 121.0;
        }
      }
      return out;
    };
    std::vector<double> xx(n), yy(n), xy(n);
    for (std::int64_t i = 0; i < n; ++i) {
      xx[i] = x[i] * x[i];
      yy[i] = y[i] * y[i];
      xy[i] = x[i] * y[i];
    }
    const auto mx = box(x), my = box(y), exx = box(xx), eyy = box(yy), exy = box(xy);
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double sx = exx[i] - mx[i] * mx[i];
      const double sy = eyy[i] - my[i] * my[i];
      const double sxy = exy[i] - mx[i] * my[i];
      const double den = ((mx[i] * mx[i] + my[i] * my[i]) + SSIM_C1) * ((sx + sy) + SSIM_C2);
      // A zero denominator counts as a perfect window, 1.
      sum += den == 0.0 ? 1.0 : ((2.0 * (mx[i] * my[i])) + SSIM_C1) * ((2.0 * sxy) + SSIM_C2) / den;
    }
    raw = sum / count;
  } else {
    double sx = 0.0, sy = 0.0;
    // Each sum has its own loop, so every one is accumulated in plain index order.
    for (std::int64_t i = 0; i < n; ++i) sx += x[i];
    for (std::int64_t i = 0; i < n; ++i) sy += y[i];
    const double mx = sx / count, my = sy / count;
    double vx = 0.0, vy = 0.0, cxy = 0.0;
    for (std::int64_t i = 0; i < n; ++i) vx += (x[i] - mx) * (x[i] - mx);
    for (std::int64_t i = 0; i < n; ++i) vy += (y[i] - my) * (y[i] - my);
    for (std::int64_t i = 0; i < n; ++i) cxy += (x[i] - mx) * (y[i] - my);
    vx /= count;
    vy /= count;
    cxy /= count;
    const double den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
    raw = den == 0.0 ? 1.0 : ((2.0 * mx) * my + SSIM_C1) * ((2.0 * cxy) + SSIM_C2) / den;
  }
  // NaN, infinity and negative raw scores become 0; scores above 1 become 1.
  if (!std::isfinite(raw) || raw < 0.0) return 0.0;
  return raw > 1.0 ? 1.0 : raw;
}

// A pair that looks like a page: flat panels, runs of dark "glyphs" with
// grey edges, a gradient; the current side has a few blocks changed.
std::pair<RgbaBuffer, RgbaBuffer> page_pair(std::uint64_t width, std::uint64_t height,
                                            std::uint32_t seed) {
  std::mt19937 rng(seed);
  // One glyph kind per 7-pixel column cell: 0 leaves the cell blank, 1 is dark and 2 is lighter.
  std::vector<std::uint8_t> glyphs(width / 7 + 1);
  for (auto& g : glyphs) g = static_cast<std::uint8_t>(rng() % 3);
  auto page = [&](std::uint64_t x, std::uint64_t y) {
    // The top 9 rows are a dark band and the left sixth is a light panel.
    if (y < 9) return Rgba{30, 45, 70, 255};
    if (x < width / 6) return Rgba{244, 246, 249, 255};
    const std::uint64_t line = y % 16, col = x % 7;
    const std::uint8_t g = glyphs[(x / 7 + y / 16) % glyphs.size()];
    // Glyphs fill rows 4..12 of each 16-row line and columns 0..4 of each 7-pixel cell. Column 4
    // is the grey 170 edge.
    if (line >= 4 && line < 13 && g != 0 && col < 5) {
      const std::uint8_t v = col == 4 ? 170 : (g == 1 ? 40 : 90);
      return Rgba{v, v, static_cast<std::uint8_t>(v + 10), 255};
    }
    // The background red falls by up to 40 across the width as a gradient.
    return Rgba{static_cast<std::uint8_t>(255 - (x * 40) / width), 255, 255, 255};
  };
  RgbaBuffer base = make_image(width, height, page);
  // A clone, so changing the current side leaves the baseline untouched.
  RgbaBuffer cur{width, height, base.pixels.clone()};
  for (int block = 0; block < 3; ++block) {
    // Three 7x13 blocks at random positions are recoloured and clipped at the right and bottom
    // edges. The green value 30 + x wraps as a byte.
    const std::uint64_t bx = rng() % width, by = rng() % height;
    for (std::uint64_t y = by; y < std::min(height, by + 7); ++y) {
      for (std::uint64_t x = bx; x < std::min(width, bx + 13); ++x) {
        std::uint8_t* p = cur.pixels.data() + (y * width + x) * 4;
        p[0] = 220;
        p[1] = static_cast<std::uint8_t>(30 + x);
        p[2] = 60;
      }
    }
  }
  return {std::move(base), std::move(cur)};
}

// Random bytes, with a share of pixels pushed to black or white.
std::pair<RgbaBuffer, RgbaBuffer> noise_pair(std::uint64_t width, std::uint64_t height,
                                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto fill = [&](std::uint64_t, std::uint64_t) {
    const std::uint32_t r = rng();
    // About one pixel in 11 is black. White is tested only on the rest, and alpha is random too,
    // which the luma ignores.
    if (r % 11 == 0) return Rgba{0, 0, 0, 255};
    if (r % 13 == 0) return Rgba{255, 255, 255, 255};
    return Rgba{static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r >> 16),
                static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r)};
  };
  RgbaBuffer a = make_image(width, height, fill);
  RgbaBuffer b = make_image(width, height, fill);
  // Correlate the two sides so the score is well inside (0, 1).
  for (std::size_t i = 0; i < a.pixels.size(); i += 3) b.pixels[i] = a.pixels[i];
  return {std::move(a), std::move(b)};
}

std::string hex(double v) {
  char text[64];
  // %a prints the exact binary value, so equal strings mean equal bits and a change in the last
  // bit shows in the message.
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

TEST(LumaPlaneTest, WeightsRgbAndIgnoresAlpha) {
  // The four alphas all differ, and none may affect the luma.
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
  // The seed comes from the shape, so each case uses its own fixed plane.
  std::mt19937 rng(static_cast<std::uint32_t>(c.width * 1000 + c.height));
  std::uniform_real_distribution<double> value(0.0, 255.0);
  std::vector<double> plane(c.width * c.height);
  for (double& v : plane) v = value(rng);
  const auto got = box_mean(plane, c.width, c.height, c.window);
  const auto want = naive_box_mean(plane, c.width, c.height, c.window);
  ASSERT_EQ(got.size(), want.size());
  // The box means and the direct sums round differently, so they are compared within a tolerance
  // scaled to the 0..255 range.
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
  // Only alpha bytes change, and they take the index truncated to a byte. The luma ignores alpha,
  // so the score must stay exactly 1.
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
  // The current side is the baseline shifted by up to 59 and wrapped below 255, so the two sides
  // are correlated but differ.
  for (double& v : y) v = std::fmod(v + static_cast<double>(rng() % 60), 255.0);
  const double score = luma_ssim(x, y, c.width, c.height);
  const double windowed = naive_windowed_raw(x, y, c.width, c.height);
  const double global = naive_global_raw(x, y);
  ASSERT_GT(windowed, 0.0);
  ASSERT_GT(global, 0.0);
  // The two methods must give visibly different scores, or the check below could not tell which
  // path was taken; 11x10 must take the global one.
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
  // Uniform images have zero variance and covariance. With means 0 and 255 the score is (C1 * C2)
  // / ((255² + C1) * C2) = C1 / (255² + C1), on either path.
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
        // The second checker is the first inverted, so every window is perfectly anti-correlated.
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
      // One infinite or NaN luma value spoils the windows around it, and with them the score;
      // 12x12 tests the windowed path and 4x4 the global one.
      y[5] = bad;
      EXPECT_EQ(luma_ssim(x, y, c.width, c.height), 0.0);
    }
  }
  // A zero width or height scores 1 with empty buffers, whatever the other side is.
  EXPECT_EQ(ssim_score({}, {}, 0, 0), 1.0);
  EXPECT_EQ(ssim_score({}, {}, 0, 7), 1.0);
  EXPECT_EQ(ssim_score({}, {}, 7, 0), 1.0);
}

TEST(SsimTest, OneThreadAndThePoolGiveTheSameBits) {
  // Large enough for the pool, many bands of rows.
  const auto x = luma_plane(noise_image(701, 403, 11).pixels);
  const auto y = luma_plane(noise_image(701, 403, 12).pixels);
  double serial = 0.0;
  // An arena of one thread forces the serial schedule. The pool runs that follow must match it bit
  // for bit, whatever the scheduling.
  tbb::task_arena(1).execute([&] { serial = luma_ssim(x, y, 701, 403); });
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(luma_ssim(x, y, 701, 403), serial);
  }
  EXPECT_NEAR(serial, naive_windowed_raw(x, y, 701, 403), 1e-12);
}

// Without the divider the window means must still be the divider's
// quotients, bit for bit: on window sums of luma products as the tables hold
// them, on doubles of every size and sign, and on sums whose quotient lies
// next to a midpoint between two doubles, where a rounding would show.
TEST(SsimTest, MeansWithoutTheDividerAreTheQuotients) {
  std::mt19937_64 rng(121);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto luma = [&] { return (byte(rng) * 0.299 + byte(rng) * 0.587) + byte(rng) * 0.114; };
  std::vector<double> sums = {0.0, 1.0, 121.0, 242.0, 121.0 * 65025.0, 0x1p-60, 0x1p60};
  for (int i = 0; i < 100000; ++i) {
    double sum = 0.0, square = 0.0;
    // Each sum has 1 to 121 terms, as a window of at most 121 pixels would.
    for (int k = 0; k <= i % 121; ++k) {
      const double v = luma();
      sum += v;
      square += v * v;
    }
    sums.push_back(sum);
    sums.push_back(square);
    sums.push_back(square - sum * sum / 121.0);  // a centred moment, either sign
  }
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int i = 0; i < 300000; ++i) {
    // q is always positive here; the sign alternates only when it is stored.
    const double q = std::ldexp(unit(rng), exponent(rng));
    sums.push_back(i % 2 ? q : -q);
    // 121 times the midpoint above q, and its neighbours.
    const double mid = q + (std::nextafter(q, 4.0 * q) - q) / 2.0;
    double x = 121.0 * mid;
    for (int k = 0; k < 3; ++k) x = std::nextafter(x, 0.0);
    // Three steps toward zero and then six outward give the doubles around 121 * mid.
    for (int k = 0; k < 6; ++k, x = std::nextafter(x, 2.0 * x)) sums.push_back(x);
  }
  while (sums.size() % 4 != 0) sums.push_back(1.0);

  std::vector<double> means(sums.size());
  // If the function reports false, the divider was used and there is nothing to compare, so the
  // test is skipped.
  if (!ssim_detail::means_without_divider(sums.data(), means.data(), sums.size())) {
    GTEST_SKIP() << "this machine's local values use the divider";
  }
  int wrong = 0;
  for (std::size_t i = 0; i < sums.size() && wrong < 5; ++i) {
    const double quotient = sums[i] / 121.0;
    // The bit patterns are compared so that -0 and +0, and one-ulp differences, count as wrong.
    // The loop stops after five failures to keep the output short.
    if (std::bit_cast<std::uint64_t>(means[i]) != std::bit_cast<std::uint64_t>(quotient)) {
      ++wrong;
      ADD_FAILURE() << std::hexfloat << sums[i] << " / 121: " << means[i] << " for " << quotient;
    }
  }
}

struct OracleCase {
  std::uint64_t width, height;
  bool page;
};

class SsimOracleTest : public ::testing::TestWithParam<OracleCase> {};

// Bit for bit against the plain computation, on the pool and on one thread.
TEST_P(SsimOracleTest, SameBitsAsThePlainComputation) {
  const OracleCase c = GetParam();
  // The same seed formula is used by the frozen scores below, so both tests build the same pairs.
  const auto seed = static_cast<std::uint32_t>(c.width * 7919 + c.height);
  const auto [a, b] =
      c.page ? page_pair(c.width, c.height, seed) : noise_pair(c.width, c.height, seed);
  const double want = oracle_ssim(a.pixels, b.pixels, c.width, c.height);
  // A score strictly inside (0, 1) ensures that clamping cannot hide a difference.
  ASSERT_GT(want, 0.0);
  ASSERT_LT(want, 1.0);
  EXPECT_EQ(hex(ssim_score(a.pixels, b.pixels, c.width, c.height).value()), hex(want));
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    EXPECT_EQ(hex(ssim_score(a.pixels, b.pixels, c.width, c.height).value()), hex(want));
  });
}

// Shapes straddle the 11-pixel limit. 1x40, 40x1 and 10x500 take the global path, and the large
// page pairs take many bands of rows.
INSTANTIATE_TEST_SUITE_P(Shapes, SsimOracleTest,
                         ::testing::Values(OracleCase{11, 11, false}, OracleCase{12, 11, false},
                                           OracleCase{11, 12, false}, OracleCase{13, 29, false},
                                           OracleCase{29, 13, false}, OracleCase{22, 23, false},
                                           OracleCase{1, 40, false}, OracleCase{40, 1, false},
                                           OracleCase{10, 500, false}, OracleCase{500, 10, false},
                                           OracleCase{10, 10, false}, OracleCase{2, 2, false},
                                           OracleCase{64, 48, false}, OracleCase{301, 203, false},
                                           OracleCase{1000, 37, false}, OracleCase{17, 900, false},
                                           OracleCase{131, 611, true}, OracleCase{640, 360, true},
                                           OracleCase{1280, 720, true}));

struct TilingCase {
  std::uint64_t width, height, strip_columns, tile_rows;
};

class SsimTilingTest : public ::testing::TestWithParam<TilingCase> {};

// Strips of every width down to one column, and tiles of every height down
// to one row, give the plain computation's bits: the carries between
// strips, the columns a strip sums past its edge, the mirrored borders in
// the first and last strips, and tiles that end inside the padding.
TEST_P(SsimTilingTest, EveryCutGivesThePlainBits) {
  const TilingCase c = GetParam();
  const auto seed = static_cast<std::uint32_t>(c.width * 31 + c.height);
  // Wider images use the page pair and narrow ones the noise pair.
  const auto [a, b] = c.width > 40 ? page_pair(c.width, c.height, seed)
                                   : noise_pair(c.width, c.height, seed);
  const double want = oracle_ssim(a.pixels, b.pixels, c.width, c.height);
  ASSERT_GT(want, 0.0);
  ASSERT_LT(want, 1.0);
  const auto x = luma_plane(a.pixels), y = luma_plane(b.pixels);
  EXPECT_EQ(hex(ssim_detail::tiled_windowed(x.data(), y.data(), c.width, c.height,
                                            c.strip_columns, c.tile_rows)),
            hex(want));
}

// Cases include strips one column wide, strips wider than the image (1920 over 640) and tiles
// taller than the image (64 rows over 37).
INSTANTIATE_TEST_SUITE_P(Cuts, SsimTilingTest,
                         ::testing::Values(TilingCase{11, 11, 1, 1}, TilingCase{12, 13, 1, 2},
                                           TilingCase{23, 17, 2, 3}, TilingCase{29, 40, 5, 7},
                                           TilingCase{37, 29, 16, 11}, TilingCase{40, 23, 39, 21},
                                           TilingCase{131, 95, 17, 32}, TilingCase{301, 203, 64, 5},
                                           TilingCase{640, 97, 1920, 32},
                                           TilingCase{1000, 37, 333, 64}));

// Scores of the fixed pairs as they were before the computation streamed;
// hexadecimal, so that a change in the last bit shows.
TEST(SsimTest, ScoresOfFixedPairsKeepTheirBits) {
  struct Frozen {
    std::uint64_t width, height;
    bool page;
    const char* score;
  };
  const Frozen cases[] = {
      {11, 11, false, "0x1.c56c651a6fe2dp-2"},   {12, 11, false, "0x1.457feff37d4fbp-2"},
      {11, 12, false, "0x1.51af809ddceb1p-2"},   {1, 40, false, "0x1.446d696ec078ep-1"},
      {40, 1, false, "0x1.c120c8f4cfff3p-2"},    {10, 500, false, "0x1.68c2a0b8c9a61p-2"},
      {500, 10, false, "0x1.771f93e814babp-2"},  {301, 203, false, "0x1.7a9e61dcc48cdp-2"},
      {1280, 720, true, "0x1.ffab0457900f7p-1"}, {1920, 1080, true, "0x1.ffdc94302d1fbp-1"},
  };
  // The pairs are rebuilt from the same seeds as in the oracle test, and the scores must match the
  // stored strings exactly.
  for (const Frozen& c : cases) {
    const auto seed = static_cast<std::uint32_t>(c.width * 7919 + c.height);
    const auto [a, b] =
        c.page ? page_pair(c.width, c.height, seed) : noise_pair(c.width, c.height, seed);
    EXPECT_EQ(hex(ssim_score(a.pixels, b.pixels, c.width, c.height).value()), c.score)
        << c.width << "x" << c.height;
  }
}

// The sample screenshots shipped with the project, decoded and brought to
// one canvas as a Comparison does.
TEST(SsimTest, SampleScreenshotsKeepTheirBits) {
  // The samples are found from this source file's own path, two levels up in the examples folder.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples";
  auto decode = [&](const char* name) {
    std::ifstream file(dir / name, std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(file), {}};
    return decode_png(png).value();
  };
  const RgbaBuffer baseline = decode("baseline.png");
  const RgbaBuffer changed = decode("changed.png");
  const RgbaBuffer shifted = decode("shifted.png");
  struct Case {
    const RgbaBuffer* a;
    const RgbaBuffer* b;
    const char* score;
  };
  for (const Case c : {Case{&baseline, &changed, "0x1.fe64759750935p-1"},
                       Case{&baseline, &shifted, "0x1.22dde3a97dba1p-1"},
                       Case{&shifted, &changed, "0x1.22d2541c53351p-1"}}) {
    // `normalise_pair` brings the two images to one canvas size before scoring. Each score must
    // match both its stored string and the oracle.
    const CanvasPair pair =
        normalise_pair(c.a->pixels, c.a->width, c.a->height, c.b->pixels, c.b->width, c.b->height)
            .value();
    const auto score =
        ssim_score(pair.baseline, pair.current, pair.canvas_width, pair.canvas_height);
    EXPECT_EQ(hex(score.value()), c.score);
    EXPECT_EQ(hex(score.value()),
              hex(oracle_ssim(pair.baseline, pair.current, pair.canvas_width, pair.canvas_height)));
  }
}

// Rows picked from anywhere (out of order, repeated) score as the image they
// would stack into, on both paths.
TEST(SsimTest, RowsInPlaceScoreAsTheirStack) {
  // 37x60 takes the windowed path, while 9x60 (narrow) and 37x7 (short) take the global path.
  for (const PairCase c : {PairCase{37, 60}, PairCase{9, 60}, PairCase{37, 7}}) {
    // Each source image has 50 rows. Rows are drawn from them with repeats and in any order, and
    // are also copied into a contiguous stack for comparison.
    const auto [a, b] = noise_pair(c.width, 50, static_cast<std::uint32_t>(c.width));
    std::mt19937 rng(3);
    std::vector<const std::uint8_t*> rows_a, rows_b;
    Bytes stack_a = Bytes::uninitialized(c.width * c.height * 4);
    Bytes stack_b = Bytes::uninitialized(c.width * c.height * 4);
    for (std::uint64_t r = 0; r < c.height; ++r) {
      const std::uint64_t from_a = rng() % 50, from_b = rng() % 50;
      rows_a.push_back(a.pixels.data() + from_a * c.width * 4);
      rows_b.push_back(b.pixels.data() + from_b * c.width * 4);
      std::memcpy(stack_a.data() + r * c.width * 4, rows_a.back(), c.width * 4);
      std::memcpy(stack_b.data() + r * c.width * 4, rows_b.back(), c.width * 4);
    }
    const double stacked = ssim_score(stack_a, stack_b, c.width, c.height).value();
    EXPECT_EQ(hex(ssim_of_rows(rows_a, rows_b, c.width).value()), hex(stacked));
    EXPECT_EQ(hex(stacked), hex(oracle_ssim(stack_a, stack_b, c.width, c.height)));
  }
  const std::vector<const std::uint8_t*> none;
  // No rows at all score 1, like an empty image.
  EXPECT_EQ(ssim_of_rows(none, none, 5).value(), 1.0);
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  const std::vector<const std::uint8_t*> one{pixel};
  // One baseline row against no current rows is reported as a length error on a 1x1 image: 4 bytes
  // expected, 0 given.
  EXPECT_EQ(ssim_of_rows(one, none, 1).error().message(),
            "invalid RGBA buffer length: expected 4 bytes for 1x1, got 0");
}

// Blocks of consecutive rows (empty ones among them) score as their rows
// given one by one, on both paths.
TEST(SsimTest, BlocksScoreAsTheirRows) {
  for (const PairCase c : {PairCase{37, 60}, PairCase{9, 60}, PairCase{37, 7}}) {
    const auto [a, b] = noise_pair(c.width, 50, static_cast<std::uint32_t>(c.width) + 1);
    std::mt19937 rng(5);
    std::vector<RowBlock> blocks;
    std::vector<const std::uint8_t*> rows_a, rows_b;
    while (rows_a.size() < c.height) {
      // A block holds 0 to 11 rows, clipped to the rows still needed; zero-length blocks are kept
      // on purpose.
      const std::uint64_t len = std::min<std::uint64_t>(rng() % 12, c.height - rows_a.size());
      // The start is at most 50 - len, so every block stays inside the 50-row source.
      const std::uint64_t from_a = rng() % (51 - len), from_b = rng() % (51 - len);
      const std::uint64_t row_bytes = c.width * 4;
      blocks.push_back(
          {a.pixels.data() + from_a * row_bytes, b.pixels.data() + from_b * row_bytes, len});
      for (std::uint64_t r = 0; r < len; ++r) {
        rows_a.push_back(blocks.back().baseline + r * row_bytes);
        rows_b.push_back(blocks.back().current + r * row_bytes);
      }
    }
    EXPECT_EQ(hex(ssim_of_blocks(blocks, c.width).value()),
              hex(ssim_of_rows(rows_a, rows_b, c.width).value()));
  }
  // An empty block list scores 1.
  EXPECT_EQ(ssim_of_blocks({}, 5).value(), 1.0);
}

TEST(SsimTest, RejectsOverflowAndInconsistentBuffersBaselineFirst) {
  const std::vector<std::uint8_t> good(24), short_buffer(20);
  auto message = [](const Result<double>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  // 2^31 x 2^31 pixels at 4 bytes each is 2^64 bytes, which overflows 64 bits. This is reported
  // before any buffer length is checked.
  EXPECT_EQ(message(ssim_score(good, good, std::uint64_t{1} << 31, std::uint64_t{1} << 31)),
            "image dimensions overflowed");
  // Both buffers are wrong, and the baseline's error wins. The message does not name the side, as
  // the next check shows.
  EXPECT_EQ(message(ssim_score(short_buffer, std::vector<std::uint8_t>(4), 3, 2)),
            "invalid RGBA buffer length: expected 24 bytes for 3x2, got 20");
  EXPECT_EQ(message(ssim_score(good, short_buffer, 3, 2)),
            "invalid RGBA buffer length: expected 24 bytes for 3x2, got 20");
  EXPECT_EQ(message(ssim_score(good, good, 3, 2)), "ok");
}

}  // namespace
}  // namespace vexmire
