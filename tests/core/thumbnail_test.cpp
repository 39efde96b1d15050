/*
 * Tests make_thumbnail, encode_webp_lossless, crop_top_left and resize_lanczos3 from the codec
 * module. Thumbnails are decoded back with libwebp and compared pixel by pixel, with alpha
 * expected to be 255. Scaled cases are compared against resize_lanczos3's own output, which the
 * lossless encoding preserves. Unscaled cases are compared against the source pattern's top-left
 * corner. Error tests pin exact messages and the order in which checks fire. Lanczos tests compare
 * one-axis resizing with a double-precision reference filter and check how exact halves round.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::make_image;
using test::pixel_at;
using test::Rgba;
using test::solid_image;

// 2^32 is one past the largest 32-bit value; it is used to trip the dimension and side-size
// checks.
constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;

// The channels wrap modulo 256, so neighbouring pixels differ and a misplaced pixel shows up.
// Alpha is x+100 rather than 255, so the tests also see alpha being replaced.
Rgba pattern(std::uint64_t x, std::uint64_t y) {
  return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 3),
          static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x + 100)};
}

// When libwebp fails this stays at zero sides and no pixels, so the callers' size assertions fail
// instead of reading bad memory.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& webp) {
  Decoded d;
  // WebPDecodeRGBA allocates the pixel buffer and writes the sides. The buffer is copied out and
  // then released with WebPFree.
  std::uint8_t* p = WebPDecodeRGBA(webp.data(), webp.size(), &d.width, &d.height);
  if (p == nullptr) return {};
  // The sides come back as int; widening each to size_t before multiplying keeps the byte count
  // out of int arithmetic.
  d.rgba.assign(p, p + std::size_t(d.width) * std::size_t(d.height) * 4);
  WebPFree(p);
  return d;
}

// Reduces a result to one comparable string: "ok" on success, otherwise the error message.
std::string message_of(const Result<std::vector<std::uint8_t>>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Reads a little-endian 32-bit value at a byte offset, the layout RIFF sizes and the VP8L header
// use. For example, the bytes 0x10 0 0 0 give 16.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// One sizing case: the source sides, the options, the expected decoded sides, and whether the
// output is a plain top-left crop instead of a scaled image.
struct SizeCase {
  const char* name;
  std::uint64_t width, height;
  ThumbnailOptions options;
  int want_width, want_height;
  bool unscaled;  // the thumbnail is the top-left corner of the source
};

class ThumbnailSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizeTest, SizeAndPixels) {
  const SizeCase& c = GetParam();
  const RgbaBuffer image = make_image(c.width, c.height, pattern);
  const auto webp = make_thumbnail(image.pixels, c.width, c.height, c.options);
  ASSERT_TRUE(webp.has_value()) << webp.error().message();
  const Decoded d = decode(*webp);
  ASSERT_EQ(d.width, c.want_width);
  ASSERT_EQ(d.height, c.want_height);
  // For scaled cases the expected picture is rebuilt by resizing to max_width wide and to the
  // aspect-keeping height, rounded to nearest and at least 1. For example, 400x301 at width 200
  // gives 150.5, which rounds to 151. A max_height crop only keeps the first rows, so the loop
  // below reads just the decoded rows.
  if (!c.unscaled) {
    // Lossless: the scaled picture survives the round trip exactly.
    auto scaled = resize_lanczos3(
        image.pixels, c.width, c.height, c.options.max_width,
        std::max<std::uint64_t>(1, std::uint64_t(std::round(double(c.options.max_width) *
                                                            double(c.height) / double(c.width)))));
    ASSERT_TRUE(scaled.has_value());
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        Rgba want = pixel_at(*scaled, c.options.max_width, x, y);
        // The thumbnail drops alpha, so every decoded pixel is opaque.
        want.a = 255;
        ASSERT_EQ(pixel_at(d.rgba, d.width, x, y), want) << x << "," << y;
      }
    }
    return;
  }
  // For unscaled cases the thumbnail is the source's top-left corner, so pattern(x, y) is expected
  // directly.
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      Rgba want = pattern(x, y);
      want.a = 255;
      ASSERT_EQ(pixel_at(d.rgba, d.width, x, y), want) << x << "," << y;
    }
  }
}

// Builds ThumbnailOptions in field order: max_width, then the optional max_height, min_width and
// min_height.
ThumbnailOptions opts(std::uint64_t max_width, std::optional<std::uint64_t> max_height = {},
                      std::optional<std::uint64_t> min_width = {},
                      std::optional<std::uint64_t> min_height = {}) {
  return {max_width, max_height, min_width, min_height};
}

// A source no wider than max_width is kept. A wider one is scaled to max_width, with the height
// clamped to 1 (1000x1 would give 0.2 rows), and max_height then crops from the top. If the scaled
// height would fall below min_height, or max_width is below min_width, the source is cropped
// instead. So 2000x300 with min_height 100 keeps 300 rows, while exactly reaching the minimum
// (2000x300 to 30 rows) still scales.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbnailSizeTest,
    ::testing::Values(
        SizeCase{"WithinBounds", 100, 50, opts(200), 100, 50, true},
        SizeCase{"HalfRoundsUp", 400, 301, opts(200), 200, 151, false},
        SizeCase{"HeightAtLeastOne", 1000, 1, opts(200), 200, 1, false},
        SizeCase{"ScaledThenTopCrop", 400, 301, opts(200, 100), 200, 100, false},
        SizeCase{"EqualWidthNotScaled", 200, 300, opts(200), 200, 300, true},
        SizeCase{"EqualWidthTopCrop", 200, 300, opts(200, 100), 200, 100, true},
        SizeCase{"CropInsteadOfLow", 2000, 300, opts(200, {}, {}, 100), 200, 300, true},
        SizeCase{"CropInsteadCapped", 2000, 300, opts(200, 120, {}, 100), 200, 120, true},
        SizeCase{"EqualMinHeightScales", 2000, 300, opts(200, {}, {}, 30), 200, 30, false},
        SizeCase{"CropInsteadOfNarrow", 400, 100, opts(200, {}, 201), 200, 100, true},
        SizeCase{"EqualMinWidthScales", 400, 100, opts(200, {}, 200), 200, 50, false},
        SizeCase{"NarrowImageIsNeverCropped", 50, 40, opts(200, {}, 300, 300), 50, 40, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A fully transparent colour keeps its RGB after thumbnailing. Alpha is discarded rather than
// composited, so the 3x2 image decodes to 6 opaque pixels, 24 bytes.
TEST(ThumbnailTest, AlphaIsDroppedNotBlended) {
  const RgbaBuffer image = solid_image(3, 2, {10, 20, 30, 0});
  const auto webp = make_thumbnail(image.pixels, 3, 2, opts(200));
  ASSERT_TRUE(webp.has_value());
  const Decoded d = decode(*webp);
  ASSERT_EQ(d.rgba.size(), 24u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pixel_at(d.rgba, 3, i % 3, i / 3), (Rgba{10, 20, 30, 255}));
}

TEST(ThumbnailTest, SimpleLosslessContainer) {
  for (const auto& [w, h] : {std::pair{3, 2}, std::pair{100, 50}, std::pair{1, 1}}) {
    // Transparent pixels: the encoder still must not mark alpha as used.
    const RgbaBuffer image = make_image(w, h, pattern);
    const auto webp = make_thumbnail(image.pixels, w, h, opts(200));
    ASSERT_TRUE(webp.has_value());
    const std::vector<std::uint8_t>& b = *webp;
    // 12 bytes of RIFF header, an 8-byte chunk header, the signature byte and the 4-byte VP8L
    // header make 25.
    ASSERT_GE(b.size(), 25u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WEBP", 4), 0);
    EXPECT_EQ(std::memcmp(b.data() + 12, "VP8L", 4), 0);
    // This is the VP8L payload size at offset 16. RIFF pads an odd payload with one byte, hence
    // chunk % 2.
    const std::uint32_t chunk = le32(b, 16);
    // One chunk only: no VP8X, no alpha or metadata chunk after it.
    EXPECT_EQ(b.size(), 20 + chunk + chunk % 2);
    // The RIFF size counts from offset 8: the 4-byte WEBP tag, the 8-byte chunk header, then the
    // padded payload.
    EXPECT_EQ(le32(b, 4), 12 + chunk + chunk % 2);
    // This is the VP8L signature byte.
    EXPECT_EQ(b[20], 0x2f);
    // The header packs width-1 in bits 0-13, height-1 in bits 14-27, the alpha-is-used flag in bit
    // 28 and a 3-bit version above it. For example, w=3 is stored as 2.
    const std::uint32_t header = le32(b, 21);
    EXPECT_EQ((header & 0x3fff) + 1, std::uint32_t(w));
    EXPECT_EQ(((header >> 14) & 0x3fff) + 1, std::uint32_t(h));
    EXPECT_EQ((header >> 28) & 1, 0u) << "alpha-is-used";
    EXPECT_EQ(header >> 29, 0u) << "version";
  }
}

// Each case breaks one more check than the next, which pins the order. The product overflowing is
// reported before a wrong buffer length, the length before max_width, and max_width before
// max_height. A 2^32 side whose product is 0 passes those checks and is refused as too large,
// while 0x0 reaches the encoder.
TEST(ThumbnailTest, ChecksRunInOrderWithExactMessages) {
  const RgbaBuffer image = solid_image(4, 4, {1, 2, 3, 4});
  // This buffer is one byte short of the 4*4*4 = 64 a 4x4 image needs.
  const std::vector<std::uint8_t> short_buffer(63);
  struct Case {
    std::span<const std::uint8_t> pixels;
    std::uint64_t width, height;
    ThumbnailOptions options;
    std::string message;
  };
  const Case cases[] = {
      {image.pixels, TWO_32, TWO_32, opts(0, 0), "image dimensions overflowed"},
      {short_buffer, 4, 4, opts(0, 0),
       "invalid RGBA buffer length: expected 64 bytes for 4x4, got 63"},
      {image.pixels, 4, 4, opts(0, 0), "thumbnail max_width must be > 0"},
      {image.pixels, 4, 4, opts(1, 0), "thumbnail max_height must be > 0"},
      {{}, 0, 0, opts(200), "failed to encode WebP: picture has invalid width/height"},
      {{}, TWO_32, 0, opts(200), "image width is too large"},
      {{}, 0, TWO_32, opts(200), "image height is too large"},
      {{}, TWO_32, 0, opts(200, 5, 1, 1), "image width is too large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(make_thumbnail(c.pixels, c.width, c.height, c.options)), c.message);
  }
}

// The encoder's limit is 16383 per side; a long page scaled to the width
// limit can exceed it unless max_height cuts it.
TEST(ThumbnailTest, LongPageNeedsAHeightBound) {
  // Scaling 201 wide to 200 gives 16500*200/201, about 16418 rows, past 16383. With max_height
  // 16383 the result is cropped to exactly that limit.
  const RgbaBuffer page = solid_image(201, 16500, {9, 8, 7, 255});
  EXPECT_EQ(message_of(make_thumbnail(page.pixels, 201, 16500, opts(200))),
            "failed to encode WebP: picture has invalid width/height");
  const auto bounded = make_thumbnail(page.pixels, 201, 16500, opts(200, 16383));
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  const Decoded d = decode(*bounded);
  EXPECT_EQ(d.width, 200);
  EXPECT_EQ(d.height, 16383);
  // The last pixel of the last row shows the whole cropped height was encoded.
  EXPECT_EQ(pixel_at(d.rgba, 200, 199, 16382), (Rgba{9, 8, 7, 255}));
}

// A picture the encoder would refuse is refused before any copy of it is
// made: the buffers here are far shorter than they claim, so reading them
// would fault.
TEST(ThumbnailTest, SidesBeyondTheEncoderAreRefusedBeforeAnyCopy) {
  static const std::uint8_t block[4] = {};
  const auto fake = [](std::uint64_t w, std::uint64_t h) {
    return std::span<const std::uint8_t>(block, w * h * 4);
  };
  struct Case {
    std::uint64_t width, height;
    ThumbnailOptions options;
  };
  // After sizing, each case still leaves a side above 16383, so all of them must fail with the
  // encoder's message without reading pixels.
  const Case cases[] = {
      {100, 1000000, opts(200)},               // kept at its size
      {100, 1000000, opts(200, 20000)},        // kept, a bound above the limit
      {16384, 2, opts(20000)},                 // too wide, kept
      {300, 1000000, opts(200, {}, 250)},      // cropped instead of scaled
      {20000, 300, opts(20000, 5, 30000, 1)},  // cropped, still too wide
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(make_thumbnail(fake(c.width, c.height), c.width, c.height, c.options)),
              "failed to encode WebP: picture has invalid width/height")
        << c.width << "x" << c.height;
  }
}

// Sides of 16383 pass; 16384 or 0 on either side fails with the encoder's message. The input here
// is 3 bytes per pixel.
TEST(EncodeWebpTest, RefusesSidesOutsideTheEncoderRange) {
  // One zeroed buffer of 16384 three-byte pixels serves every case, and each span takes only 3*w*h
  // of it.
  const std::vector<std::uint8_t> rgb(3 * 16384);
  EXPECT_TRUE(encode_webp_lossless({rgb.data(), 3 * 16383}, 1, 16383).has_value());
  EXPECT_TRUE(encode_webp_lossless({rgb.data(), 3 * 16383}, 16383, 1).has_value());
  for (const auto& [w, h] : {std::pair{16384, 1}, std::pair{1, 16384}, std::pair{0, 1}}) {
    const auto r = encode_webp_lossless({rgb.data(), std::size_t(3 * w * h)}, w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to encode WebP: picture has invalid width/height");
  }
}

TEST(CropTopLeftTest, CopiesTheCornerRows) {
  const RgbaBuffer image = make_image(5, 4, pattern);
  // Keeps the 3x2 corner of a 5-wide image: rows are read at stride 5 and written packed at stride
  // 3.
  const Bytes crop = crop_top_left(image.pixels, 5, 3, 2);
  ASSERT_EQ(crop.size(), 3u * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel_at(crop, 3, x, y), pattern(x, y));
  }
}

struct ResizeCase {
  std::uint64_t width, height, new_width, new_height;
};

class LanczosTest : public ::testing::TestWithParam<ResizeCase> {};

// Straight alpha: a transparent constant colour keeps its colour exactly.
TEST_P(LanczosTest, ConstantImageStaysConstant) {
  const ResizeCase c = GetParam();
  for (const Rgba colour : {Rgba{200, 17, 90, 0}, Rgba{255, 0, 255, 255}, Rgba{1, 254, 128, 77}}) {
    const RgbaBuffer image = solid_image(c.width, c.height, colour);
    const auto out = resize_lanczos3(image.pixels, c.width, c.height, c.new_width, c.new_height);
    ASSERT_TRUE(out.has_value());
    // The output is tightly packed at new_width*new_height*4 bytes.
    ASSERT_EQ(out->size(), c.new_width * c.new_height * 4);
    for (std::uint64_t i = 0; i < c.new_width * c.new_height; ++i) {
      ASSERT_EQ(pixel_at(*out, c.new_width, i % c.new_width, i / c.new_width), colour) << i;
    }
  }
}

// Resampling along one axis only, against the filter evaluated in double.
TEST_P(LanczosTest, OneAxisMatchesDoublePrecisionFilterWithinOneLevel) {
  const ResizeCase c = GetParam();
  // The fixed seed keeps the random image, and so any failure, reproducible.
  std::mt19937 rng(3);
  const RgbaBuffer image = make_image(c.width, c.height, [&](std::uint64_t, std::uint64_t) {
    return Rgba{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
  });
  // Reference Lanczos-3 kernel: sinc(x)*sinc(x/3) for |x| below 3, otherwise 0, with sinc(0) taken
  // as 1.
  auto kernel = [](double x) {
    auto sinc = [](double v) {
      return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v);
    };
    return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
  };
  // One-dimensional reference resample. Output i is centred at (i+0.5)*from/to in source
  // coordinates. When shrinking, the kernel is stretched by that ratio, and the weighted sum is
  // divided by the total weight and clamped to [0, 255]. For example, going from 37 to 10 gives
  // ratio 3.7, so output 0 centres at 1.85 and uses sources within 11.1 of it.
  auto sample = [&](std::uint64_t from, std::uint64_t to, std::uint64_t i, auto&& source) {
    const double ratio = double(from) / double(to), scale = std::max(ratio, 1.0);
    const double centre = (double(i) + 0.5) * ratio;
    double sum = 0, weights = 0;
    for (std::uint64_t j = 0; j < from; ++j) {
      const double w = kernel((double(j) + 0.5 - centre) / scale);
      sum += w * source(j);
      weights += w;
    }
    return std::clamp(sum / weights, 0.0, 255.0);
  };
  // One axis changes per call, the height when columns is true and the width otherwise, so the
  // one-dimensional reference applies exactly.
  for (const bool columns : {true, false}) {
    const std::uint64_t nw = columns ? c.width : c.new_width;
    const std::uint64_t nh = columns ? c.new_height : c.height;
    const auto out = resize_lanczos3(image.pixels, c.width, c.height, nw, nh);
    ASSERT_TRUE(out.has_value());
    for (std::uint64_t y = 0; y < nh; ++y) {
      for (std::uint64_t x = 0; x < nw; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          const double want =
              columns ? sample(c.height, nh, y,
                               [&](std::uint64_t j) {
                                 return double(image.pixels[(j * c.width + x) * 4 + ch]);
                               })
                      : sample(c.width, nw, x, [&](std::uint64_t j) {
                          return double(image.pixels[(y * c.width + j) * 4 + ch]);
                        });
          // The allowed error of half a level plus a small epsilon means each result is the
          // reference rounded to nearest, either way on near-ties.
          ASSERT_LE(std::fabs((*out)[(y * nw + x) * 4 + ch] - want), 0.5 + 1e-3)
              << (columns ? "column " : "row ") << x << "," << y << " ch " << ch;
        }
      }
    }
  }
}

// The sizes cover shrinking, enlarging, identical sides, a 1x1 source and very unequal aspect
// ratios.
INSTANTIATE_TEST_SUITE_P(Sizes, LanczosTest,
                         ::testing::Values(ResizeCase{37, 23, 10, 5}, ResizeCase{1000, 3, 200, 1},
                                           ResizeCase{5, 5, 13, 9}, ResizeCase{64, 64, 64, 64},
                                           ResizeCase{1, 1, 3, 2}, ResizeCase{7, 400, 3, 31}));

// Two samples halved to one weigh 0.5 each exactly, so every channel lands
// on a half: it rounds away from zero, not to even and not down.
TEST(LanczosTest, HalvesRoundAwayFromZero) {
  // Each channel averages to n+0.5: 2.5 must become 3, 0.5 must become 1, 254.5 must become 255,
  // and 6.5 must become 7.
  const Rgba first{2, 0, 254, 6}, second{3, 1, 255, 7};
  const Rgba want{3, 1, 255, 7};
  // The pair is halved along each axis in turn.
  for (const auto& [w, h] : {std::pair{2, 1}, std::pair{1, 2}}) {
    const RgbaBuffer image = make_image(
        w, h, [&](std::uint64_t x, std::uint64_t y) { return x + y == 0 ? first : second; });
    const auto out = resize_lanczos3(image.pixels, w, h, 1, 1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(pixel_at(*out, 1, 0, 0), want) << w << "x" << h;
  }
}

// Source width is checked before source height, then target width before target height. An empty
// buffer claiming 2x2 passes every side check and is refused when the image buffer is created.
TEST(LanczosTest, ChecksSidesInOrder) {
  auto message = [](std::uint64_t w, std::uint64_t h, std::uint64_t nw, std::uint64_t nh) {
    const auto r = resize_lanczos3({}, w, h, nw, nh);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(TWO_32, TWO_32, TWO_32, TWO_32), "image width is too large");
  EXPECT_EQ(message(0, TWO_32, TWO_32, TWO_32), "image height is too large");
  EXPECT_EQ(message(0, 0, TWO_32, TWO_32), "image width is too large");
  EXPECT_EQ(message(0, 0, 0, TWO_32), "image height is too large");
  EXPECT_EQ(message(2, 2, 1, 1), "failed to resize image: failed to create image buffer");
}

}  // namespace
}  // namespace vexmire
