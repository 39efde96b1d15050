#include "noise/noise.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "pixel_diff/pixel_diff.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::make_image;
using test::Rgba;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kInk{31, 41, 55, 255};

Rgba grey(double coverage) {
  const auto v = static_cast<std::uint8_t>(255.0 - coverage * (255.0 - 31.0));
  return {v, v, v, 255};
}

// A vertical stroke, rows 4 .. 11 of a 16 x 16 image, covering column x0 by
// `first` and the columns after it by `second` and `third`.
RgbaBuffer stroke(std::uint64_t x0, double first, double second = 0.0, double third = 0.0) {
  return make_image(16, 16, [=](std::uint64_t x, std::uint64_t y) {
    if (y < 4 || y > 11) return kWhite;
    if (x == x0) return grey(first);
    if (x == x0 + 1 && second > 0.0) return grey(second);
    if (x == x0 + 2 && third > 0.0) return grey(third);
    return kWhite;
  });
}

struct Judged {
  NoiseFinding finding;
  std::uint64_t unexcused = 0;
};

// The whole pipeline on one pair: mask (anti-aliased pixels included unless
// `include_aa` is false, as in the verdict), one region over the whole
// image, the finding and the unexcused count.
Judged judge(const RgbaBuffer& baseline, const RgbaBuffer& current, NoiseOptions options = {},
             bool include_aa = true) {
  const auto pair = ImagePair::make(baseline.pixels, current.pixels, baseline.width, baseline.height);
  EXPECT_TRUE(pair);
  DiffOptions diff;
  diff.threshold = options.threshold;
  diff.include_aa = include_aa;
  auto mask = build_mask(baseline.pixels, current.pixels, baseline.width, baseline.height, diff);
  EXPECT_TRUE(mask);
  const std::vector<NoiseRegion> regions = {{0, 0, baseline.width, baseline.height}};
  auto findings = judge_noise(*pair, mask->mask, regions, options);
  EXPECT_TRUE(findings);
  Judged out{findings->at(0), 0};
  out.unexcused = count_unexcused(mask->mask.span(), baseline.width, regions, *findings);
  return out;
}

struct Case {
  const char* name;
  std::function<RgbaBuffer()> baseline;
  std::function<RgbaBuffer()> current;
  bool excused;
  const char* reason;
};

class NoiseCases : public ::testing::TestWithParam<Case> {};

TEST_P(NoiseCases, Judged) {
  const Case& c = GetParam();
  const Judged j = judge(c.baseline(), c.current());
  EXPECT_GT(j.finding.differing, 0u);
  EXPECT_EQ(j.finding.excused, c.excused);
  EXPECT_EQ(std::string(j.finding.reason), c.reason);
  EXPECT_EQ(j.unexcused, c.excused ? 0u : j.finding.differing);
}

INSTANTIATE_TEST_SUITE_P(
    Noise, NoiseCases,
    ::testing::Values(
        Case{"stroke_moved_one_pixel", [] { return stroke(6, 1.0); }, [] { return stroke(7, 1.0); },
             true, "edges moved by at most 1 px"},
        // Half a pixel: the stroke spreads over two half-covered columns.
        Case{"stroke_moved_half_a_pixel", [] { return stroke(6, 1.0); },
             [] { return stroke(6, 0.5, 0.5); }, true, "edges moved by at most 1 px"},
        Case{"stroke_moved_a_quarter", [] { return stroke(6, 0.6, 0.4); },
             [] { return stroke(6, 0.15, 0.85); }, true, "edges moved by at most 1 px"},
        // Half a pixel with the rasteriser's contrast: a stem over three
        // columns comes back over two, darker, with the same ink.
        Case{"stem_moved_half_a_pixel", [] { return stroke(6, 0.42, 1.0, 0.16); },
             [] { return stroke(6, 0.91, 0.64); }, true, "edges moved by at most 1 px"},
        Case{"stem_thinned", [] { return stroke(6, 0.42, 1.0, 0.16); },
             [] { return stroke(6, 0.5, 0.5); }, false,
             "content of the baseline is not in the current image within 1 px"},
        Case{"stroke_moved_three_pixels", [] { return stroke(4, 1.0); },
             [] { return stroke(7, 1.0); }, false, "content differs in both images beyond 1 px"},
        // The same stroke, lighter: its ink is gone, nothing new appears.
        Case{"stroke_lighter", [] { return stroke(6, 1.0); }, [] { return stroke(6, 0.45); },
             false, "content of the baseline is not in the current image within 1 px"},
        // A stroke added beside an unchanged one, two pixels away.
        Case{"stroke_added", [] { return stroke(6, 1.0); },
             [] {
               return make_image(16, 16, [](std::uint64_t x, std::uint64_t y) {
                 if (y >= 4 && y <= 11 && (x == 6 || x == 9)) return kInk;
                 return kWhite;
               });
             },
             false, "content of the current image is not in the baseline within 1 px"},
        // A 1-pixel border appears around a flat panel.
        Case{"border_appears", [] { return test::solid_image(16, 16, {240, 242, 245, 255}); },
             [] {
               return make_image(16, 16, [](std::uint64_t x, std::uint64_t y) {
                 const bool edge = x == 2 || x == 13 || y == 2 || y == 13;
                 const bool inside = x >= 2 && x <= 13 && y >= 2 && y <= 13;
                 return edge && inside ? Rgba{156, 163, 175, 255} : Rgba{240, 242, 245, 255};
               });
             },
             false, "content of the current image is not in the baseline within 1 px"},
        // A flat colour changed well beyond the threshold.
        Case{"colour_changed", [] { return test::solid_image(16, 16, {37, 99, 235, 255}); },
             [] { return test::solid_image(16, 16, {99, 37, 235, 255}); }, false,
             "content differs in both images beyond 1 px"}),
    [](const auto& info) { return std::string(info.param.name); });

// Crops of Chromium screenshots, one RRGGBB word per pixel.
// The body translated by -0.5 px: a "B" of 13-px text, its stem drawn over
// three columns in the baseline and over two, darker, in the current image.
constexpr const char* kHalfPixelBaseline[] = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffa1a6ab1f29371f29371f29372b3441525a65aeb1b6ffffffffffff",
    "ffffffffffffffffffa1a6ab1f2937adb1b6c6c9ccb4b7bc585f6a1f2937a8acb2ffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddffffffffffffff9fafa404854404854ffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffff797f871f2937f3f4f5",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffff666d7627313efdfdfd",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffebeced8b90971f2937757b83ffffff",
    "ffffffffffffffffffa1a6ab1f29371f29371f29371f29371f29377c828af5f5f6ffffff",
    "ffffffffffffffffffa1a6ab1f2937adb1b6c6c9ccd0d2d5f6f6f7ffffffffffffffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffa1a6ab1f2937dbdddfffffffffffffffffffffffffffffffffffff",
};
constexpr const char* kHalfPixelCurrent[] = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffff343d491f29371f2937202a383f4854757b83eaebecffffffffffff",
    "ffffffffffffffffff343d495c636dc6c9ccc5c7cb90959c27313e424a56f8f9f9ffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffaaaeb31f2937acb0b5ffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffe6e7e91f2937868c93ffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffd2d4d71f2937979ca2ffffff",
    "ffffffffffffffffff343d496f767ffffffffcfcfcc5c8cc434c57293340dcdee0ffffff",
    "ffffffffffffffffff343d491f29371f29371f29371f29373f4854c4c6caffffffffffff",
    "ffffffffffffffffff343d495c636dc6c9ccc8cbcee2e4e6fefefeffffffffffffffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffff343d496f767fffffffffffffffffffffffffffffffffffffffffff",
};
// One digit changed ("1" to "2") in 12-px grey text: the few pixels the
// mask keeps all lie within a pixel of the old glyph; most of the new
// glyph's pixels are ones the anti-aliasing test leaves out.
constexpr const char* kGreyDigitBaseline[] = {
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6d1d3d88d939e7178857e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6d5d8ddcbced3bdc0c77e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6c4c7cd7e8491f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6cccfd46b72806b72806b72806b7280878c98f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
};
constexpr const char* kGreyDigitCurrent[] = {
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6b8bcc48d939e717886828794b8bcc3f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6adb2bacbced3eaebeec4c8ce737a87c0c4caf3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f69fa4ae9fa3adf3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f2f3f6868c97babdc5f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f2f3f6a0a6af828794f1f2f5f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6a2a7b0797f8ce7e9ebf3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f2f3f6a2a7b0767d8bdee0e4f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6aeb2bb767c8adfe1e5f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f67a818d6b72806b72806b72806b72809398a3f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
};
// The body translated by (-0.3, -0.6) px: "at" in 13-px text lands a row
// up and half a pixel to the left.
constexpr const char* kRowUpBaseline[] = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffff767676636363ffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffff767676636363ffffffffffffffffff",
    "ffffffc5c5c56262621a1a1a1d1d1d616161e6e6e6ffffffb2b2b22222221c1c1c444444444444f9f9f9",
    "ffffffb4b4b4abababeeeeeecdcdcd4f4f4f595959ffffffffffff767676636363ffffffffffffffffff",
    "ffffffffffffffffffffffffffffffcdcdcd101010ffffffffffff767676636363ffffffffffffffffff",
    "ffffffcfcfcf595959262626000000000000000000f7f7f7ffffff767676636363ffffffffffffffffff",
    "ffffff3232327d7d7dd7d7d7f8f8f8d1d1d1000000f7f7f7ffffff777777636363ffffffffffffffffff",
    "ffffff2d2d2db5b5b5ffffffffffff6b6b6b000000f7f7f7ffffff919191434343fbfbfbffffffffffff",
    "ffffffbababa1c1c1c444444535353868686000000f7f7f7ffffffebebeb2e2e2e000000000000f7f7f7",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};
constexpr const char* kRowUpCurrent[] = {
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffff393939a0a0a0ffffffffffffffffff",
    "ffffffa6a6a64d4d4d1010102a2a2a7b7b7bfafafaffffff8484841010102d2d2d4444446d6d6dffffff",
    "ffffff979797bfbfbff2f2f2b9b9b92b2b2b969696ffffffffffff393939a0a0a0ffffffffffffffffff",
    "ffffffffffffffffffffffffffffff8f8f8f515151ffffffffffff393939a0a0a0ffffffffffffffffff",
    "ffffffababab4b4b4b1616160000000000003d3d3dffffffffffff393939a0a0a0ffffffffffffffffff",
    "e7e7e7040404b0b0b0dfdfdffcfcfc9393933d3d3dffffffffffff3a3a3aa0a0a0ffffffffffffffffff",
    "e5e5e5040404f2f2f2fffffff7f7f73636363d3d3dffffffffffff5454547d7d7dffffffffffffffffff",
    "ffffff8888882121214444445b5b5b7070703d3d3dffffffffffffc5c5c51414140000003d3d3dffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};
// One letter changed ("o" to "a") in 12-px grey text: each part of the new
// glyph lies within a pixel of the old one, but not all by the same shift.
constexpr const char* kSmallLetterBaseline[] = {
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "838895d3d5dbf3f4f6f3f4f6eef0f29fa3ad747b88797f8caeb2bbf3f4f6f3f4f67a818dd5d8ddf3f4f6",
    "aaafb7838895f3f4f6f3f4f69fa3ad848a97dee0e5d3d5db797f8cb6bac1f3f4f69a9fa9b3b7bff3f4f6",
    "eef0f26b7280eef0f2f2f3f66f7583d3d5dbf3f4f6f3f4f6bbbec6848a97f3f4f6bcbfc79297a2f3f4f6",
    "f3f4f66c7381e5e7eae9ebee6b7280e8e8ecf3f4f6f3f4f6d1d3d9777d8bf3f4f6dee0e5717885e8e8ec",
    "f3f4f66c7381e5e7eaf2f3f66e7583d5d7ddf3f4f6f3f4f6bec0c7848a97f3f4f6f3f4f6767d8bacb0b9",
    "f3f4f66c7381e5e7eaf3f4f69fa3ad979da7f2f3f6edeef1878c98b6bac1f3f4f6f3f4f6999da8737987",
    "f3f4f66c7381e5e7eaf3f4f6eef0f2a0a5af747b88797f8caeb3bbf2f3f6f3f4f6f3f4f6b9bdc46b7280",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
};
constexpr const char* kSmallLetterCurrent[] = {
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
    "838895d3d5dbf3f4f6f3f4f6cbced39398a3727986808793babdc5f3f4f6f3f4f67a818dd5d8ddf3f4f6",
    "aaafb7838895f3f4f6f3f4f6c3c7cdcbced3eaecefc4c8ce737987d8dbdff3f4f69a9fa9b3b7bff3f4f6",
    "eef0f26b7280eef0f2f3f4f6f3f4f6f3f4f6f3f4f6f3f4f69b9faab4b8c0f3f4f6bcbfc79297a2f3f4f6",
    "f3f4f66c7381e5e7eaf3f4f6ced1d68f94a0747b886b72806b7280a9aeb7f3f4f6dee0e5717885e8e8ec",
    "f3f4f66c7381e5e7eaf3f4f6767d8bbbbec6e1e3e7f2f3f69da1aba9aeb7f3f4f6f3f4f6767d8bacb0b9",
    "f3f4f66c7381e5e7eaf3f4f6757b89dfe1e5f3f4f6e8e9ec757b89a9aeb7f3f4f6f3f4f6999da8737987",
    "f3f4f66c7381e5e7eaf3f4f6c0c3ca787e8b8a909b999ea8949aa4a9aeb7f3f4f6f3f4f6b9bdc46b7280",
    "f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6f3f4f6",
};

template <std::size_t N>
RgbaBuffer from_hex(const char* const (&rows)[N]) {
  const std::uint64_t width = std::string_view(rows[0]).size() / 6;
  return make_image(width, N, [&](std::uint64_t x, std::uint64_t y) {
    const std::string word(rows[y] + 6 * x, 6);
    const auto v = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
    return Rgba{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v), 255};
  });
}

struct Crop {
  const char* name;
  RgbaBuffer baseline;
  RgbaBuffer current;
  bool excused;
};

// Judged with the verdict's mask, which leaves anti-aliased pixels out.
TEST(Noise, ChromiumCrops) {
  const Crop crops[] = {
      {"half_pixel", from_hex(kHalfPixelBaseline), from_hex(kHalfPixelCurrent), true},
      {"row_up", from_hex(kRowUpBaseline), from_hex(kRowUpCurrent), true},
      {"grey_digit", from_hex(kGreyDigitBaseline), from_hex(kGreyDigitCurrent), false},
      {"small_letter", from_hex(kSmallLetterBaseline), from_hex(kSmallLetterCurrent), false},
  };
  for (const Crop& c : crops) {
    SCOPED_TRACE(c.name);
    const Judged j = judge(c.baseline, c.current, {}, false);
    EXPECT_GT(j.finding.differing, 0u);
    EXPECT_EQ(j.finding.excused, c.excused);
    EXPECT_EQ(j.unexcused, c.excused ? 0u : j.finding.differing);
  }
}

// The text that landed a row up is explained only with its runs shifted by
// one row: unshifted, some pixel finds no counterpart; shifted, all do.
TEST(Noise, OneShiftExplainsARegion) {
  const RgbaBuffer a = from_hex(kRowUpBaseline), b = from_hex(kRowUpCurrent);
  const auto pair = ImagePair::make(a.pixels, b.pixels, a.width, a.height);
  ASSERT_TRUE(pair);
  const double limit = delta_limit(0.1);
  auto unmatched = [&](Shift shift) {
    int n = 0;
    for (std::uint64_t y = 0; y < a.height; ++y) {
      for (std::uint64_t x = 0; x < a.width; ++x) {
        const std::uint64_t k = 4 * (y * a.width + x);
        if (!(std::abs(pixel_delta(a.pixels, b.pixels, k, k, false)) > limit)) continue;
        n += !has_counterpart(pair->baseline(), pair->current(), x, y, 1, limit, shift);
        n += !has_counterpart(pair->current(), pair->baseline(), x, y, 1, limit,
                              {-shift.dx, -shift.dy});
      }
    }
    return n;
  };
  EXPECT_GT(unmatched({0, 0}), 0);
  EXPECT_EQ(unmatched({0, -1}), 0);
}

TEST(Noise, RadiusTwoReachesTwoPixels) {
  NoiseOptions options;
  options.radius = 2;
  const Judged two = judge(stroke(5, 1.0), stroke(7, 1.0), options);
  EXPECT_TRUE(two.finding.excused);
  EXPECT_EQ(std::string(two.finding.reason), "edges moved by at most 2 px");
  const Judged one = judge(stroke(5, 1.0), stroke(7, 1.0));
  EXPECT_FALSE(one.finding.excused);
}

struct BadInput {
  const char* name;
  NoiseOptions options;
  std::uint64_t mask_size;
  NoiseRegion region;
  const char* message;
};

class NoiseErrors : public ::testing::TestWithParam<BadInput> {};

TEST_P(NoiseErrors, Refused) {
  const BadInput& c = GetParam();
  const RgbaBuffer image = stroke(6, 1.0);
  const auto pair = ImagePair::make(image.pixels, image.pixels, 16, 16);
  ASSERT_TRUE(pair);
  const std::vector<std::uint8_t> mask(c.mask_size, 0);
  const std::vector<NoiseRegion> regions = {c.region};
  const auto result = judge_noise(*pair, mask, regions, c.options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), c.message);
}

NoiseOptions with_threshold(double t) {
  NoiseOptions o;
  o.threshold = t;
  return o;
}

NoiseOptions with_radius(std::uint32_t r) {
  NoiseOptions o;
  o.radius = r;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Noise, NoiseErrors,
    ::testing::Values(
        BadInput{"threshold_above_one", with_threshold(1.5), 256, {0, 0, 1, 1},
                 "threshold must be in the range [0.0, 1.0]"},
        BadInput{"threshold_nan", with_threshold(std::nan("")), 256, {0, 0, 1, 1},
                 "threshold must be in the range [0.0, 1.0]"},
        BadInput{"radius_zero", with_radius(0), 256, {0, 0, 1, 1}, "noise radius must be 1 or 2"},
        BadInput{"radius_three", with_radius(3), 256, {0, 0, 1, 1}, "noise radius must be 1 or 2"},
        BadInput{"short_mask", {}, 255, {0, 0, 1, 1}, "noise mask must hold one byte per pixel"},
        BadInput{"region_too_wide", {}, 256, {10, 0, 7, 1}, "noise region lies outside the image"},
        BadInput{"region_below", {}, 256, {0, 17, 1, 0}, "noise region lies outside the image"},
        BadInput{"region_huge", {}, 256, {1, 0, ~std::uint64_t{0}, 1},
                 "noise region lies outside the image"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain definition of a point-or-edge counterpart: the least distance over
// every pixel and every segment between window neighbours (8-connected).
bool point_or_edge_by_definition(const ImageView& from, const ImageView& to, std::uint64_t x,
                                 std::uint64_t y, int r, double limit) {
  auto yiq = [](const std::uint8_t* p) {
    const double R = p[0], G = p[1], B = p[2];
    return std::array<double, 3>{yiq_brightness(R, G, B), (R * 0.59597799 - G * 0.2741761) - B * 0.32180189,
                                 (R * 0.21147017 - G * 0.52261711) + B * 0.31114694};
  };
  auto norm = [](std::array<double, 3> d) {
    return ((0.5053 * d[0]) * d[0] + (0.299 * d[1]) * d[1]) + (0.1957 * d[2]) * d[2];
  };
  const auto v = yiq(from.data() + 4 * (y * from.width() + x));
  const std::int64_t w = static_cast<std::int64_t>(to.width()), h = static_cast<std::int64_t>(to.height());
  auto at = [&](std::int64_t u, std::int64_t t) { return yiq(to.data() + 4 * (t * w + u)); };
  double best = 1e300;
  for (std::int64_t t = static_cast<std::int64_t>(y) - r; t <= static_cast<std::int64_t>(y) + r; ++t) {
    for (std::int64_t u = static_cast<std::int64_t>(x) - r; u <= static_cast<std::int64_t>(x) + r; ++u) {
      if (u < 0 || t < 0 || u >= w || t >= h) continue;
      const auto a = at(u, t);
      for (std::int64_t t2 = t - 1; t2 <= t + 1; ++t2) {
        for (std::int64_t u2 = u - 1; u2 <= u + 1; ++u2) {
          if (u2 < 0 || t2 < 0 || u2 >= w || t2 >= h) continue;
          if (std::abs(u2 - static_cast<std::int64_t>(x)) > r || std::abs(t2 - static_cast<std::int64_t>(y)) > r) continue;
          const auto b = at(u2, t2);
          // Sample the segment finely: the exact projection is the optimisation.
          for (int k = 0; k <= 64; ++k) {
            const double s = k / 64.0;
            best = std::min(best, norm({v[0] - (a[0] + s * (b[0] - a[0])),
                                        v[1] - (a[1] + s * (b[1] - a[1])),
                                        v[2] - (a[2] + s * (b[2] - a[2]))}));
          }
        }
      }
    }
  }
  return best <= limit;
}

// Wherever the plain search over points and edges finds a counterpart, so
// does has_counterpart (it may find more, through the mass of pairs and
// blocks); at pixels it refuses, the plain search refuses too, with a margin
// for the sampling of the segments.
TEST(Noise, CounterpartCoversThePlainSearch) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  const double limit = delta_limit(0.1);
  for (int round = 0; round < 20; ++round) {
    // Sparse ink on white, so that both answers occur.
    auto draw = [&] {
      return make_image(12, 9, [&](std::uint64_t, std::uint64_t) {
        if (coin(rng) != 0) return kWhite;
        const auto v = static_cast<std::uint8_t>(byte(rng));
        return Rgba{v, static_cast<std::uint8_t>(byte(rng)), v, 255};
      });
    };
    const RgbaBuffer a = draw(), b = draw();
    const auto pair = ImagePair::make(a.pixels, b.pixels, 12, 9);
    ASSERT_TRUE(pair);
    for (std::uint64_t y = 0; y < 9; ++y) {
      for (std::uint64_t x = 0; x < 12; ++x) {
        for (const std::uint32_t r : {1u, 2u}) {
          const bool fast = has_counterpart(pair->baseline(), pair->current(), x, y, r, limit);
          if (point_or_edge_by_definition(pair->baseline(), pair->current(), x, y, static_cast<int>(r),
                                          limit * 0.999)) {
            EXPECT_TRUE(fast) << x << "," << y << " r=" << r;
          }
        }
      }
    }
  }
}

// A region large enough for the pool: the same findings on one thread.
TEST(Noise, FindingsDoNotDependOnThreads) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> coin(0, 9);
  const std::uint64_t w = 700, h = 420;
  const RgbaBuffer a = make_image(w, h, [&](std::uint64_t x, std::uint64_t y) {
    return (x / 3 + y / 5) % 4 == 0 ? kInk : kWhite;
  });
  const RgbaBuffer b = make_image(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t shift = coin(rng) == 0 ? 1 : 0;
    return ((x + shift) / 3 + y / 5) % 4 == 0 ? kInk : (coin(rng) == 0 ? grey(0.4) : kWhite);
  });
  const auto pair = ImagePair::make(a.pixels, b.pixels, w, h);
  ASSERT_TRUE(pair);
  const auto mask = build_mask(a.pixels, b.pixels, w, h, DiffOptions{});
  ASSERT_TRUE(mask);
  const std::vector<NoiseRegion> regions = {{0, 0, w, h}, {10, 20, 300, 200}, {650, 400, 50, 20}};
  const auto pooled = judge_noise(*pair, mask->mask, regions, NoiseOptions{});
  par::limit_pool(1);
  const auto serial = judge_noise(*pair, mask->mask, regions, NoiseOptions{});
  par::limit_pool(0);
  ASSERT_TRUE(pooled && serial);
  for (std::size_t n = 0; n < regions.size(); ++n) {
    EXPECT_EQ((*pooled)[n].differing, (*serial)[n].differing);
    EXPECT_EQ((*pooled)[n].baseline_unmatched, (*serial)[n].baseline_unmatched);
    EXPECT_EQ((*pooled)[n].current_unmatched, (*serial)[n].current_unmatched);
    EXPECT_EQ((*pooled)[n].excused, (*serial)[n].excused);
  }
  EXPECT_GT((*pooled)[0].differing, 0u);
}

// Overlapping boxes: a pixel inside both an excused and an unexcused region
// stays unexcused; pixels outside every region stay unexcused.
TEST(Noise, UnexcusedCountsOverlapsAndStrays) {
  std::vector<std::uint8_t> mask(10 * 4, 0);
  mask[1 * 10 + 1] = 1;  // only in the excused box
  mask[1 * 10 + 4] = 1;  // in both boxes
  mask[1 * 10 + 7] = 1;  // only in the unexcused box
  mask[3 * 10 + 9] = 1;  // in no box
  const std::vector<NoiseRegion> regions = {{0, 0, 6, 3}, {3, 0, 6, 3}};
  std::vector<NoiseFinding> findings(2);
  findings[0].excused = true;
  EXPECT_EQ(count_unexcused(mask, 10, regions, findings), 3u);
  EXPECT_EQ(mask[1 * 10 + 1], EXCUSED_PIXEL);
  EXPECT_EQ(mask[1 * 10 + 4], UNEXCUSED);
  EXPECT_EQ(mask[1 * 10 + 7], UNEXCUSED);
  EXPECT_EQ(mask[3 * 10 + 9], 1);
}

}  // namespace
}  // namespace vexmire
