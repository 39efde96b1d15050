// The fast PNG path against libspng: the same pixels or the same error for
// generated files of every format and for mutated ones, and the SSE2
// unfilter against a plain one.
#include "codec/png_fast.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deflate_fixture.hpp"
#include "png_fixture.hpp"

namespace vexmire {
namespace {

namespace png = test::png;

// ---- the unfilter kernels against the PNG definition -----------------------

// Unfilters one line in place, byte by byte, as the PNG standard writes it.
void plain_unfilter(std::uint8_t type, std::uint8_t* line, const std::uint8_t* prev,
                    std::size_t bytes, unsigned bpp) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const int a = i >= bpp ? line[i - bpp] : 0;
    const int b = prev[i];
    const int c = i >= bpp ? prev[i - bpp] : 0;
    const int predictor = type == 1   ? a
                          : type == 2 ? b
                          : type == 3 ? (a + b) / 2
                          : type == 4 ? png::paeth_predictor(a, b, c)
                                      : 0;
    line[i] = static_cast<std::uint8_t>(line[i] + predictor);
  }
}

TEST(PngFastUnfilter, MatchesThePlainUnfilter) {
  std::mt19937 rng(11);
  // Values near the ends of the byte range and equal neighbours reach every
  // branch of the Paeth choice; the lengths cover the vector tails.
  const auto value = [&] {
    const std::uint8_t picks[] = {0, 1, 127, 128, 254, 255};
    return rng() % 3 == 0 ? picks[rng() % 6] : static_cast<std::uint8_t>(rng());
  };
  for (unsigned bpp = 1; bpp <= 4; ++bpp) {
    for (std::uint8_t type = 0; type <= 4; ++type) {
      for (std::size_t pixels : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 100}) {
        // The output lies `shift` bytes before the filtered line in the same
        // buffer (0: in place), as in the decoder; 99: a separate buffer.
        for (std::size_t shift : {0, 1, 3, 16, 99}) {
          const std::size_t bytes = pixels * bpp;
          std::vector<std::uint8_t> prev(bytes), filtered(bytes);
          for (auto& v : prev) v = value();
          for (auto& v : filtered) v = value();
          std::vector<std::uint8_t> expected = filtered;
          plain_unfilter(type, expected.data(), prev.data(), bytes, bpp);

          std::vector<std::uint8_t> buffer(bytes + 16);
          std::vector<std::uint8_t> separate(bytes);
          const std::size_t at = shift == 99 ? 0 : shift;
          std::copy(filtered.begin(), filtered.end(), buffer.begin() + at);
          std::uint8_t* dst = shift == 99 ? separate.data() : buffer.data();
          png_fast::unfilter_scanline(type, dst, buffer.data() + at, prev.data(), bytes, bpp);
          EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + bytes), expected)
              << "bpp " << bpp << " type " << int{type} << " pixels " << pixels << " shift "
              << shift;
        }
      }
    }
  }
}

TEST(PngFastUnfilter, PaethPredictsEveryNeighbourTriple) {
  // Pixel 1 of a two-pixel line sees a = pixel 0, b = prev[1], c = prev[0];
  // the four channels of pixel 0 take four values of a at once.
  for (int b = 0; b < 256; ++b) {
    for (int c = 0; c < 256; ++c) {
      const std::uint8_t prev[8] = {std::uint8_t(c), std::uint8_t(c), std::uint8_t(c),
                                    std::uint8_t(c), std::uint8_t(b), std::uint8_t(b),
                                    std::uint8_t(b), std::uint8_t(b)};
      for (int a = 0; a < 256; a += 4) {
        std::uint8_t line[8] = {};
        for (int j = 0; j < 4; ++j) line[j] = static_cast<std::uint8_t>(a + j - c);
        png_fast::unfilter_scanline(4, line, line, prev, 8, 4);
        for (int j = 0; j < 4; ++j) {
          ASSERT_EQ(line[4 + j], png::paeth_predictor(a + j, b, c))
              << a + j << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(PngFastUnfilter, PaethPairMatchesThePlainUnfilter) {
  std::mt19937 rng(12);
  for (unsigned bpp = 1; bpp <= 4; ++bpp) {
    for (std::size_t pixels : {1, 2, 5, 16, 41}) {
      const std::size_t bytes = pixels * bpp;
      std::vector<std::uint8_t> prev(bytes), first(bytes), second(bytes);
      for (auto* v : {&prev, &first, &second}) {
        for (auto& byte : *v) byte = static_cast<std::uint8_t>(rng() % 3 ? rng() : 255);
      }
      std::vector<std::uint8_t> want0 = first, want1 = second;
      plain_unfilter(4, want0.data(), prev.data(), bytes, bpp);
      plain_unfilter(4, want1.data(), want0.data(), bytes, bpp);
      std::vector<std::uint8_t> got0(bytes), got1(bytes);
      png_fast::unfilter_paeth_pair(got0.data(), first.data(), prev.data(), got1.data(),
                                    second.data(), bytes, bpp);
      EXPECT_EQ(got0, want0) << "bpp " << bpp << " pixels " << pixels;
      EXPECT_EQ(got1, want1) << "bpp " << bpp << " pixels " << pixels;
    }
  }
}

// ---- both paths on generated files -----------------------------------------

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

// Whether the fast path decodes `bytes` itself rather than handing it back.
bool fast_path_takes(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr;
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return false;
  const auto result = png_fast::decode(ctx.get(), ihdr, bytes);
  return result.has_value() && result->has_value();
}

// Decoding into a caller's buffer gives decode_png's pixels or error.
void expect_same_into(std::span<const std::uint8_t> bytes, const std::string& what) {
  const Result<RgbaBuffer> whole = decode_png(bytes);
  const Result<PngSize> size = png_size(bytes);
  // A damaged header may declare a large image: its buffer stays untouched,
  // and a buffer that should be filled starts with a pattern that shows a
  // pixel left unwritten.
  Bytes out = Bytes::uninitialized(size ? size->width * size->height * 4 : 0);
  if (whole) std::fill(out.begin(), out.end(), std::uint8_t{0xa5});
  const Result<void> into = decode_png_into(bytes, out.span());
  ASSERT_EQ(into.has_value(), whole.has_value()) << what;
  if (whole) {
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole->pixels.begin(), whole->pixels.end()))
        << what;
  } else {
    EXPECT_EQ(into.error().message(), whole.error().message()) << what;
  }
}

// Both paths give the same pixels or the same error, and so does decoding
// into a caller's buffer; returns whether the file decoded.
bool expect_same_answer(std::span<const std::uint8_t> bytes, const std::string& what) {
  expect_same_into(bytes, what);
  const Result<RgbaBuffer> fast = decode_png(bytes);
  const Result<RgbaBuffer> slow = png_fast::decode_png_libspng(bytes);
  EXPECT_EQ(fast.has_value(), slow.has_value()) << what;
  if (fast.has_value() && slow.has_value()) {
    EXPECT_EQ(fast->width, slow->width) << what;
    EXPECT_EQ(fast->height, slow->height) << what;
    EXPECT_TRUE(std::equal(fast->pixels.begin(), fast->pixels.end(), slow->pixels.begin(),
                           slow->pixels.end()))
        << what;
    return true;
  }
  if (!fast.has_value() && !slow.has_value()) {
    EXPECT_EQ(fast.error().kind(), slow.error().kind()) << what;
    EXPECT_EQ(fast.error().message(), slow.error().message()) << what;
  }
  return false;
}

// A run of files through both paths, which must agree on each.
struct Tally {
  int decoded = 0, fast = 0, total = 0;
  void add(const std::vector<std::uint8_t>& bytes, const std::string& what) {
    decoded += expect_same_answer(bytes, what);
    fast += fast_path_takes(bytes);
    ++total;
  }
  // Both outcomes are well represented: each in at least 1 / `share` of
  // the files, as is the fast path.
  void expect_both_outcomes(int share, const char* files) const {
    EXPECT_GT(decoded, total / share);
    EXPECT_LT(decoded, total - total / share);
    EXPECT_GT(fast, total / share);
    std::printf("%d of %d %s decoded, %d by the fast path\n", decoded, total, files, fast);
  }
};

png::Image random_image(std::uint8_t colour_type, std::uint8_t depth, std::uint32_t width,
                        std::uint32_t height, unsigned seed) {
  std::mt19937 rng(seed);
  png::Image image;
  image.width = width;
  image.height = height;
  image.colour_type = colour_type;
  image.bit_depth = depth;
  const unsigned limit = colour_type == 3 ? std::min(6u, 1u << depth) : 1u << depth;
  image.samples.resize(std::size_t{width} * height * png::channels(colour_type));
  // Runs of equal samples as well as noise, so that every filter predicts
  // both well and badly.
  std::uint16_t last = 0;
  for (auto& s : image.samples) s = last = rng() % 4 == 0 ? last : rng() % limit;
  for (unsigned i = 0; colour_type == 3 && i < limit; ++i) {
    image.palette.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                             static_cast<std::uint8_t>(i)});
  }
  return image;
}

struct Format {
  std::uint8_t colour_type, bit_depth;
};

constexpr Format FORMATS[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

bool fast_format(const png::Image& image) {
  return image.bit_depth == 8 && image.colour_type != 3 && !image.interlaced && !image.trns;
}

TEST(PngFastDecode, SameAnswerOnEveryFormatFilterAndLayout) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},   {1, 9},  {3, 1},
                                                           {13, 11}, {64, 5}, {257, 3}};
  const std::vector<std::vector<std::uint8_t>> filter_patterns = {
      {0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1}, {4, 4, 4, 2, 4, 4, 1}};
  unsigned seed = 1;
  int taken = 0;
  for (const Format& format : FORMATS) {
    for (const auto& [w, h] : sizes) {
      for (const auto& filters : filter_patterns) {
        for (const bool interlaced : {false, true}) {
          for (const std::size_t idat_size : {std::size_t{1} << 20, std::size_t{7}}) {
            png::Image image = random_image(format.colour_type, format.bit_depth, w, h, ++seed);
            image.filters = filters;
            image.interlaced = interlaced;
            image.idat_size = idat_size;
            image.level = seed % 3 == 0 ? 0 : 6;  // stored blocks too
            const auto bytes = png::write(image);
            const std::string what = "type " + std::to_string(format.colour_type) + " depth " +
                                     std::to_string(format.bit_depth) + " " + std::to_string(w) +
                                     "x" + std::to_string(h) + " seed " + std::to_string(seed);
            EXPECT_TRUE(expect_same_answer(bytes, what));
            EXPECT_EQ(fast_path_takes(bytes), fast_format(image)) << what;
            taken += fast_format(image);
          }
        }
      }
    }
  }
  EXPECT_GT(taken, 300);
}

TEST(PngFastDecode, LeavesColourKeysAndAncillaryChunksToLibspng) {
  png::Image rgb = random_image(2, 8, 9, 4, 3);
  rgb.trns = std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3};
  rgb.filters = {4};
  EXPECT_TRUE(expect_same_answer(png::write(rgb), "keyed RGB"));
  EXPECT_FALSE(fast_path_takes(png::write(rgb)));

  // Ancillary chunks before the image data are read by libspng either way.
  png::Image grey = random_image(0, 8, 9, 4, 4);
  grey.gamma = 45455;
  grey.filters = {1, 2};
  EXPECT_TRUE(expect_same_answer(png::write(grey), "grey with gAMA"));
  EXPECT_TRUE(fast_path_takes(png::write(grey)));
}

// ---- both paths on hand-made deflate streams --------------------------------

// Streams that a compressor never writes but that a hand (or a fuzzer) can:
// each decodes to the zero bytes of a 128x80 RGBA image where the inflater
// is lenient, so the fast path must not be more lenient than libspng.
namespace deflate = test::deflate;
using deflate::BitWriter;
using deflate::Code;
using deflate::complete_lengths;

constexpr std::uint32_t STREAM_WIDTH = 128, STREAM_HEIGHT = 80;
constexpr std::size_t STREAM_BYTES = STREAM_HEIGHT * (STREAM_WIDTH * 4 + 1);

// An 8-bit PNG (RGBA unless told) with the zlib stream as its image data.
std::vector<std::uint8_t> png_of_stream(const std::vector<std::uint8_t>& zlib,
                                        std::uint32_t width = STREAM_WIDTH,
                                        std::uint32_t height = STREAM_HEIGHT,
                                        std::uint8_t colour_type = 6) {
  std::vector<std::uint8_t> out = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> ihdr;
  png::put_be32(ihdr, width);
  png::put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
  png::put_chunk(out, "IHDR", ihdr);
  png::put_chunk(out, "IDAT", zlib);
  png::put_chunk(out, "IEND", {});
  return out;
}

void fixed_header(BitWriter& out, bool final = true) {
  out.bits(final, 1);
  out.bits(1, 2);
}

// A final fixed block with the zero bytes, after a block in `out`.
void fixed_zeros(BitWriter& out, std::size_t count) {
  fixed_header(out);
  const Code lit = deflate::fixed_literal_code();
  deflate::zeros(out, lit, deflate::fixed_distance_code(), count);
  lit.put(out, 256);
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lengths of a literal/length code with every symbol: 286 codewords.
std::vector<std::uint8_t> literal_lengths() { return complete_lengths(286, 9); }
std::vector<std::uint8_t> distance_lengths() { return complete_lengths(30, 5); }

// A final dynamic block of the zero bytes with these code lengths, sent
// plainly, and used by the codes `lit` and `dist` (the header's by default).
void dynamic_zeros(BitWriter& out, const std::vector<std::uint8_t>& literals,
                   const std::vector<std::uint8_t>& distances, unsigned distance = 1,
                   const Code* dist = nullptr) {
  const auto [lit, header_dist] = deflate::dynamic_block(out, true, literals, distances);
  deflate::zeros(out, lit, dist ? *dist : header_dist, STREAM_BYTES, false, distance);
  lit.put(out, 256);
}

// After a header that sent these codes: the zero bytes and end-of-block.
void zeros_after_header(BitWriter& out, const std::vector<std::uint8_t>& distances) {
  const Code lit(literal_lengths());
  deflate::zeros(out, lit, Code(distances), STREAM_BYTES);
  lit.put(out, 256);
}

// A block whose literal/length code is end-of-block alone, a one-bit
// codeword, sent as `codeword`; then the zero bytes in a fixed block.
void lone_end_of_block(BitWriter& out, std::uint32_t codeword) {
  std::vector<std::uint8_t> literals(257, 0);
  literals[256] = 1;
  deflate::dynamic_block(out, false, literals, {0});
  out.code(codeword, 1);
  fixed_zeros(out, STREAM_BYTES);
}

// A fixed block: zeros, then a copy coded with a length and distance symbol
// and zero extra bits, then zeros to the end.
void fixed_with_copy(BitWriter& out, std::size_t before, unsigned length_symbol, unsigned length,
                     unsigned distance_symbol, unsigned distance_extra_bits) {
  fixed_header(out);
  const Code lit = deflate::fixed_literal_code(), dist = deflate::fixed_distance_code();
  deflate::zeros(out, lit, dist, before);
  lit.put(out, length_symbol);
  if (length_symbol > 264 && length_symbol < 285) out.bits(0, (length_symbol - 261) / 4);
  dist.put(out, distance_symbol);
  out.bits(0, distance_extra_bits);
  deflate::zeros(out, lit, dist, STREAM_BYTES - before - length, true);
  lit.put(out, 256);
}

struct StreamCase {
  const char* name;
  bool libspng_decodes;
  void (*write)(BitWriter&);
  unsigned window = 7;
};

const StreamCase STREAM_CASES[] = {
    {"plain dynamic block", true,
     [](BitWriter& out) { dynamic_zeros(out, literal_lengths(), distance_lengths()); }},
    {"287 literal/length codes", false,
     [](BitWriter& out) { dynamic_zeros(out, complete_lengths(287, 9), distance_lengths()); }},
    {"288 literal/length codes", false,
     [](BitWriter& out) { dynamic_zeros(out, complete_lengths(288, 9), distance_lengths()); }},
    {"31 distance codes", false,
     [](BitWriter& out) { dynamic_zeros(out, literal_lengths(), complete_lengths(31, 5)); }},
    {"32 distance codes", false,
     [](BitWriter& out) { dynamic_zeros(out, literal_lengths(), complete_lengths(32, 5)); }},
    {"fixed code, length symbol 286", false,
     [](BitWriter& out) { fixed_with_copy(out, 1, 286, 258, 0, 0); }},
    {"fixed code, length symbol 287", false,
     [](BitWriter& out) { fixed_with_copy(out, 1, 287, 258, 0, 0); }},
    {"fixed code, distance symbol 30", false,
     [](BitWriter& out) { fixed_with_copy(out, 40000, 257, 3, 30, 13); }},
    {"fixed code, distance symbol 31", false,
     [](BitWriter& out) { fixed_with_copy(out, 40000, 257, 3, 31, 13); }},
    {"one literal/length codeword, sent as 0", true,
     [](BitWriter& out) { lone_end_of_block(out, 0); }},
    {"one literal/length codeword, sent as 1", false,
     [](BitWriter& out) { lone_end_of_block(out, 1); }},
    {"one distance codeword, sent as 0", true,
     [](BitWriter& out) {
       const Code sent({0, 1});  // symbol 1 (distance 2) as 0
       dynamic_zeros(out, literal_lengths(), {0, 1}, 2, &sent);
     }},
    {"one distance codeword, sent as 1", false,
     [](BitWriter& out) {
       const Code sent({1, 1});  // symbol 1 (distance 2) as 1
       dynamic_zeros(out, literal_lengths(), {0, 1}, 2, &sent);
     }},
    {"no distance codes, a copy", false,
     [](BitWriter& out) {
       const Code sent({1});  // one bit for the missing codeword
       dynamic_zeros(out, literal_lengths(), {0}, 1, &sent);
     }},
    {"no end-of-block codeword", false,
     [](BitWriter& out) {
       std::vector<std::uint8_t> literals = complete_lengths(285, 9);
       literals.insert(literals.begin() + 256, 0);
       const auto [lit, dist] = deflate::dynamic_block(out, true, literals, distance_lengths());
       deflate::zeros(out, lit, dist, STREAM_BYTES);
     }},
    {"literal/length code over-subscribed", false,
     [](BitWriter& out) {
       auto literals = literal_lengths();
       literals[285] = 8;
       dynamic_zeros(out, literals, distance_lengths());
     }},
    {"literal/length code incomplete", false,
     [](BitWriter& out) {
       auto literals = literal_lengths();
       literals[0] = 9;
       dynamic_zeros(out, literals, distance_lengths());
     }},
    {"code-length code incomplete", false,
     [](BitWriter& out) {
       auto precode = deflate::full_precode();
       precode[0] = 5;
       auto all = concat(literal_lengths(), distance_lengths());
       deflate::dynamic_header(out, true, 286, 30, deflate::plain_sequence(all), precode);
       zeros_after_header(out, distance_lengths());
     }},
    {"code-length code of one codeword", false,
     [](BitWriter& out) {
       std::vector<std::uint8_t> precode(19, 0);
       precode[0] = 1;
       deflate::dynamic_header(out, true, 257, 1,
                               std::vector<deflate::CodeLength>(258, deflate::CodeLength{0}),
                               precode);
       out.bits(0, STREAM_BYTES);  // a zero literal per bit, if the empty code allowed it
     }},
    {"code-length repeat with nothing to repeat", false,
     [](BitWriter& out) {
       const auto all = concat(literal_lengths(), distance_lengths());
       std::vector<deflate::CodeLength> sequence = {{16, 0}};
       for (std::size_t k = 3; k < all.size(); ++k) sequence.push_back({all[k]});
       deflate::dynamic_header(out, true, 286, 30, sequence);
       zeros_after_header(out, distance_lengths());
     }},
    {"code-length zeros past the last code", false,
     [](BitWriter& out) {
       std::vector<std::uint8_t> distances(30, 0);
       distances[0] = distances[1] = 1;
       auto sequence = deflate::plain_sequence(literal_lengths());
       sequence.insert(sequence.end(), {{1}, {1}, {18, 40 - 11}});  // 40 zeros for 28
       deflate::dynamic_header(out, true, 286, 30, sequence);
       zeros_after_header(out, distances);
     }},
    {"code-length repeat past the last code", false,
     [](BitWriter& out) {
       const auto distances = distance_lengths();
       auto sequence = deflate::plain_sequence(literal_lengths());
       for (std::size_t k = 0; k < 27; ++k) sequence.push_back({distances[k]});
       sequence.push_back({16, 3});  // 6 copies for 3
       deflate::dynamic_header(out, true, 286, 30, sequence);
       zeros_after_header(out, distances);
     }},
    {"256-byte window, copy from 300 back", true,
     [](BitWriter& out) {
       fixed_header(out);
       const Code lit = deflate::fixed_literal_code(), dist = deflate::fixed_distance_code();
       deflate::zeros(out, lit, dist, STREAM_BYTES, false, 300);
       lit.put(out, 256);
     },
     0},
};

TEST(PngFastDecode, SameAnswerOnOddDeflateStreams) {
  const std::vector<std::uint8_t> zero_bytes(STREAM_BYTES, 0);
  for (const StreamCase& c : STREAM_CASES) {
    BitWriter out;
    c.write(out);
    out.align();
    const auto bytes = png_of_stream(deflate::zlib_stream(out.bytes, zero_bytes, c.window));
    EXPECT_EQ(expect_same_answer(bytes, c.name), c.libspng_decodes) << c.name;
    if (c.libspng_decodes) {
      EXPECT_TRUE(fast_path_takes(bytes)) << c.name;
    }
  }
}

// Random streams of every block type with a bent rule here and there, as
// the data of a one-row grey image as long as the bytes they mean.
TEST(PngFastDecode, SameAnswerOnRandomDeflateStreams) {
  std::mt19937 rng(99);
  Tally tally;
  for (int k = 0; k < 4000; ++k) {
    const auto stream = deflate::random_stream(rng, 4 + k % 24);
    if (stream.data.size() < 2) continue;
    tally.add(png_of_stream(deflate::zlib_stream(stream.deflate, stream.data),
                            static_cast<std::uint32_t>(stream.data.size() - 1), 1, 0),
              "random stream " + std::to_string(k));
  }
  tally.expect_both_outcomes(5, "random streams");
}

// ---- both paths on damaged files --------------------------------------------

// Chunk boundaries of a file: the offsets where chunk headers start.
std::vector<std::size_t> chunk_starts(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 8; pos + 12 <= bytes.size();) {
    starts.push_back(pos);
    pos += 12 + (std::size_t{bytes[pos]} << 24 | std::size_t{bytes[pos + 1]} << 16 |
                 std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3]);
  }
  return starts;
}

std::vector<std::uint8_t> chunk(const char* type, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  png::put_chunk(out, type, data);
  return out;
}

// One random change of the kind damaged or unusual files carry.
std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937& rng) {
  const auto starts = chunk_starts(bytes);
  if (starts.size() < 2) return bytes;  // cut down to the header already
  const std::size_t at = starts[rng() % starts.size()];
  switch (rng() % 9) {
    case 0:  // flipped bits, checksums left wrong
    case 1:  // flipped bits with the chunk CRCs made right again
      for (unsigned k = 1 + rng() % 3; k > 0; --k)
        bytes[8 + rng() % (bytes.size() - 8)] ^= 1 << rng() % 8;
      if (rng() % 2 == 0) png::fix_crcs(bytes);
      break;
    case 2:  // a byte of the image data replaced, CRCs fixed
      bytes[at + 8 + rng() % 4] = static_cast<std::uint8_t>(rng());
      png::fix_crcs(bytes);
      break;
    case 3:  // cut short
      bytes.resize(rng() % bytes.size());
      break;
    case 4:  // bytes after IEND
      bytes.insert(bytes.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 1, 2, 3});
      break;
    case 5: {  // a chunk inserted somewhere after IHDR
      static const char* types[] = {"tEXt", "IDAT", "IEND", "PLTE", "zzZz", "ZZZZ",
                                    "gAMA", "sRGB", "tRNS", "IHDR", "pHYs", "iCCP"};
      const char* type = types[rng() % std::size(types)];
      std::vector<std::uint8_t> data(rng() % 3 == 0 ? 0 : 1 + rng() % 12);
      for (auto& v : data) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
      const auto c = chunk(type, data);
      const std::size_t where = starts[1 + rng() % (starts.size() - 1)];
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(where), c.begin(), c.end());
      break;
    }
    case 6: {  // a chunk dropped
      if (starts.size() < 3) break;
      const std::size_t k = 1 + rng() % (starts.size() - 1);
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
    case 7:  // a chunk length changed
      bytes[at + 3] = static_cast<std::uint8_t>(bytes[at + 3] + (rng() % 2 ? 1 : -1));
      if (rng() % 2 == 0) png::fix_crcs(bytes);
      break;
    default:  // the IHDR fields changed, CRCs fixed
      bytes[16 + rng() % 13] = static_cast<std::uint8_t>(rng() % 2 ? rng() : bytes[16] ^ 1);
      png::fix_crcs(bytes);
      break;
  }
  return bytes;
}

TEST(PngFastDecode, SameAnswerOnMutatedFiles) {
  std::mt19937 rng(2024);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const Format& format : {Format{6, 8}, Format{2, 8}, Format{0, 8}, Format{4, 8}}) {
    for (const std::size_t idat_size : {std::size_t{1} << 20, std::size_t{40}}) {
      png::Image image = random_image(format.colour_type, format.bit_depth, 21, 9, rng());
      image.filters = {0, 1, 2, 3, 4};
      image.idat_size = idat_size;
      image.level = 6;
      seeds.push_back(png::write(image));
    }
  }
  Tally tally;
  for (const auto& seed : seeds) {
    for (int k = 0; k < 600; ++k) {
      auto bytes = mutate(seed, rng);
      if (rng() % 4 == 0) bytes = mutate(std::move(bytes), rng);
      tally.add(bytes, "mutation " + std::to_string(k));
    }
  }
  tally.expect_both_outcomes(10, "mutated files");
}

}  // namespace
}  // namespace vexmire
