/*
 * Tests the PNG codec. decode_png is checked against hand-worked pixels and against
 * reference_rgba, an independent conversion of fixture samples to 8-bit RGBA, across colour types,
 * bit depths, tRNS and interlacing. The decoder must also refuse non-PNG, truncated, oversized and
 * randomly mutated input. decode_png_pair is checked for the order of its results and errors, and
 * validate_rgba for its length and overflow rules. Fixture images are png::Image sample arrays
 * written to bytes by png::write, so each decode starts from known samples. The encoder tests
 * require only IHDR, IDAT and IEND chunks, valid filter bytes, lossless colour with alpha dropped,
 * and identical bytes whether compression runs on the TBB pool or on one thread.
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "png_fixture.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::pixels_of;
using test::Rgba;
using test::to_vector;
namespace png = test::png;

// Decodes bytes that should be a valid PNG. On failure it records a non-fatal failure with the
// error message and returns an empty RgbaBuffer, so the calling test still runs its own
// comparisons.
RgbaBuffer decode_ok(const std::vector<std::uint8_t>& bytes) {
  auto decoded = decode_png(bytes);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return decoded ? std::move(*decoded) : RgbaBuffer{};
}

// The stored samples converted to 8-bit RGBA by the rules of the format,
// written independently of the decoder.
std::vector<Rgba> reference_rgba(const png::Image& image) {
  const unsigned n = png::channels(image.colour_type);
  const unsigned depth = image.bit_depth;
  // Widens a sample to 8 bits. 16-bit values round to nearest by (v + 128) / 257: for example, 385
  // gives 513 / 257 = 1 and 386 gives 2. Lower depths multiply by 255 / (2^depth - 1), which
  // divides exactly for 1, 2, 4 and 8 bits (factors 255, 85, 17 and 1), so a 2-bit 2 becomes 170.
  const auto scale = [depth](unsigned v) -> std::uint8_t {
    if (depth == 16) return static_cast<std::uint8_t>((v + 128) / 257);
    return static_cast<std::uint8_t>(v * (255 / ((1u << depth) - 1)));
  };
  // Reads the i-th 16-bit big-endian value of the tRNS colour key. It is only called from the grey
  // and RGB branches, where tRNS holds two bytes per channel.
  const auto key = [&](unsigned i) {
    return unsigned{(*image.trns)[2 * i]} << 8 | (*image.trns)[2 * i + 1];
  };
  std::vector<Rgba> out;
  // Samples are interleaved, n per pixel in row-major order, so pixel p starts at p * n.
  for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p) {
    const std::uint16_t* s = &image.samples[p * n];
    switch (image.colour_type) {
      // The key is compared with the raw sample before scaling, so all 16 bits of a 16-bit sample
      // count.
      case 0: {
        const std::uint8_t g = scale(s[0]);
        const bool keyed = image.trns && s[0] == key(0);
        out.push_back({g, g, g, static_cast<std::uint8_t>(keyed ? 0 : 255)});
        break;
      }
      case 2: {
        const bool keyed = image.trns && s[0] == key(0) && s[1] == key(1) && s[2] == key(2);
        out.push_back(
            {scale(s[0]), scale(s[1]), scale(s[2]), static_cast<std::uint8_t>(keyed ? 0 : 255)});
        break;
      }
      // tRNS may be shorter than the palette; indices past its end stay opaque.
      case 3: {
        const auto& entry = image.palette[s[0]];
        const bool has_alpha = image.trns && s[0] < image.trns->size();
        out.push_back(
            {entry[0], entry[1], entry[2], has_alpha ? (*image.trns)[s[0]] : std::uint8_t{255}});
        break;
      }
      // Grey plus alpha scales both channels by the same rule and never consults tRNS.
      case 4: {
        const std::uint8_t g = scale(s[0]);
        out.push_back({g, g, g, scale(s[1])});
        break;
      }
      // The remaining colour type, RGBA (6) in every format used here, scales all four samples.
      default:
        out.push_back({scale(s[0]), scale(s[1]), scale(s[2]), scale(s[3])});
    }
  }
  return out;
}

// Width equals the sample count; height and colour type are left at png::Image's defaults.
png::Image grey(std::uint8_t depth, std::vector<std::uint16_t> samples) {
  png::Image image;
  image.width = static_cast<std::uint32_t>(samples.size());
  image.bit_depth = depth;
  image.samples = std::move(samples);
  return image;
}

// ---- decoding: hand-checked values ------------------------------------------

struct ValueCase {
  // Becomes the test name through the generator lambda, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  png::Image image;
  std::vector<Rgba> expected;
};

class DecodeValues : public testing::TestWithParam<ValueCase> {};

// Writes the fixture to PNG bytes, decodes them, and compares the size and every pixel with the
// hand-worked values.
TEST_P(DecodeValues, GivesTheStatedPixels) {
  const RgbaBuffer image = decode_ok(png::write(GetParam().image));
  EXPECT_EQ(image.width, GetParam().image.width);
  EXPECT_EQ(image.height, GetParam().image.height);
  EXPECT_EQ(pixels_of(image), GetParam().expected);
}

// Three palette entries but a one-byte tRNS, so only index 0 turns transparent and indices 1 and 2
// keep alpha 255.
png::Image palette_with_trns() {
  png::Image image;
  image.width = 3;
  image.colour_type = 3;
  image.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  image.trns = std::vector<std::uint8_t>{0};  // index 0 only
  image.samples = {0, 1, 2};
  return image;
}

// A two-pixel RGB image carrying a gAMA value. The cases expect the raw samples back for every
// gamma, so the decoder must apply no gamma correction.
png::Image with_gamma(std::uint32_t gamma) {
  png::Image image;
  image.width = 2;
  image.colour_type = 2;
  image.samples = {7, 100, 200, 255, 128, 1};
  image.gamma = gamma;
  return image;
}

// Stores key in tRNS as two big-endian bytes, the layout reference_rgba's key lambda reads back.
png::Image keyed_grey(std::uint8_t depth, std::vector<std::uint16_t> samples, std::uint16_t key) {
  png::Image image = grey(depth, std::move(samples));
  image.trns = std::vector<std::uint8_t>{static_cast<std::uint8_t>(key >> 8),
                                         static_cast<std::uint8_t>(key)};
  return image;
}

// Two RGB16 pixels that differ only in the low bit of blue, so only the first equals the key. Both
// scale to 18, 86, 154 (for example 0x1234 = 4660, and (4660 + 128) / 257 = 18), so only alpha
// reveals the full 16-bit comparison.
png::Image keyed_rgb16() {
  png::Image image;
  image.width = 2;
  image.colour_type = 2;
  image.bit_depth = 16;
  image.samples = {0x1234, 0x5678, 0x9abc, 0x1234, 0x5678, 0x9abd};
  image.trns = std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  return image;
}

// Alpha 128 and 129 round to (128 + 128) / 257 = 0 and (129 + 128) / 257 = 1, while grey 32896
// rounds to 128.
png::Image grey_alpha16() {
  png::Image image;
  image.width = 2;
  image.colour_type = 4;
  image.bit_depth = 16;
  image.samples = {32896, 128, 65535, 129};
  return image;
}

// In grey16_rounds_to_nearest, 65406 gives 65534 / 257 = 254 and 129 gives 257 / 257 = 1, pinning
// the rounding on both sides of a step.
INSTANTIATE_TEST_SUITE_P(
    Png, DecodeValues,
    testing::Values(
        ValueCase{"grey16_rounds_to_nearest",
                  grey(16, {32896, 128, 129, 385, 386, 65535, 65406}),
                  {{128, 128, 128, 255},
                   {0, 0, 0, 255},
                   {1, 1, 1, 255},
                   {1, 1, 1, 255},
                   {2, 2, 2, 255},
                   {255, 255, 255, 255},
                   {254, 254, 254, 255}}},
        ValueCase{"grey_alpha16_rounds_alpha_too",
                  grey_alpha16(),
                  {{128, 128, 128, 0}, {255, 255, 255, 1}}},
        ValueCase{"grey1",
                  grey(1, {0, 1, 1, 0}),
                  {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
        ValueCase{"grey2",
                  grey(2, {0, 1, 2, 3, 3}),
                  {{0, 0, 0, 255},
                   {85, 85, 85, 255},
                   {170, 170, 170, 255},
                   {255, 255, 255, 255},
                   {255, 255, 255, 255}}},
        ValueCase{"grey4",
                  grey(4, {1, 15, 8}),
                  {{17, 17, 17, 255}, {255, 255, 255, 255}, {136, 136, 136, 255}}},
        ValueCase{"palette_trns_covers_index_0_only",
                  palette_with_trns(),
                  {{10, 20, 30, 0}, {40, 50, 60, 255}, {70, 80, 90, 255}}},
        ValueCase{"grey8_colour_key",
                  keyed_grey(8, {5, 6, 5}, 5),
                  {{5, 5, 5, 0}, {6, 6, 6, 255}, {5, 5, 5, 0}}},
        ValueCase{
            "grey2_colour_key",
            keyed_grey(2, {2, 1, 2, 3}, 2),
            {{170, 170, 170, 0}, {85, 85, 85, 255}, {170, 170, 170, 0}, {255, 255, 255, 255}}},
        ValueCase{"grey16_colour_key_compares_all_16_bits",
                  keyed_grey(16, {0x0102, 0x0103}, 0x0102),
                  {{1, 1, 1, 0}, {1, 1, 1, 255}}},
        ValueCase{"rgb16_colour_key", keyed_rgb16(), {{18, 86, 154, 0}, {18, 86, 154, 255}}},
        ValueCase{"gama_ignored_low", with_gamma(1), {{7, 100, 200, 255}, {255, 128, 1, 255}}},
        ValueCase{
            "gama_ignored_typical", with_gamma(45455), {{7, 100, 200, 255}, {255, 128, 1, 255}}},
        ValueCase{
            "gama_ignored_high", with_gamma(1000000), {{7, 100, 200, 255}, {255, 128, 1, 255}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- decoding: every colour type and depth against the reference ----------

struct Format {
  // Colour type and bit depth of the generated image; trns asks random_image for a tRNS chunk.
  std::uint8_t colour_type, bit_depth;
  bool trns;
};

class DecodeFormats : public testing::TestWithParam<Format> {};

// Builds random samples from a seeded mt19937, so each seed gives the same image on every run.
// Palette images have at most five entries (two at 1 bit), and every sample is a valid index. With
// trns, palette images get up to three alpha values, and other types get a colour key equal to the
// first pixel.
png::Image random_image(const Format& format, std::uint32_t width, std::uint32_t height,
                        bool interlaced, unsigned seed) {
  std::mt19937 rng(seed);
  png::Image image;
  image.width = width;
  image.height = height;
  image.colour_type = format.colour_type;
  image.bit_depth = format.bit_depth;
  image.interlaced = interlaced;
  const unsigned n = png::channels(format.colour_type);
  // Samples lie in [0, limit): every value the depth allows, or only valid palette indices.
  const unsigned limit =
      format.colour_type == 3 ? std::min(5u, 1u << format.bit_depth) : (1u << format.bit_depth);
  image.samples.resize(std::size_t{width} * height * n);
  for (auto& s : image.samples) s = static_cast<std::uint16_t>(rng() % limit);
  if (format.colour_type == 3) {
    for (unsigned i = 0; i < limit; ++i) {
      image.palette.push_back({static_cast<std::uint8_t>(i * 50), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(255 - i)});
    }
    if (format.trns)
      image.trns = std::vector<std::uint8_t>{0, 77, 200}, image.trns->resize(std::min(3u, limit));
  } else if (format.trns) {
    // Key on the first pixel's colour so that some pixels match it.
    image.trns.emplace();
    // Each channel of pixel 0 enters the key as two big-endian bytes, the tRNS layout for grey and
    // RGB.
    for (unsigned c = 0; c < n; ++c) {
      image.trns->push_back(static_cast<std::uint8_t>(image.samples[c] >> 8));
      image.trns->push_back(static_cast<std::uint8_t>(image.samples[c]));
    }
    // Pixels 0, 3, 6 and so on copy pixel 0, so keyed pixels are mixed with unkeyed ones.
    for (std::size_t p = 0; p < image.samples.size() / n; p += 3) {
      for (unsigned c = 0; c < n; ++c) image.samples[p * n + c] = image.samples[c];
    }
  }
  return image;
}

// Each size is decoded twice against the reference computed from the plain samples: once plain,
// and once interlaced with split IDAT. Interlacing changes only the file layout, so both must give
// the same pixels.
TEST_P(DecodeFormats, MatchReferenceInterlacedOrNot) {
  // 13 x 11 leaves every Adam7 pass partly filled; 1 x 1 and 3 x 1 have
  // empty passes.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{13, 11}, {1, 1}, {3, 1}, {1, 9}};
  // A new seed for each size gives each size different content.
  unsigned seed = 1;
  for (const auto& [w, h] : sizes) {
    const png::Image plain = random_image(GetParam(), w, h, false, seed);
    png::Image interlaced = plain;
    interlaced.interlaced = true;
    interlaced.idat_size = 7;  // many small IDAT chunks
    const std::vector<Rgba> expected = reference_rgba(plain);
    EXPECT_EQ(pixels_of(decode_ok(png::write(plain))), expected) << w << "x" << h;
    EXPECT_EQ(pixels_of(decode_ok(png::write(interlaced))), expected) << w << "x" << h;
    ++seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Png, DecodeFormats,
    testing::Values(Format{0, 1, false}, Format{0, 2, false}, Format{0, 4, false},
                    Format{0, 8, false}, Format{0, 16, false}, Format{0, 1, true},
                    Format{0, 4, true}, Format{0, 8, true}, Format{0, 16, true},
                    Format{2, 8, false}, Format{2, 16, false}, Format{2, 8, true},
                    Format{2, 16, true}, Format{3, 1, false}, Format{3, 2, true},
                    Format{3, 4, true}, Format{3, 8, false}, Format{3, 8, true},
                    Format{4, 8, false}, Format{4, 16, false}, Format{6, 8, false},
                    Format{6, 16, false}),
    [](const auto& info) {
      // Produces names such as type3_depth4_trns.
      const Format& f = info.param;
      return "type" + std::to_string(f.colour_type) + "_depth" + std::to_string(f.bit_depth) +
             (f.trns ? "_trns" : "");
    });

// ---- decoding: bad input --------------------------------------------------

std::vector<std::uint8_t> small_png() {
  // A 5 x 4 8-bit RGBA image from seed 42, used as a known-good file to damage.
  return png::write(random_image({6, 8, false}, 5, 4, false, 42));
}

// Requires kind DecodePng, a non-empty detail text, and a message that is the fixed prefix plus
// that text. The what argument labels the failing case in the output.
void expect_decode_failure(std::span<const std::uint8_t> bytes, const std::string& what) {
  const auto decoded = decode_png(bytes);
  ASSERT_FALSE(decoded.has_value()) << what;
  EXPECT_EQ(decoded.error().kind(), CompareError::Kind::DecodePng) << what;
  EXPECT_FALSE(decoded.error().text().empty()) << what;
  EXPECT_EQ(decoded.error().message(), "failed to decode PNG: " + decoded.error().text()) << what;
}

TEST(DecodePng, RefusesNonPngInput) {
  std::vector<std::uint8_t> bad_signature = small_png();
  bad_signature[1] = 'Q';
  std::vector<std::uint8_t> bad_ihdr_crc = small_png();
  // IHDR data is 13 bytes after the 8-byte signature and the 8-byte length and type, so byte 29 is
  // the first byte of the IHDR checksum.
  bad_ihdr_crc[29] ^= 1;
  std::vector<std::uint8_t> bad_idat = small_png();
  // Byte 45 lies in the data of the chunk after IHDR. fix_crcs runs after the change, so this case
  // aims at the image-data checks rather than at a checksum.
  bad_idat[45] ^= 0xff;
  png::fix_crcs(bad_idat);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"jpeg", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xd9}},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
      {"webp", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
      {"signature only", {137, 80, 78, 71, 13, 10, 26, 10}},
      {"bad signature", bad_signature},
      {"bad IHDR checksum", bad_ihdr_crc},
      {"corrupt image data", bad_idat},
  };
  for (const auto& [name, bytes] : cases) expect_decode_failure(bytes, name);
}

// For plain and interlaced 16-bit RGB with 16-byte IDAT chunks, every shorter prefix of the file
// must fail.
TEST(DecodePng, EveryTruncationFails) {
  for (const bool interlaced : {false, true}) {
    png::Image image = random_image({2, 16, false}, 9, 7, interlaced, 7);
    image.idat_size = 16;
    const std::vector<std::uint8_t> bytes = png::write(image);
    // The decoder stops at the IEND type and never reads its checksum.
    for (std::size_t n = 0; n + 4 < bytes.size(); ++n) {
      expect_decode_failure(std::span(bytes).first(n), "prefix of " + std::to_string(n));
    }
    // The whole file must still decode, so the failures come from truncation alone.
    decode_ok(bytes);
  }
}

// A PNG whose header declares width x height, followed by a little image data.
std::vector<std::uint8_t> declared(std::uint32_t width, std::uint32_t height,
                                   std::uint8_t colour_type, std::uint8_t depth) {
  std::vector<std::uint8_t> out = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> ihdr;
  png::put_be32(ihdr, width);
  png::put_be32(ihdr, height);
  // Bit depth and colour type, followed by zero compression, filter and interlace methods, in IHDR
  // field order.
  ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, 0});
  png::put_chunk(out, "IHDR", ihdr);
  const std::uint8_t text[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  png::put_chunk(out, "tEXt", text);
  // A short zlib stream, far less data than the declared size needs.
  const std::uint8_t idat[] = {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
  png::put_chunk(out, "IDAT", idat);
  png::put_chunk(out, "IEND", {});
  return out;
}

// Every header asks for more than the 536870912-byte (2^29) limit. The whole message, including
// the declared size, must match.
TEST(DecodePng, RefusesImagesOverTheAllocationLimit) {
  // The limit is checked against the header before any pixel buffer
  // exists: under the sanitizers a 40 GB allocation would abort the test.
  struct Case {
    std::uint32_t width, height;
    std::uint8_t colour_type, depth;
    const char* message;
  };
  // 100000 x 100000 pixels at 4 output bytes is 40,000,000,000 bytes, and even 1-bit grey expands
  // to that. The 2147483647-wide cases require the same limit error at the largest 31-bit
  // dimensions.
  const Case cases[] = {
      {100000, 100000, 6, 8,
       "failed to decode PNG: image of 100000x100000 pixels exceeds the decoding memory limit "
       "of 536870912 bytes"},
      {100000, 100000, 0, 1,
       "failed to decode PNG: image of 100000x100000 pixels exceeds the decoding memory limit "
       "of 536870912 bytes"},
      {0x7fffffff, 0x7fffffff, 2, 16,
       "failed to decode PNG: image of 2147483647x2147483647 pixels exceeds the decoding "
       "memory limit of 536870912 bytes"},
      // 2^27 pixels of 8-bit RGBA are 512 MiB on their own.
      {16384, 8192, 6, 8,
       "failed to decode PNG: image of 16384x8192 pixels exceeds the decoding memory limit of "
       "536870912 bytes"},
      {0x7fffffff, 1, 0, 1,
       "failed to decode PNG: image of 2147483647x1 pixels exceeds the decoding memory limit "
       "of 536870912 bytes"},
      // 16-bit colour counts at its own depth: 8 bytes a pixel, 576 MB here,
      // although the 8-bit RGBA result alone would fit.
      {9000, 8000, 6, 16,
       "failed to decode PNG: image of 9000x8000 pixels exceeds the decoding memory limit of "
       "536870912 bytes"},
      {9000, 8000, 2, 16,
       "failed to decode PNG: image of 9000x8000 pixels exceeds the decoding memory limit of "
       "536870912 bytes"},
  };
  // Only the message is compared, since it carries both the declared size and the limit.
  for (const Case& c : cases) {
    const auto decoded = decode_png(declared(c.width, c.height, c.colour_type, c.depth));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

// 2000 x 1000 RGBA8 needs 8,000,000 bytes, well under the limit, so the failure must come from the
// data and not from the size check.
TEST(DecodePng, HeaderWithinTheLimitButShortDataFails) {
  // Within the limit the buffer is allocated and the missing data reported.
  expect_decode_failure(declared(2000, 1000, 6, 8), "short image data");
}

// Mutates five seed files over 3000 rounds. Each result must be either a buffer that passes
// validate_rgba or a DecodePng error. The seeds cover palettes, colour keys, interlaced 16-bit
// data, split IDAT and a gAMA chunk.
TEST(DecodePng, RandomMutationsGiveAnImageOrDecodePng) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const Format f : {Format{6, 8, false}, Format{0, 16, true}, Format{3, 4, true},
                         Format{2, 8, true}, Format{4, 16, false}}) {
    png::Image image = random_image(f, 11, 6, f.bit_depth == 16, 3);
    image.idat_size = 40;
    image.gamma = 45455;
    seeds.push_back(png::write(image));
  }
  // A fixed seed makes the mutations identical on every run, so any failure reproduces.
  std::mt19937 rng(2024);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          bytes[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(rng()));
          break;
        default:
          // Truncation keeps at least one byte, so rng() % bytes.size() in the next edit never
          // divides by zero.
          bytes.resize(std::max<std::size_t>(at, 1));
          break;
      }
    }
    // Mostly with repaired checksums, so the damage reaches the decoder's
    // structural and image-data checks.
    if (rng() % 4 != 0) png::fix_crcs(bytes);
    const auto result = decode_png(bytes);
    if (result) {
      ++decoded;
      EXPECT_TRUE(validate_rgba(result->width, result->height, result->pixels.size()));
    } else {
      EXPECT_EQ(result.error().kind(), CompareError::Kind::DecodePng);
    }
  }
  // The number of mutants that still decoded goes into the test report; it is not asserted.
  RecordProperty("decoded", decoded);
}

// ---- pairs ------------------------------------------------------------------

TEST(DecodePngPair, EqualsTwoSingleDecodesBaselineFirst) {
  // Different formats and sizes, one of them interlaced, so a swapped or mixed-up pair shows in
  // the widths and pixels.
  const auto a = png::write(random_image({6, 8, false}, 7, 3, false, 1));
  const auto b = png::write(random_image({0, 16, false}, 4, 9, true, 2));
  const auto pair = decode_png_pair(a, b);
  ASSERT_TRUE(pair.has_value());
  const RgbaBuffer first = decode_ok(a), second = decode_ok(b);
  EXPECT_EQ(pair->first.width, 7u);
  EXPECT_EQ(pair->second.width, 4u);
  EXPECT_EQ(to_vector(pair->first.pixels), to_vector(first.pixels));
  EXPECT_EQ(to_vector(pair->second.pixels), to_vector(second.pixels));
}

// When both inputs fail, the first argument's error comes back. When only one fails, its error
// comes back whichever side it is on.
TEST(DecodePngPair, BaselineErrorWins) {
  const auto good = small_png();
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> jpeg(64, 0xd8);
  const auto expected_empty = decode_png(empty).error();
  const auto expected_jpeg = decode_png(jpeg).error();
  // The two errors must differ, or the checks below could not tell which input's error was
  // returned.
  ASSERT_NE(expected_empty, expected_jpeg);
  EXPECT_EQ(decode_png_pair(empty, jpeg).error(), expected_empty);
  EXPECT_EQ(decode_png_pair(jpeg, empty).error(), expected_jpeg);
  EXPECT_EQ(decode_png_pair(good, jpeg).error(), expected_jpeg);
  EXPECT_EQ(decode_png_pair(jpeg, good).error(), expected_jpeg);
}

// ---- validate_rgba --------------------------------------------------------

struct ValidateCase {
  // 64-bit fields, so the cases can reach products that overflow.
  std::uint64_t width, height, length;
  const char* message;  // nullptr: valid
};

class ValidateRgba : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateRgba, Checks) {
  const ValidateCase& c = GetParam();
  const auto result = validate_rgba(c.width, c.height, c.length);
  if (c.message == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// 2^31 is one past the largest PNG dimension, and 2^32 is one past any 32-bit value.
constexpr std::uint64_t P31 = std::uint64_t{1} << 31, P32 = std::uint64_t{1} << 32;

// Length must equal width x height x 4. P31 x P31 x 4 is 2^64 and overflows, while P31 x (P31 - 1)
// x 4 = 2^64 - 2^33 = 18446744065119617024 still fits and is reported only as a wrong length.
// Zero-area images are valid with length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateRgba,
    testing::Values(
        ValidateCase{10, 10, 400, nullptr}, ValidateCase{0, 5, 0, nullptr},
        ValidateCase{5, 0, 0, nullptr}, ValidateCase{0, 0, 0, nullptr},
        ValidateCase{10, 10, 399,
                     "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399"},
        ValidateCase{10, 10, 401,
                     "invalid RGBA buffer length: expected 400 bytes for 10x10, got 401"},
        ValidateCase{0, 5, 4, "invalid RGBA buffer length: expected 0 bytes for 0x5, got 4"},
        ValidateCase{P32, P32, 0, "image dimensions overflowed"},
        ValidateCase{P31, P31, 0, "image dimensions overflowed"},
        ValidateCase{P31, P31 - 1, 0,
                     "invalid RGBA buffer length: expected 18446744065119617024 bytes for "
                     "2147483648x2147483647, got 0"},
        ValidateCase{~std::uint64_t{0}, 2, 0, "image dimensions overflowed"}));

// ---- drop_alpha and encode_png ----------------------------------------------

TEST(DropAlpha, KeepsColourBytesOfCompleteGroups) {
  // Ten bytes are two whole RGBA groups plus two stray bytes, which are dropped along with the
  // alpha bytes.
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 0, 4, 5, 6, 255, 7, 8};
  EXPECT_EQ(to_vector(drop_alpha(rgba)), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(drop_alpha({}).empty());
}

// Reads a big-endian 32-bit value at the given offset, the byte order PNG uses for chunk lengths
// and header fields.
std::uint32_t be32_at(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v[at]} << 24 | std::uint32_t{v[at + 1]} << 16 |
         std::uint32_t{v[at + 2]} << 8 | v[at + 3];
}

// IHDR, one or more IDAT, IEND: the only chunks the encoder may write.
void expect_critical_chunks_only(const std::vector<std::uint8_t>& png) {
  const std::vector<std::string> types = png::chunk_types(png);
  // At least IHDR, one IDAT and IEND.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT") << i;
}

// The image data inflated by zlib itself, which also checks the stream's
// Adler-32; empty when the stream is not one whole valid zlib stream.
std::vector<std::uint8_t> inflate_idats(const std::vector<std::uint8_t>& png,
                                        std::size_t expected_size) {
  std::vector<std::uint8_t> stream;
  // Chunks start after the 8-byte signature. Each is a 4-byte length, a 4-byte type, its data and
  // a 4-byte checksum, so it carries 12 bytes of framing. The loop stops when fewer than 12 bytes
  // remain.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = be32_at(png, pos);
    if (std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0) {
      stream.insert(stream.end(), png.begin() + pos + 8, png.begin() + pos + 8 + length);
    }
    pos += 12 + length;
  }
  // One spare byte makes a stream that inflates too far show up as a size mismatch or an
  // uncompress failure, never as an exact match.
  std::vector<std::uint8_t> raw(expected_size + 1);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, stream.data(), stream.size()) != Z_OK) return {};
  raw.resize(raw_size);
  return raw;
}

TEST(EncodePng, WritesOpaqueRgbWithOnlyCriticalChunks) {
  // The two pixels have alpha 0 and 128. The encoder writes plain RGB, so both decode with alpha
  // 255.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 0, 0, 0, 255, 128};
  const auto encoded = encode_png(rgba, 2, 1);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const std::vector<std::uint8_t>& bytes = *encoded;
  expect_critical_chunks_only(bytes);
  // IHDR data starts at byte 16: width, then height, then bit depth at 24, colour type at 25 and
  // interlace method at 28.
  EXPECT_EQ(be32_at(bytes, 16), 2u);
  EXPECT_EQ(be32_at(bytes, 20), 1u);
  EXPECT_EQ(bytes[24], 8);  // bit depth
  EXPECT_EQ(bytes[25], 2);  // truecolour
  EXPECT_EQ(bytes[28], 0);  // not interlaced
  EXPECT_EQ(pixels_of(decode_ok(bytes)), (std::vector<Rgba>{{255, 0, 0, 255}, {0, 0, 255, 255}}));
}

TEST(EncodePng, RoundTripIsBitIdentical) {
  // Decode a fixture, encode it, decode again: the colour bytes survive
  // exactly and the second encode reproduces the first.
  const RgbaBuffer source = test::make_image(301, 77, [](std::uint64_t x, std::uint64_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(x ^ y),
                static_cast<std::uint8_t>(y * 3), static_cast<std::uint8_t>(x)};
  });
  // Source alpha varies with x and is dropped by the encoder, so only colour bytes are compared
  // after decoding.
  const auto first = encode_png(source.pixels, source.width, source.height);
  ASSERT_TRUE(first.has_value());
  expect_critical_chunks_only(*first);

  const RgbaBuffer decoded = decode_ok(*first);
  ASSERT_EQ(decoded.width, source.width);
  ASSERT_EQ(decoded.height, source.height);
  EXPECT_EQ(to_vector(drop_alpha(decoded.pixels)), to_vector(drop_alpha(source.pixels)));
  // The decoded image has alpha 255 everywhere, yet it must encode to the same bytes as the
  // source, so the output depends only on colour.
  const auto second = encode_png(decoded.pixels, decoded.width, decoded.height);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

// Images large enough to be compressed in several chunks on the pool.
struct LargeCase {
  const char* name;
  std::uint64_t width, height;
  // Called once per pixel; noise is one draw from the test's generator.
  Rgba (*pixel)(std::uint64_t x, std::uint64_t y, std::uint32_t noise);
  // Makes gtest print the case by its name instead of its raw bytes.
  friend void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }
};

// Like a difference image: long runs of repeated rows (some differing from
// the row above only in alpha), bands of varied rows, blocks of colour.
Rgba page(std::uint64_t x, std::uint64_t y, std::uint32_t noise) {
  // Rows 0-39 of each 97-row period are flat grey, and row 20 differs from its neighbours only in
  // alpha.
  if (y % 97 < 40) return Rgba{230, 230, 230, static_cast<std::uint8_t>(y % 97 == 20 ? 7 : 255)};
  if (x > 200 && x < 400 && y > 300 && y < 600) return Rgba{255, 0, 0, 255};
  // Rows 40-69 outside the red block form a gradient band; the remaining rows take their colour
  // from the noise draw.
  if (y % 97 < 70) {
    const auto v = static_cast<std::uint8_t>(x * 3 + y * 5);
    return Rgba{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(x / 3), 200};
  }
  return Rgba{static_cast<std::uint8_t>(noise), static_cast<std::uint8_t>(noise >> 8), 40,
              static_cast<std::uint8_t>(noise >> 16)};
}

// Incompressible colours: more image data than fits one IDAT chunk.
Rgba noise(std::uint64_t, std::uint64_t, std::uint32_t noise) {
  return Rgba{static_cast<std::uint8_t>(noise), static_cast<std::uint8_t>(noise >> 8),
              static_cast<std::uint8_t>(noise >> 16), static_cast<std::uint8_t>(noise >> 24)};
}

// A mostly blank page: stretches of equal rows longer than a chunk, some
// differing from the rows around them only in alpha, between thin bands.
Rgba blank(std::uint64_t x, std::uint64_t y, std::uint32_t noise) {
  // The first four rows of each 300-row period come from page. The rest are flat, with alpha 255
  // in the first half of each 600-row period and 3 in the second.
  if (y % 300 < 4) return page(x, y, noise);
  return Rgba{250, 250, 250, static_cast<std::uint8_t>(y % 600 < 300 ? 255 : 3)};
}

class EncodeLargeTest : public testing::TestWithParam<LargeCase> {};

// Requires identical bytes from encoding on the default TBB pool and inside a one-thread arena. It
// then checks chunk types, filter bytes, lossless colour, and agreement with the fixture encoder.
TEST_P(EncodeLargeTest, PoolMatchesSerialAndRoundTrips) {
  const LargeCase& c = GetParam();
  // A fixed seed gives the same image on every run; each pixel consumes one draw even where its
  // function ignores it.
  std::mt19937 rng(7);
  const RgbaBuffer source = test::make_image(
      c.width, c.height, [&](std::uint64_t x, std::uint64_t y) { return c.pixel(x, y, rng()); });

  const auto pooled = encode_png(source.pixels, c.width, c.height);
  // One thread: the chunks are compressed one after the other.
  Result<std::vector<std::uint8_t>> serial;
  tbb::task_arena(1).execute([&] { serial = encode_png(source.pixels, c.width, c.height); });
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
  ASSERT_TRUE(serial.has_value()) << serial.error().message();
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print both
  // multi-megabyte buffers.
  EXPECT_TRUE(*pooled == *serial);
  expect_critical_chunks_only(*pooled);

  // Each raw row is one filter-type byte followed by 3 bytes per pixel; 700 pixels give 2101
  // bytes.
  const std::size_t row = c.width * 3 + 1;
  const std::vector<std::uint8_t> raw = inflate_idats(*pooled, row * c.height);
  ASSERT_EQ(raw.size(), row * c.height);
  // PNG defines only filter types 0 to 4.
  for (std::size_t y = 0; y < c.height; ++y) EXPECT_LE(raw[y * row], 4) << "filter of row " << y;

  const RgbaBuffer decoded = decode_ok(*pooled);
  ASSERT_EQ(decoded.width, c.width);
  ASSERT_EQ(decoded.height, c.height);
  const std::vector<std::uint8_t> rgb = to_vector(drop_alpha(source.pixels));
  EXPECT_TRUE(to_vector(drop_alpha(decoded.pixels)) == rgb);

  // The same pixels as the plain encoder of the test fixtures writes them.
  png::Image plain;
  plain.width = static_cast<std::uint32_t>(c.width);
  plain.height = static_cast<std::uint32_t>(c.height);
  plain.colour_type = 2;
  plain.samples.assign(rgb.begin(), rgb.end());
  plain.level = 1;
  // The fixture's level-1 RGB encoding of the same colours must decode to exactly the same RGBA
  // pixels, alpha included.
  EXPECT_TRUE(to_vector(decode_ok(png::write(plain)).pixels) == to_vector(decoded.pixels));
}

// The case names describe each shape relative to the compression chunks: single rows or columns,
// one pixel, odd widths, and long blank stretches.
INSTANTIATE_TEST_SUITE_P(
    Images, EncodeLargeTest,
    testing::Values(LargeCase{"page", 700, 900, page}, LargeCase{"noise", 700, 900, noise},
                    LargeCase{"one_column", 1, 5000, page}, LargeCase{"one_row", 90000, 1, page},
                    LargeCase{"one_pixel", 1, 1, noise}, LargeCase{"odd_width", 333, 129, page},
                    LargeCase{"rows_wider_than_a_chunk", 100003, 3, page},
                    LargeCase{"many_narrow_chunks", 5, 70000, page},
                    LargeCase{"many_wide_chunks", 2047, 700, page},
                    LargeCase{"blank_stretches", 1000, 2000, blank}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks run in a fixed order. Dimension overflow comes first, then each dimension fitting 32
// bits (height 2^32 is reported even with width 0), then the 1..2147483647 PNG range, then the
// buffer length; 3 x 3 needs 36 bytes.
TEST(EncodePng, RefusesWhatPngCannotHold) {
  struct Case {
    std::uint64_t width, height, length;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, 0, "failed to encode PNG: image width 0 is outside the PNG range 1..2147483647"},
      {0, 5, 0, "failed to encode PNG: image width 0 is outside the PNG range 1..2147483647"},
      {5, 0, 0, "failed to encode PNG: image height 0 is outside the PNG range 1..2147483647"},
      {P31, 1, P31 * 4,
       "failed to encode PNG: image width 2147483648 is outside the PNG range 1..2147483647"},
      {1, P31, P31 * 4,
       "failed to encode PNG: image height 2147483648 is outside the PNG range 1..2147483647"},
      {P32, 0, 0, "image width is too large"},
      {0, P32, 0, "image height is too large"},
      {P32, 1, P32 * 4, "image width is too large"},
      {P32, P32, 0, "image dimensions overflowed"},
      {3, 3, 35, "invalid RGBA buffer length: expected 36 bytes for 3x3, got 35"},
  };
  for (const Case& c : cases) {
    // Only the length is read before any failure here.
    static const std::uint8_t dummy[64] = {};
    // Lengths equal width x height x 4 wherever the dimensions are meant to pass, so only the
    // intended check can fail.
    const auto result = encode_png(std::span(dummy, c.length), c.width, c.height);
    ASSERT_FALSE(result.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vexmire
