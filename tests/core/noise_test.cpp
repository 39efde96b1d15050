#include "noise/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clusters/clusters.hpp"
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
  out.unexcused =
      count_unexcused(mask->mask.span(), baseline.width, mask->count, regions, *findings);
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


// ---- the plain judgement ----------------------------------------------------
// judge_noise as it was first written: every pixel of a region tested in
// full, converted to YIQ where it is read, once with no shift and again for
// each shift. The fast judgement must find the same on any page.
namespace plain {

// A colour in the metric's YIQ space.
struct Yiq {
  double y = 0.0, i = 0.0, q = 0.0;
};

// The weights of the metric's squared sum.
constexpr double WY = 0.5053, WI = 0.299, WQ = 0.1957;

Yiq to_yiq(const std::uint8_t* p) noexcept {
  double r = p[0], g = p[1], b = p[2];
  if (p[3] != 255) {
    // Blended on white, so that a fading edge reads as a lighter colour.
    const double a = p[3] / 255.0;
    r = 255.0 + (r - 255.0) * a;
    g = 255.0 + (g - 255.0) * a;
    b = 255.0 + (b - 255.0) * a;
  }
  return {yiq_brightness(r, g, b), (r * 0.59597799 - g * 0.2741761) - b * 0.32180189,
          (r * 0.21147017 - g * 0.52261711) + b * 0.31114694};
}

double weighted_dot(const Yiq& a, const Yiq& b) noexcept {
  return ((WY * a.y) * b.y + (WI * a.i) * b.i) + (WQ * a.q) * b.q;
}

Yiq minus(const Yiq& a, const Yiq& b) noexcept { return {a.y - b.y, a.i - b.i, a.q - b.q}; }

// The metric's squared distance from v to the segment between a and b:
// the colours an edge shows while it slides between two pixels.
double segment_distance(const Yiq& v, const Yiq& a, const Yiq& b) noexcept {
  const Yiq u = minus(b, a), w = minus(v, a);
  const double uu = weighted_dot(u, u);
  double t = uu > 0.0 ? weighted_dot(w, u) / uu : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const Yiq d{w.y - t * u.y, w.i - t * u.i, w.q - t * u.q};
  return weighted_dot(d, d);
}

constexpr std::uint32_t MAX_RADIUS = 2;
constexpr std::uint32_t MAX_SIDE = 2 * MAX_RADIUS + 1;

// Findings' reasons, indexed by radius - 1.
constexpr std::array<std::string_view, 2> EXCUSED = {
    "edges moved by at most 1 px", "edges moved by at most 2 px"};
constexpr std::array<std::string_view, 2> CURRENT_NEW = {
    "content of the current image is not in the baseline within 1 px",
    "content of the current image is not in the baseline within 2 px"};
constexpr std::array<std::string_view, 2> BASELINE_GONE = {
    "content of the baseline is not in the current image within 1 px",
    "content of the baseline is not in the current image within 2 px"};
constexpr std::array<std::string_view, 2> BOTH = {
    "content differs in both images beyond 1 px", "content differs in both images beyond 2 px"};

// Rows of a region per task when it spreads over the pool.
constexpr std::uint64_t ROW_CHUNK = 16;

Yiq sum(const Yiq& a, const Yiq& b) noexcept { return {a.y + b.y, a.i + b.i, a.q + b.q}; }

// Runs of pixels compared by their ink: from three pixels (a stem spread
// over three columns) to five (a stroke with its anti-aliased neighbours).
constexpr int MIN_RUN = 3, MAX_RUN = 5;

// Whether the ink of run `f` became that of run `t` (n pixels each, masses
// within the limit) by moving at most `share` of a pixel. The ink that
// crosses the cut between pixels i and i + 1 is the difference of the two
// runs' sums up to i; summed over the cuts it is the ink times the distance
// it moved, which that share of the runs' contrast (the largest distance
// between two of their pixels) bounds. A stroke that jumps two pixels
// crosses two cuts whole; a glyph that changes shape moves its ink further
// still.
bool moved_within_a_pixel(const Yiq* f, const Yiq* t, int n, double share) noexcept {
  double contrast = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const Yiq d = minus(f[i], t[j]), e = minus(f[i], f[j]), g = minus(t[i], t[j]);
      contrast = std::max({contrast, weighted_dot(d, d), weighted_dot(e, e), weighted_dot(g, g)});
    }
  }
  // Summed in pixel order, so that the last bit does not depend on anything else.
  Yiq cut{};
  double moved = 0.0;
  for (int i = 0; i + 1 < n; ++i) {
    cut = sum(cut, minus(f[i], t[i]));
    moved += std::sqrt(weighted_dot(cut, cut));
  }
  return moved * moved <= (share * share) * contrast;
}

// A thin stroke drawn at another sub-pixel offset spreads over two pixels
// (or gathers from two into one): no single pixel matches, but a pair of
// pixels holding this one, side by side, one above the other or diagonal,
// carries the colour mass of a pair along the same line that holds the same
// pixel in the other image. Drawn half a pixel over with the rasteriser's
// contrast, a stem spreads over three pixels in one image and two in the
// other, and text placed at a fraction of a pixel may also land a whole
// pixel over: a run of three to five pixels holding this one carries the
// mass of the run `shift` away in the other image, its ink moved by at most
// one pixel within it. Lighter or darker ink changes the mass, and a glyph
// that changes shape moves its ink further than a run allows.
bool spread_to_neighbour(const ImageView& from, const ImageView& to, std::uint64_t x,
                         std::uint64_t y, double limit, Shift shift) noexcept {
  const std::int64_t width = static_cast<std::int64_t>(from.width());
  const std::int64_t height = static_cast<std::int64_t>(from.height());
  const std::int64_t px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  auto inside = [&](std::int64_t u, std::int64_t v) {
    return u >= 0 && v >= 0 && u < width && v < height;
  };
  auto at = [&](const ImageView& image, std::int64_t u, std::int64_t v) {
    return to_yiq(image.data() + 4 * (v * width + u));
  };
  const Yiq f = at(from, px, py), t = at(to, px, py);
  constexpr std::array<std::array<int, 2>, 4> AXES = {{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};
  for (const auto& [ex, ey] : AXES) {
    const bool before = inside(px - ex, py - ey), after = inside(px + ex, py + ey);
    if (!before && !after) continue;
    // The pairs (p - e, p) and (p, p + e) of each image, where they exist.
    std::array<Yiq, 2> from_pairs, to_pairs;
    int n = 0;
    if (before) {
      from_pairs[n] = sum(f, at(from, px - ex, py - ey));
      to_pairs[n++] = sum(t, at(to, px - ex, py - ey));
    }
    if (after) {
      from_pairs[n] = sum(f, at(from, px + ex, py + ey));
      to_pairs[n++] = sum(t, at(to, px + ex, py + ey));
    }
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const Yiq d = minus(from_pairs[a], to_pairs[b]);
        if (weighted_dot(d, d) <= limit) return true;
      }
    }
  }
  // A corner or a dot drawn at another offset in both directions spreads
  // over a 2 x 2 block: the blocks holding the pixel, compared the same way.
  std::array<Yiq, 4> from_blocks, to_blocks;
  int n = 0;
  for (std::int64_t by = py - 1; by <= py; ++by) {
    for (std::int64_t bx = px - 1; bx <= px; ++bx) {
      if (!inside(bx, by) || !inside(bx + 1, by + 1)) continue;
      from_blocks[n] = sum(sum(at(from, bx, by), at(from, bx + 1, by)),
                           sum(at(from, bx, by + 1), at(from, bx + 1, by + 1)));
      to_blocks[n++] = sum(sum(at(to, bx, by), at(to, bx + 1, by)),
                           sum(at(to, bx, by + 1), at(to, bx + 1, by + 1)));
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const Yiq d = minus(from_blocks[a], to_blocks[b]);
      if (weighted_dot(d, d) <= limit) return true;
    }
  }
  for (int length = MIN_RUN; length <= MAX_RUN; ++length) {
    for (const auto& [ex, ey] : AXES) {
      // Every run of `length` along the axis that holds p, and the run of the
      // other image `shift` away; their masses summed from the first pixel on.
      for (int k = length - 1; k >= 0; --k) {
        const std::int64_t sx = px - k * ex, sy = py - k * ey;
        const std::int64_t tx = sx + shift.dx, ty = sy + shift.dy;
        // A shift with a part along the run already moves the ink a pixel
        // that way: within the run it may then move three quarters of one,
        // so that a stroke two pixels over stays refused.
        const bool along = (ex != 0 && shift.dx != 0) || (ey != 0 && shift.dy != 0);
        const std::int64_t last = length - 1;
        if (!inside(sx, sy) || !inside(sx + last * ex, sy + last * ey) || !inside(tx, ty) ||
            !inside(tx + last * ex, ty + last * ey)) {
          continue;
        }
        std::array<Yiq, MAX_RUN> from_run, to_run;
        Yiq from_mass{}, to_mass{};
        for (int i = 0; i < length; ++i) {
          from_run[i] = at(from, sx + i * ex, sy + i * ey);
          to_run[i] = at(to, tx + i * ex, ty + i * ey);
          from_mass = sum(from_mass, from_run[i]);
          to_mass = sum(to_mass, to_run[i]);
        }
        const Yiq d = minus(from_mass, to_mass);
        if (weighted_dot(d, d) <= limit &&
            moved_within_a_pixel(from_run.data(), to_run.data(), length, along ? 0.75 : 1.0)) {
          return true;
        }
      }
    }
  }
  return false;
}


bool counterpart_plainly(const ImageView& from, const ImageView& to, std::uint64_t x,
                         std::uint64_t y, std::uint32_t radius, double limit,
                         Shift shift) noexcept {
  const std::uint64_t width = to.width(), height = to.height();
  const Yiq v = to_yiq(from.data() + 4 * (y * from.width() + x));
  const std::uint64_t x0 = x >= radius ? x - radius : 0, y0 = y >= radius ? y - radius : 0;
  const std::uint64_t x1 = std::min<std::uint64_t>(width - 1, x + radius);
  const std::uint64_t y1 = std::min<std::uint64_t>(height - 1, y + radius);
  const std::uint64_t w = x1 - x0 + 1, h = y1 - y0 + 1;

  // The window's colours, tested one by one on the way in: a pixel within
  // the limit is the common answer.
  std::array<Yiq, MAX_SIDE * MAX_SIDE> window;
  for (std::uint64_t j = 0; j < h; ++j) {
    const std::uint8_t* row = to.data() + 4 * ((y0 + j) * width + x0);
    for (std::uint64_t i = 0; i < w; ++i) {
      const Yiq c = to_yiq(row + 4 * i);
      const Yiq d = minus(v, c);
      if (weighted_dot(d, d) <= limit) return true;
      window[j * w + i] = c;
    }
  }
  // An edge between two pixels, side by side, one above the other or
  // diagonal: the colour it takes at a sub-pixel offset.
  for (std::uint64_t j = 0; j < h; ++j) {
    for (std::uint64_t i = 0; i < w; ++i) {
      const Yiq& a = window[j * w + i];
      if (i + 1 < w && segment_distance(v, a, window[j * w + i + 1]) <= limit) return true;
      if (j + 1 < h) {
        if (segment_distance(v, a, window[(j + 1) * w + i]) <= limit) return true;
        if (i + 1 < w && segment_distance(v, a, window[(j + 1) * w + i + 1]) <= limit) return true;
        if (i > 0 && segment_distance(v, a, window[(j + 1) * w + i - 1]) <= limit) return true;
      }
    }
  }
  return spread_to_neighbour(from, to, x, y, limit, shift);
}

Result<std::vector<NoiseFinding>> judge_noise_plainly(const ImagePair& pair,
                                                      std::span<const std::uint8_t> mask,
                                                      std::span<const NoiseRegion> regions,
                                                      const NoiseOptions& options) {
  if (!(options.threshold >= 0.0 && options.threshold <= 1.0))
    return fail(CompareError::invalid_argument("threshold must be in the range [0.0, 1.0]"));
  if (options.radius < 1 || options.radius > MAX_RADIUS)
    return fail(CompareError::invalid_argument("noise radius must be 1 or 2"));
  const std::uint64_t width = pair.width(), height = pair.height();
  if (mask.size() != pair.pixel_count())
    return fail(CompareError::invalid_argument("noise mask must hold one byte per pixel"));
  for (const NoiseRegion& r : regions) {
    if (r.x > width || r.width > width - r.x || r.y > height || r.height > height - r.y)
      return fail(CompareError::invalid_argument("noise region lies outside the image"));
  }

  const double limit = delta_limit(options.threshold);
  const std::size_t index = options.radius - 1;
  std::vector<NoiseFinding> findings(regions.size());
  // Pixels of a box beyond the threshold that the mask left out as
  // anti-aliasing are judged too: a changed glyph in light text draws most
  // of its new pixels where the anti-aliasing test sees an edge, and the
  // few it leaves in the mask all lie within a pixel of the old glyph.
  const std::span<const std::uint8_t> baseline = pair.baseline().pixels();
  const std::span<const std::uint8_t> current = pair.current().pixels();
  auto beyond = [&](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t k = 4 * (y * width + x);
    if (std::memcmp(baseline.data() + k, current.data() + k, 4) == 0) return false;
    return std::abs(pixel_delta(baseline, current, k, k, false)) > limit;
  };
  // The whole region is judged with one shift for its runs: no shift first,
  // then the eight of one pixel. Text placed at a fraction of a pixel moves
  // as one, so a single shift explains all of it; a changed glyph needs its
  // parts explained by different shifts and finds no single one.
  constexpr std::array<Shift, 9> SHIFTS = {
      {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
  for (std::size_t n = 0; n < regions.size(); ++n) {
    const NoiseRegion& r = regions[n];
    NoiseFinding& f = findings[n];
    for (const Shift shift : SHIFTS) {
      // The unshifted pass counts for the finding; a shifted one only asks
      // whether every pixel is explained, and stops at the first that is not
      // (which pixel that is may vary, the answer does not).
      const bool counting = shift.dx == 0 && shift.dy == 0;
      const Shift back{-shift.dx, -shift.dy};
      std::atomic<std::uint64_t> differing{0}, gone{0}, added{0};
      std::atomic<bool> failed{false};
      par::pixel_chunks(
          r.width * r.height, r.height, ROW_CHUNK, [&](std::uint64_t begin, std::uint64_t end) {
            std::uint64_t d = 0, g = 0, a = 0;
            for (std::uint64_t y = r.y + begin; y < r.y + end; ++y) {
              if (!counting && failed.load(std::memory_order_relaxed)) return;
              const std::uint8_t* row = mask.data() + y * width;
              for (std::uint64_t x = r.x; x < r.x + r.width; ++x) {
                if (row[x] != 0) {
                  ++d;
                } else if (!beyond(x, y)) {
                  continue;
                }
                g += !counterpart_plainly(pair.baseline(), pair.current(), x, y,
                                          options.radius, limit, shift);
                a += !counterpart_plainly(pair.current(), pair.baseline(), x, y,
                                          options.radius, limit, back);
                if (!counting && g + a != 0) {
                  failed.store(true, std::memory_order_relaxed);
                  return;
                }
              }
            }
            differing += d;
            gone += g;
            added += a;
          });
      if (counting) {
        f.differing = differing;
        f.baseline_unmatched = gone != 0;
        f.current_unmatched = added != 0;
        if (gone == 0 && added == 0) break;
      } else if (!failed) {
        // Explained with this shift; the finding keeps the unshifted count of
        // differing pixels.
        f.baseline_unmatched = false;
        f.current_unmatched = false;
        break;
      }
    }
    f.excused = !f.baseline_unmatched && !f.current_unmatched;
    f.reason = f.excused                ? EXCUSED[index]
               : !f.current_unmatched  ? BASELINE_GONE[index]
               : !f.baseline_unmatched ? CURRENT_NEW[index]
                                       : BOTH[index];
  }
  return findings;
}

}  // namespace plain

// A page of marks on white and the same page rendered again: each mark
// moved by a whole pixel, spread to a neighbour at a fraction of a pixel,
// redrawn, recoloured or left alone; crops of Chromium text pasted on it;
// and, on some pages, a block of colour noise that differs everywhere.
struct Page {
  std::uint64_t width = 0, height = 0;
  RgbaBuffer baseline, current;
};

Page noisy_page(std::uint64_t seed, std::uint64_t width, std::uint64_t height) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Rgba> a(width * height, kWhite), b(width * height, kWhite);
  auto blend = [](Rgba ink, double coverage) {
    auto c = [&](std::uint8_t v) {
      return static_cast<std::uint8_t>(255.0 - coverage * (255.0 - v) + 0.5);
    };
    return Rgba{c(ink.r), c(ink.g), c(ink.b), 255};
  };
  for (int n = 0; n < 160; ++n) {
    const int w = pick(2, 7), h = pick(2, 9);
    const int x0 = pick(2, static_cast<int>(width) - 12);
    const int y0 = pick(2, static_cast<int>(height) - 12);
    const Rgba ink{static_cast<std::uint8_t>(pick(0, 120)), static_cast<std::uint8_t>(pick(0, 120)),
                   static_cast<std::uint8_t>(pick(0, 160)), 255};
    std::vector<double> cover(static_cast<std::size_t>(w * h));
    for (double& c : cover) c = pick(0, 4) / 4.0;
    auto at = [&](int u, int v) {
      return u < 0 || v < 0 || u >= w || v >= h ? 0.0 : cover[static_cast<std::size_t>(v * w + u)];
    };
    const int kind = pick(0, 5);
    const int dx = pick(-1, 1), dy = pick(-1, 1);
    const double s = pick(1, 3) / 4.0;
    const Rgba other{static_cast<std::uint8_t>(pick(0, 255)), ink.g, ink.b, 255};
    for (int v = -1; v <= h; ++v) {
      for (int u = -1; u <= w; ++u) {
        const std::size_t k =
            static_cast<std::size_t>(y0 + v) * width + static_cast<std::size_t>(x0 + u);
        double was = at(u, v), now = was;
        Rgba now_ink = ink;
        switch (kind) {
          case 0: now = at(u - dx, v - dy); break;                        // a whole pixel over
          case 1: now = (1.0 - s) * at(u, v) + s * at(u - 1, v); break;   // spread to the right
          case 2: now = (1.0 - s) * at(u, v) + s * at(u, v + 1); break;   // spread upwards
          case 3: now = pick(0, 4) / 4.0; break;                           // redrawn
          case 4: now_ink = other; break;                                  // recoloured
          default: break;                                                  // left alone
        }
        if (was > 0.0) a[k] = blend(ink, was);
        if (now > 0.0) b[k] = blend(now_ink, now);
      }
    }
  }
  auto paste = [&](const RgbaBuffer& from, std::vector<Rgba>& to, std::uint64_t x0,
                   std::uint64_t y0) {
    const std::vector<Rgba> px = test::pixels_of(from);
    for (std::uint64_t y = 0; y < from.height; ++y)
      for (std::uint64_t x = 0; x < from.width; ++x)
        to[(y0 + y) * width + x0 + x] = px[y * from.width + x];
  };
  const std::pair<RgbaBuffer, RgbaBuffer> crops[] = {
      {from_hex(kHalfPixelBaseline), from_hex(kHalfPixelCurrent)},
      {from_hex(kRowUpBaseline), from_hex(kRowUpCurrent)},
      {from_hex(kGreyDigitBaseline), from_hex(kGreyDigitCurrent)},
      {from_hex(kSmallLetterBaseline), from_hex(kSmallLetterCurrent)}};
  for (int n = 0; n < 12; ++n) {
    const auto& [ca, cb] = crops[n % 4];
    const auto x0 = static_cast<std::uint64_t>(pick(0, static_cast<int>(width - ca.width)));
    const auto y0 = static_cast<std::uint64_t>(pick(0, static_cast<int>(height - ca.height)));
    paste(ca, a, x0, y0);
    paste(cb, b, x0, y0);
  }
  if (seed % 2 == 1) {
    // More pixels than a run could ever explain, in both directions.
    const auto x0 = static_cast<std::uint64_t>(pick(0, static_cast<int>(width) - 90));
    const auto y0 = static_cast<std::uint64_t>(pick(0, static_cast<int>(height) - 70));
    for (std::uint64_t y = y0; y < y0 + 70; ++y) {
      for (std::uint64_t x = x0; x < x0 + 90; ++x) {
        auto noise = [&] {
          auto byte = [&](int lo) { return static_cast<std::uint8_t>(pick(lo, 255)); };
          return Rgba{byte(0), byte(0), byte(0), byte(200)};
        };
        a[y * width + x] = noise();
        b[y * width + x] = noise();
      }
    }
  }
  auto image = [&](const std::vector<Rgba>& px) {
    return make_image(width, height,
                      [&](std::uint64_t x, std::uint64_t y) { return px[y * width + x]; });
  };
  return {width, height, image(a), image(b)};
}

// The judgement gives the plain judgement's findings, region for region,
// on any number of threads: for the clusters of the mask, boxes that
// overlap them, and the whole page (large enough to spread over the pool).
TEST(Noise, SameFindingsAsThePlainJudgement) {
  struct Setting {
    double threshold;
    std::uint32_t radius;
    bool include_aa;
  };
  const Setting settings[] = {{0.1, 1, false}, {0.1, 1, true}, {0.1, 2, false}, {0.05, 1, false}};
  std::uint64_t excused = 0, refused = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Page page = noisy_page(seed, 600, 440);
    const auto pair =
        ImagePair::make(page.baseline.pixels, page.current.pixels, page.width, page.height);
    ASSERT_TRUE(pair);
    for (const Setting& s : settings) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " threshold " << s.threshold
                                        << " radius " << s.radius << " include_aa "
                                        << s.include_aa);
      DiffOptions diff;
      diff.threshold = s.threshold;
      diff.include_aa = s.include_aa;
      const auto mask =
          build_mask(page.baseline.pixels, page.current.pixels, page.width, page.height, diff);
      ASSERT_TRUE(mask);
      const auto clusters = find_clusters(mask->mask, page.width, page.height, ClusterOptions{});
      ASSERT_TRUE(clusters);
      std::vector<NoiseRegion> regions = {{0, 0, page.width, page.height}, {100, 50, 400, 300}};
      for (const Cluster& c : clusters->clusters) {
        regions.push_back({c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height});
        if (c.bbox.x > 0 && c.bbox.y > 0)
          regions.push_back({c.bbox.x - 1, c.bbox.y - 1, c.bbox.width + 1, c.bbox.height + 1});
      }
      NoiseOptions options;
      options.threshold = s.threshold;
      options.include_aa = s.include_aa;
      options.radius = s.radius;
      const auto expected = plain::judge_noise_plainly(*pair, mask->mask, regions, options);
      ASSERT_TRUE(expected);
      for (const std::size_t threads : {1u, 2u, 3u, 0u}) {
        par::limit_pool(threads);
        const auto found = judge_noise(*pair, mask->mask, regions, options);
        par::limit_pool(0);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), regions.size());
        for (std::size_t n = 0; n < regions.size(); ++n) {
          SCOPED_TRACE(::testing::Message() << "threads " << threads << " region " << n);
          const NoiseFinding &f = (*found)[n], &e = (*expected)[n];
          EXPECT_EQ(f.excused, e.excused);
          EXPECT_EQ(f.reason, e.reason);
          EXPECT_EQ(f.differing, e.differing);
          EXPECT_EQ(f.baseline_unmatched, e.baseline_unmatched);
          EXPECT_EQ(f.current_unmatched, e.current_unmatched);
        }
      }
      for (const NoiseFinding& e : *expected) (e.excused ? excused : refused) += 1;
    }
  }
  // Both answers occur, so that the comparison means something.
  EXPECT_GT(excused, 20u);
  EXPECT_GT(refused, 20u);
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
  EXPECT_EQ(count_unexcused(mask, 10, 4, regions, findings), 3u);
  EXPECT_EQ(mask[1 * 10 + 1], EXCUSED_PIXEL);
  EXPECT_EQ(mask[1 * 10 + 4], UNEXCUSED);
  EXPECT_EQ(mask[1 * 10 + 7], UNEXCUSED);
  EXPECT_EQ(mask[3 * 10 + 9], 1);
}

// Bands of rows marked on the pool: tall and overlapping boxes across their
// edges, excused or not, mark as a plain pass over the boxes does.
TEST(Noise, UnexcusedMarksAsAPlainPassOnLargeMasks) {
  std::mt19937_64 rng(5);
  const std::uint64_t w = 1500, h = 900;
  std::vector<std::uint8_t> mask(w * h, 0);
  std::uint64_t differing = 0;
  for (auto& b : mask) differing += (b = rng() % 7 == 0 ? 1 : 0);
  std::vector<NoiseRegion> regions;
  std::vector<NoiseFinding> findings;
  for (int k = 0; k < 300; ++k) {
    const std::uint64_t x = rng() % w, y = rng() % h;
    regions.push_back({x, y, 1 + rng() % (w - x), 1 + rng() % std::min<std::uint64_t>(h - y, 400)});
    findings.emplace_back().excused = rng() % 3 != 0;
  }
  std::vector<std::uint8_t> want = mask;
  for (const bool excused : {false, true}) {
    for (std::size_t n = 0; n < regions.size(); ++n) {
      if (findings[n].excused != excused) continue;
      const NoiseRegion& r = regions[n];
      for (std::uint64_t y = r.y; y < r.y + r.height; ++y)
        for (std::uint64_t x = r.x; x < r.x + r.width; ++x)
          if (want[y * w + x] == 1) want[y * w + x] = excused ? EXCUSED_PIXEL : UNEXCUSED;
    }
  }
  const auto excused_pixels =
      static_cast<std::uint64_t>(std::count(want.begin(), want.end(), EXCUSED_PIXEL));
  EXPECT_EQ(count_unexcused(mask, w, differing, regions, findings), differing - excused_pixels);
  EXPECT_EQ(mask, want);
  EXPECT_GT(excused_pixels, 0u);
}

}  // namespace
}  // namespace vexmire
