/*
 * Tests of row alignment: the hash behind row signatures, signature lists and pair fingerprints,
 * the slot that caches a fingerprint, run windows and run masks, align_rows itself, and the
 * shift-aware operations that take an alignment (aligned_ssim, residual_mask,
 * render_aligned_diff). Most fixtures are "letter" images, where each character of a string is one
 * row, so an expected edit script can be written as two short strings. on_canvas pads both images
 * to one canvas, align wraps align_rows with exact pixel matching, and random cases are checked
 * against an independent dynamic-programming edit distance. The residual tests pass each operation
 * the pair's view, its fingerprint and an alignment; a foreign alignment is refused.
 */
#include "alignment/alignment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pixel_diff/pixel_diff.hpp"
#include "ssim/ssim.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::Rgba;

// ---- fixtures ---------------------------------------------------------------

// A pair on one canvas: both buffers canvas_width x max(heights) pixels,
// rows below an image's own height transparent black.
struct OwnedPair {
  Bytes baseline;
  Bytes current;
  // One width for both images; each image keeps its own height, and the canvas is as tall as the
  // taller one.
  std::uint64_t width = 0;
  std::uint64_t baseline_height = 0;
  std::uint64_t current_height = 0;

  // Every width field gets the shared width; tests that need unequal widths change current_width
  // on the returned view.
  PairView view() const {
    return {baseline, current, width, width, baseline_height, width, current_height};
  }
};

// Both buffers are sized from the baseline's width, so the two images are expected to share it.
OwnedPair on_canvas(const RgbaBuffer& baseline, const RgbaBuffer& current) {
  const std::uint64_t rows = std::max(baseline.height, current.height);
  const std::uint64_t row_bytes = baseline.width * 4;
  // Zeroed bytes are transparent black, which is what the rows below the shorter image's height
  // hold.
  OwnedPair pair{Bytes::zeroed(rows * row_bytes), Bytes::zeroed(rows * row_bytes), baseline.width,
                 baseline.height, current.height};
  // Skips the copy for an image with no pixels, such as the empty letter string "".
  if (!baseline.pixels.empty())
    std::memcpy(pair.baseline.data(), baseline.pixels.data(), baseline.pixels.size());
  if (!current.pixels.empty())
    std::memcpy(pair.current.data(), current.pixels.data(), current.pixels.size());
  return pair;
}

// Each letter is one row; pixel x of letter c's row differs from every
// pixel of every other letter's rows in its word.
Rgba letter_pixel(char c, std::uint64_t x) {
  // Red is the character code and green its complement, so two different letters differ in every
  // pixel; blue varies with x. For example, 'A' (65) at x = 1 gives {65, 190, 40, 255}.
  const auto v = static_cast<std::uint8_t>(c);
  return {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(x * 40), 255};
}

// Row y takes letter rows[y], so the image is as tall as the string; "" gives a zero-height image.
RgbaBuffer letter_image(std::string_view rows, std::uint64_t width) {
  return test::make_image(width, rows.size(), [&](std::uint64_t x, std::uint64_t y) {
    return letter_pixel(rows[y], x);
  });
}

// Letter pairs are this many pixels wide, so a replaced row of two different letters adds exactly
// 3 to a residual count at threshold 0.
constexpr std::uint64_t LETTER_WIDTH = 3;

// A random row string of fewer than `max_len` letters from `alphabet`, and
// a copy with fewer than `max_edits` blocks of 1 to `max_block` rows
// inserted or erased, so that long common runs remain.
std::pair<std::string, std::string> block_edited(std::mt19937& rng, std::string_view alphabet,
                                                 std::uint32_t max_len, std::uint32_t max_edits,
                                                 std::uint32_t max_block) {
  // Draws each row letter uniformly from the alphabet; letters repeat, so the alignment has ties
  // to break.
  const auto random_rows = [&](std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // The baseline has 0 to max_len - 1 rows, so empty baselines are among the cases.
  const std::string baseline = random_rows(rng() % max_len);
  std::string current = baseline;
  // Between 0 and max_edits - 1 edits, each at a position from 0 up to the current length
  // inclusive.
  for (auto e = rng() % max_edits; e > 0; --e) {
    const std::size_t at = rng() % (current.size() + 1);
    const std::string block = random_rows(1 + rng() % max_block);
    // An edit at the end always inserts, since erasing there would remove nothing.
    // std::string::erase clamps its count to the rows left: at = 3 in "ABCD" with a 4-row block
    // erases only "D".
    if (rng() % 2 || at == current.size())
      current.insert(at, block);
    else
      current.erase(at, block.size());
  }
  return {baseline, current};
}

OwnedPair letter_pair(std::string_view baseline, std::string_view current) {
  return on_canvas(letter_image(baseline, LETTER_WIDTH), letter_image(current, LETTER_WIDTH));
}

// Rows of random opaque pixels, `seed` picking the texture.
RgbaBuffer noise_image(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  // Seeded per image, so equal seeds give equal textures; the signature test below starts two
  // images of one seed alike.
  std::mt19937 rng(seed);
  return test::make_image(width, height, [&](std::uint64_t, std::uint64_t) {
    return Rgba{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                static_cast<std::uint8_t>(rng()), 255};
  });
}

// `rows` rows of `image` starting at `first`, as a new image.
RgbaBuffer rows_of(const RgbaBuffer& image, std::uint64_t first, std::uint64_t rows) {
  // Copies the rows rather than viewing them, so the result owns its pixels.
  const std::uint64_t row_bytes = image.width * 4;
  return {image.width, rows,
          Bytes::copy_of(image.pixels.span().subspan(first * row_bytes, rows * row_bytes))};
}

// Concatenates the parts top to bottom. The width is taken from the last part, so every part must
// have the same width.
RgbaBuffer stack(std::initializer_list<const RgbaBuffer*> parts) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t width = 0, height = 0;
  for (const RgbaBuffer* p : parts) {
    bytes.insert(bytes.end(), p->pixels.begin(), p->pixels.end());
    width = p->width;
    height += p->height;
  }
  return {width, height, Bytes::copy_of(bytes)};
}

// At threshold 0 any channel difference counts, which keeps residual counts exact in the letter
// tests.
DiffOptions exact_options() {
  DiffOptions options;
  options.threshold = 0.0;
  return options;
}

// Wraps align_rows with a default ratio of 0.25 and a row budget of 2048. On an error it records a
// failure and returns an empty RowAlignment, so the remaining checks still run.
RowAlignment align(const PairView& view, double ratio = 0.25, std::uint64_t rows = 2048,
                   const DiffOptions& options = exact_options()) {
  auto result = align_rows(view, options, ratio, rows);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? std::move(*result) : RowAlignment{};
}

// Segment shorthands take (baseline_start, current_start, len) in the order the cases spell them.
RowSegment eq(std::uint64_t b, std::uint64_t c, std::uint64_t len) {
  return {SegmentKind::Equal, b, c, len};
}
RowSegment rep(std::uint64_t b, std::uint64_t c, std::uint64_t len) {
  return {SegmentKind::Replace, b, c, len};
}
RowSegment ins(std::uint64_t b, std::uint64_t c, std::uint64_t len) {
  return {SegmentKind::Insert, b, c, len};
}
RowSegment del(std::uint64_t b, std::uint64_t c, std::uint64_t len) {
  return {SegmentKind::Delete, b, c, len};
}
// A band's first argument is a current-image row; the flag marks a deletion.
ShiftBand inserted(std::uint64_t y, std::uint64_t rows) { return {y, rows, false}; }
ShiftBand deleted(std::uint64_t y, std::uint64_t rows) { return {y, rows, true}; }

// Turns a script into text so that a mismatch prints both scripts in full.
std::string describe(const std::vector<RowSegment>& segments) {
  std::string out;
  for (const RowSegment& s : segments)
    out += std::string(segment_kind_name(s.kind)) + "{" + std::to_string(s.baseline_start) + "," +
           std::to_string(s.current_start) + "," + std::to_string(s.len) + "} ";
  return out;
}

// Eight little-endian bytes, the form in which the fingerprint stream writes each length and
// signature.
std::vector<std::uint8_t> le_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// ---- hashing ----------------------------------------------------------------

// The published SipHash-2-4 outputs for key 00 01 .. 0f and the messages
// of i bytes 00 01 .. i-1. Signatures use the same code with 1 and 3 rounds.
TEST(SipHashTest, TwoFourRoundsMatchPublishedVectors) {
  // The expected outputs for message lengths 0 through 63, indexed by length.
  constexpr std::uint64_t expected[64] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
      0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
      0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
      0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
      0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
      0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
      0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
      0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
      0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
      0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
      0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
      0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
      0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
  };
  // The key bytes 00 to 0f, read little-endian into two 64-bit halves.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  // The message grows by one byte after each check, so check i hashes bytes 0 to i-1 and the first
  // check hashes the empty message.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ((siphash<2, 4>(k0, k1, message)), expected[i]) << "message length " << i;
    message.push_back(static_cast<std::uint8_t>(i));
  }
}

// ---- signatures -------------------------------------------------------------

TEST(RowSignatureTest, EqualsTheHashOfTheRowWithTransparentPixelsZeroed) {
  std::mt19937 rng(7);
  // Row lengths of 4 to 68 bytes, including ones that are not a multiple of 8, so a hash's partial
  // final block is covered.
  for (std::uint64_t pixels : {1, 2, 3, 4, 5, 8, 17}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::uint8_t> row(pixels * 4);
      for (auto& b : row) b = static_cast<std::uint8_t>(rng());
      // Trial 0 has no transparent pixel, the others some or all.
      for (std::uint64_t p = 0; p < pixels; ++p)
        row[4 * p + 3] =
            static_cast<std::uint8_t>(trial == 0 ? 1 + rng() % 255 : (rng() % 2 ? 0 : 200));
      std::vector<std::uint8_t> zeroed = row;
      for (std::uint64_t p = 0; p < pixels; ++p)
        if (zeroed[4 * p + 3] == 0) std::fill_n(zeroed.begin() + 4 * p, 4, 0);
      SCOPED_TRACE("pixels " + std::to_string(pixels) + " trial " + std::to_string(trial));
      EXPECT_EQ(row_signature(row), (siphash<1, 3>(SIGNATURE_KEY0, SIGNATURE_KEY1, zeroed)));
    }
  }
}

TEST(RowSignatureTest, ColourOfTransparentPixelsIsIgnoredButAlphaIsNot) {
  // Three pixels: opaque, transparent, and half transparent.
  const std::vector<std::uint8_t> row = {10, 20, 30, 255, 1, 2, 3, 0, 40, 50, 60, 128};
  std::vector<std::uint8_t> other_colour = row;
  // Only the transparent pixel's colour channels change, so the signature stays the same.
  other_colour[4] = 99;
  other_colour[6] = 250;
  EXPECT_EQ(row_signature(row), row_signature(other_colour));
  std::vector<std::uint8_t> visible = row;
  // Alpha 0 becomes 1, so the pixel's colour now counts and the signature changes.
  visible[7] = 1;
  EXPECT_NE(row_signature(row), row_signature(visible));
  std::vector<std::uint8_t> changed = row;
  changed[8] = 41;
  EXPECT_NE(row_signature(row), row_signature(changed));
}

TEST(RowSignatureTest, ListIsInRowOrderAndEmptyForZeroWidth) {
  const RgbaBuffer image = noise_image(7, 3000, 3);
  const std::uint64_t row_bytes = 7 * 4;
  // Only the first 2999 of the 3000 rows are hashed; the list's length follows the row count
  // passed in.
  const auto sigs = row_signatures(image.pixels, row_bytes, 2999);
  ASSERT_EQ(sigs.size(), 2999u);
  for (std::uint64_t r = 0; r < sigs.size(); ++r)
    ASSERT_EQ(sigs[r], row_signature(image.pixels.span().subspan(r * row_bytes, row_bytes)));
  // A zero row length gives an empty list even when 12 rows are asked for.
  EXPECT_TRUE(row_signatures({}, 0, 12).empty());
}

// Signatures taken from the rows another image shares in the same places
// are the ones hashing would give: rows equal there, rows changed, rows
// beyond the other image's height, and the list of a zero width.
TEST(RowSignatureTest, RowsSharedWithAnotherImageKeepTheirSignatures) {
  const std::uint64_t w = 40, row_bytes = w * 4;
  const RgbaBuffer other = noise_image(w, 3000, 5);
  RgbaBuffer image = noise_image(w, 3100, 5);  // the same first 3000 rows
  // Flips one bit in four rows, including the first and the last row the two images share.
  for (const std::uint64_t r : {0, 17, 1500, 2999}) image.pixels[r * row_bytes + 9] ^= 0x40;
  const auto others = row_signatures(other.pixels, row_bytes, 3000);
  const auto sigs = row_signatures_beside(image.pixels, row_bytes, 3100, other.pixels, others);
  // Reusing the other image's signatures must give exactly the list that hashing every row gives.
  EXPECT_EQ(sigs, row_signatures(image.pixels, row_bytes, 3100));
  // Row 18 is untouched, so it keeps the other image's signature; row 17 was flipped, so its
  // signature differs.
  EXPECT_EQ(sigs[18], others[18]);
  EXPECT_NE(sigs[17], others[17]);
  EXPECT_TRUE(row_signatures_beside({}, 0, 12, {}, {}).empty());
}

TEST(FingerprintTest, HashesBothListsWithTheirLengths) {
  const std::vector<std::uint64_t> a = {1, 0x1122334455667788ULL}, b = {42};
  std::vector<std::uint8_t> stream;
  // The expected stream is a's length (2), a's entries, b's length (1), then b's entry, each as 8
  // little-endian bytes.
  for (std::uint64_t v : {std::uint64_t{2}, a[0], a[1], std::uint64_t{1}, b[0]}) {
    const auto bytes = le_bytes(v);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(pair_fingerprint(a, b), (siphash<1, 3>(SIGNATURE_KEY0, SIGNATURE_KEY1, stream)));
  // The lists are not treated symmetrically, so swapping them changes the fingerprint.
  EXPECT_NE(pair_fingerprint(a, b), pair_fingerprint(b, a));

  // Zero width: two empty lists, whatever the heights.
  const PairView empty{{}, {}, 0, 0, 4, 0, 9};
  // Two empty lists leave only two zero lengths, which is 16 zero bytes.
  EXPECT_EQ(view_fingerprint(empty),
            (siphash<1, 3>(SIGNATURE_KEY0, SIGNATURE_KEY1, std::vector<std::uint8_t>(16, 0))));
}

TEST(FingerprintTest, DependsOnRowContentAndOrderOfTheImages) {
  const OwnedPair first = letter_pair("ABC", "ABD");
  const OwnedPair copy = letter_pair("ABC", "ABD");
  const OwnedPair swapped = letter_pair("ABD", "ABC");
  const OwnedPair same = letter_pair("ABC", "ABC");
  const OwnedPair same_swapped = letter_pair("ABC", "ABC");
  EXPECT_EQ(view_fingerprint(first.view()), view_fingerprint(copy.view()));
  EXPECT_NE(view_fingerprint(first.view()), view_fingerprint(swapped.view()));
  // When both images are equal, swapping them gives the same pair, so the fingerprints agree.
  EXPECT_EQ(view_fingerprint(same.view()), view_fingerprint(same_swapped.view()));
  // Padding rows below an image's own height are not part of it.
  const OwnedPair shorter = letter_pair("AB", "ABD");
  EXPECT_NE(view_fingerprint(first.view()), view_fingerprint(shorter.view()));
}

TEST(FingerprintTest, ViewOfATallThinPairHashesEverySignatureInOrder) {
  // More rows than the view hashes at once, so the stream crosses blocks.
  const std::uint64_t rows = 1'300'000;
  // At width 1 each row is 4 bytes, and the current image is 7 rows shorter than the baseline.
  const RgbaBuffer baseline = noise_image(1, rows, 5), current = noise_image(1, rows - 7, 6);
  const OwnedPair pair = on_canvas(baseline, current);
  EXPECT_EQ(view_fingerprint(pair.view()),
            pair_fingerprint(row_signatures(baseline.pixels, 4, rows),
                             row_signatures(current.pixels, 4, rows - 7)));
}

TEST(FingerprintSlotTest, ComputedOnceWhenManyThreadsArriveTogether) {
  FingerprintSlot slot;
  std::atomic<int> computed{0};
  constexpr int threads = 8;
  // All 8 threads are released together, so they reach the empty slot at the same moment.
  std::latch start(threads);
  std::vector<std::uint64_t> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = slot.cached_with([&] {
        computed.fetch_add(1);
        // The computation sleeps so that the other threads arrive while it is still running; they
        // must wait for its value rather than compute their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::uint64_t{0xfeed};
      });
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(computed.load(), 1);
  for (std::uint64_t v : seen) EXPECT_EQ(v, 0xfeedu);
}

TEST(FingerprintSlotTest, OfferFillsOnlyAnEmptySlot) {
  const OwnedPair pair = letter_pair("AB", "BA");
  const std::uint64_t expected = view_fingerprint(pair.view());
  FingerprintSlot computed;
  EXPECT_FALSE(computed.filled());
  EXPECT_EQ(computed.cached(pair.view()), expected);
  // The slot is already filled, so the offered value is dropped and the computed one stays.
  computed.offer(expected + 1);
  EXPECT_EQ(computed.cached(pair.view()), expected);

  // An offered value is used as is; the pair is not read again.
  FingerprintSlot offered;
  offered.offer(expected);
  EXPECT_TRUE(offered.filled());
  // The view is empty, so the value can only come from the offer.
  EXPECT_EQ(offered.cached(PairView{}), expected);

  // A computation that throws leaves the slot empty.
  FingerprintSlot failing;
  // The exception propagates out of cached_with, and the slot must stay unfilled so that a later
  // call computes the value.
  EXPECT_THROW((void)failing.cached_with([]() -> std::uint64_t { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(failing.filled());
  EXPECT_EQ(failing.cached(pair.view()), expected);
}

TEST(RunWindowTest, TakesContextRowsOnlyWhereBothImagesHaveThem) {
  struct Case {
    std::uint64_t baseline_height, current_height;
    vexmire::Run run;
    std::uint64_t top, rows;
  };
  // A run is (baseline_start, current_start, len). The window adds one context row above and one
  // below, but only where both images have that row. For example, heights 5 and 6 with run {2, 3,
  // 3}: above, baseline row 1 and current row 2 exist, so top is 1; below, the baseline ends at
  // row 5, so no row is added, and rows = 1 + 3 = 4.
  const Case cases[] = {
      {5, 6, {0, 2, 2}, 0, 3},  // baseline run at its top
      {5, 6, {2, 0, 2}, 0, 3},  // current run at its top
      {5, 6, {1, 1, 2}, 1, 4},  // context on both sides
      {5, 6, {2, 3, 3}, 1, 4},  // ends at the baseline's last row
      {6, 5, {2, 3, 2}, 1, 3},  // ends at the current image's last row
      {3, 3, {0, 0, 3}, 0, 3},  // both whole images
      {3, 3, {1, 1, 1}, 1, 3},
  };
  for (const Case& c : cases) {
    const OwnedPair pair =
        on_canvas(noise_image(2, c.baseline_height, 1), noise_image(2, c.current_height, 2));
    const PairView view = pair.view();
    const RunWindow w = run_window(view, c.run);
    SCOPED_TRACE(std::to_string(c.run.baseline_start) + "," + std::to_string(c.run.current_start));
    EXPECT_EQ(w.top, c.top);
    EXPECT_EQ(w.rows, c.rows);
    // At width 2 a row is 8 bytes, so each window starts top rows above its run's start in its own
    // image.
    EXPECT_EQ(w.baseline.data(), view.baseline.data() + (c.run.baseline_start - c.top) * 8);
    EXPECT_EQ(w.current.data(), view.current.data() + (c.run.current_start - c.top) * 8);
    EXPECT_EQ(w.baseline.size(), c.rows * 8);
    EXPECT_EQ(w.current.size(), c.rows * 8);
  }
}

TEST(RunResidualMaskTest, IsTheWindowMaskWithoutItsContextRows) {
  const RgbaBuffer baseline = noise_image(9, 6, 11);
  RgbaBuffer current = noise_image(9, 6, 11);
  // Flips every third byte of rows 2 and 3, which are bytes 72 to 143 at 36 bytes per row.
  for (std::uint64_t i = 9 * 4 * 2; i < 9 * 4 * 4; i += 3) current.pixels[i] ^= 0x80;
  const OwnedPair pair = on_canvas(baseline, current);
  const DiffOptions options;
  const vexmire::Run run{2, 2, 2};
  // Run {2, 2, 2} gets context rows 1 and 4, so the window holds 4 rows.
  const RunWindow window = run_window(pair.view(), run);
  auto full = build_mask(window.baseline, window.current, 9, window.rows, options);
  auto rows = run_residual_mask(pair.view(), run, options);
  ASSERT_TRUE(full && rows);
  ASSERT_EQ(rows->size(), 9u * 2);
  EXPECT_GT(full->count, 0u);
  // The run mask is the window mask without its top context row: it skips one row of 9 pixels and
  // covers the 2 run rows.
  EXPECT_TRUE(std::equal(rows->begin(), rows->end(), full->mask.begin() + 9));

  DiffOptions bad;
  // Alpha 2.0 is out of range, and the run mask reports it with the message the option checks
  // give.
  bad.alpha = 2.0;
  EXPECT_EQ(run_residual_mask(pair.view(), run, bad).error().message(),
            "alpha must be in the range [0.0, 1.0]");
}

// ---- alignment --------------------------------------------------------------

struct LetterCase {
  const char* name;
  const char* baseline;
  const char* current;
  double max_edit_ratio;
  std::uint64_t max_edit_rows;
  bool aligned;
  std::uint64_t edit_distance;
  std::vector<RowSegment> segments;
  std::vector<ShiftBand> bands;
};

TEST(AlignRowsTest, LetterCases) {
  // The edit distance counts only inserted and deleted rows, so a replaced row costs 2: "AXC" for
  // "ABC" needs 2. A budget of 0 rows, or a ratio of 0, still aligns equal lists but refuses any
  // change. In "varied rows do not slide", XAB to ABY becomes a delete and an insert around the
  // common AB, not replacements. In "budget one short", 1 row is allowed where 2 are needed.
  const LetterCase cases[] = {
      {"identical", "ABCD", "ABCD", 0.25, 2048, true, 0, {eq(0, 0, 4)}, {}},
      {"both empty", "", "", 0.25, 2048, true, 0, {}, {}},
      {"ratio 0, equal lists", "AB", "AB", 0.0, 2048, true, 0, {eq(0, 0, 2)}, {}},
      {"ratio 0, one change", "AB", "AC", 0.0, 2048, false, 0, {}, {}},
      {"rows 0, one change", "AB", "AC", 1.0, 0, false, 0, {}, {}},
      {"rows 0, equal lists", "AB", "AB", 1.0, 0, true, 0, {eq(0, 0, 2)}, {}},
      {"rows at the top",
       "ABC",
       "XYABC",
       0.25,
       2048,
       true,
       2,
       {ins(0, 0, 2), eq(0, 2, 3)},
       {inserted(0, 2)}},
      {"changed in place",
       "ABC",
       "AXC",
       0.25,
       2048,
       true,
       2,
       {eq(0, 0, 1), rep(1, 1, 1), eq(2, 2, 1)},
       {}},
      {"identical rows slide after an insert",
       "WWW",
       "NWW",
       0.25,
       2048,
       true,
       2,
       {rep(0, 0, 1), eq(1, 1, 2)},
       {}},
      {"identical rows slide after a delete",
       "NWW",
       "WWW",
       0.25,
       2048,
       true,
       2,
       {rep(0, 0, 1), eq(1, 1, 2)},
       {}},
      {"varied rows do not slide",
       "XAB",
       "ABY",
       1.0,
       2048,
       true,
       2,
       {del(0, 0, 1), eq(1, 0, 2), ins(3, 2, 1)},
       {deleted(0, 1), inserted(2, 1)}},
      {"replace with deleted remainder",
       "AXYZB",
       "APQB",
       1.0,
       2048,
       true,
       5,
       {eq(0, 0, 1), rep(1, 1, 2), del(3, 3, 1), eq(4, 3, 1)},
       {deleted(3, 1)}},
      {"replace with inserted remainder",
       "AXB",
       "APQB",
       1.0,
       2048,
       true,
       3,
       {eq(0, 0, 1), rep(1, 1, 1), ins(2, 2, 1), eq(2, 3, 1)},
       {inserted(2, 1)}},
      {"equal segments stay apart",
       "AWWWB",
       "ANWWB",
       0.25,
       2048,
       true,
       2,
       {eq(0, 0, 1), rep(1, 1, 1), eq(2, 2, 2), eq(4, 4, 1)},
       {}},
      {"insert and delete around a shifted run",
       "ABCDEFGHIJ",
       "ABXCDEFGHJ",
       0.25,
       2048,
       true,
       2,
       {eq(0, 0, 2), ins(2, 2, 1), eq(2, 3, 6), del(8, 9, 1), eq(9, 9, 1)},
       {inserted(2, 1), deleted(9, 1)}},
      {"deleted at the bottom",
       "ABC",
       "AB",
       0.25,
       2048,
       true,
       1,
       {eq(0, 0, 2), del(2, 2, 1)},
       {deleted(2, 1)}},
      {"everything deleted", "AB", "", 1.0, 2048, true, 2, {del(0, 0, 2)}, {deleted(0, 2)}},
      {"everything inserted", "", "AB", 1.0, 2048, true, 2, {ins(0, 0, 2)}, {inserted(0, 2)}},
      {"budget one short", "ABC", "AXC", 1.0, 1, false, 0, {}, {}},
  };
  for (const LetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedPair pair = letter_pair(c.baseline, c.current);
    const RowAlignment a = align(pair.view(), c.max_edit_ratio, c.max_edit_rows);
    EXPECT_EQ(a.aligned, c.aligned);
    EXPECT_EQ(describe(a.segments), describe(c.segments));
    EXPECT_EQ(a.bands, c.bands);
    EXPECT_EQ(a.edit_distance, c.edit_distance);
    // The expected row counts are summed from the expected script, so a table row states them only
    // once.
    std::uint64_t inserted_rows = 0, deleted_rows = 0, changed_rows = 0;
    for (const RowSegment& s : c.segments) {
      if (s.kind == SegmentKind::Insert) inserted_rows += s.len;
      if (s.kind == SegmentKind::Delete) deleted_rows += s.len;
      if (s.kind == SegmentKind::Replace) changed_rows += s.len;
    }
    EXPECT_EQ(a.inserted_rows, inserted_rows);
    EXPECT_EQ(a.deleted_rows, deleted_rows);
    EXPECT_EQ(a.changed_rows, changed_rows);
    // At threshold 0 every pixel of two different letters' rows differs.
    EXPECT_EQ(a.residual_count, changed_rows * LETTER_WIDTH);
    EXPECT_EQ(a.width, LETTER_WIDTH);
    EXPECT_EQ(a.baseline_height, std::string_view(c.baseline).size());
    EXPECT_EQ(a.current_height, std::string_view(c.current).size());
    // Only an aligned pair carries a fingerprint; a refused one reports 0.
    EXPECT_EQ(a.fingerprint, c.aligned ? view_fingerprint(pair.view()) : 0);
  }
}

TEST(AlignRowsTest, ResidualCountsPixelsByTheCallsOptions) {
  // One row changed in two pixels, one of them only slightly.
  RgbaBuffer baseline = noise_image(20, 5, 4);
  // Makes pixel 0 of row 2 opaque white in the baseline.
  std::memcpy(baseline.pixels.data() + 2 * 20 * 4, "\xff\xff\xff\xff", 4);
  RgbaBuffer current = rows_of(baseline, 0, 5);
  std::uint8_t* row2 = current.pixels.data() + 2 * 20 * 4;
  // Red 255 becomes 0 in one pixel, a large change; the next line flips only the lowest bit of
  // pixel 5's red.
  row2[0] = 0;
  row2[4 * 5] ^= 0x01;
  const OwnedPair pair = on_canvas(baseline, current);
  DiffOptions counting_aa;
  counting_aa.include_aa = true;
  EXPECT_EQ(align(pair.view(), 0.25, 2048, exact_options()).residual_count, 2u);
  // With the default threshold the one-bit change falls below it and is not counted, leaving 1
  // pixel; at threshold 0 both pixels count.
  EXPECT_EQ(align(pair.view(), 0.25, 2048, counting_aa).residual_count, 1u);
}

TEST(AlignRowsTest, ValidatesThresholdThenAlphaThenRatio) {
  const OwnedPair pair = letter_pair("AB", "AB");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double threshold, alpha, ratio;
    const char* message;  // nullptr: accepted
  };
  // Each case breaks an earlier option along with a later one, so the message shows which check
  // runs first. NaN and infinity count as out of range, and both 0 and 1 are accepted ratios.
  const Case cases[] = {
      {nan, 2.0, 2.0, "threshold must be in the range [0.0, 1.0]"},
      {1.5, 0.1, 0.25, "threshold must be in the range [0.0, 1.0]"},
      {0.1, -0.1, nan, "alpha must be in the range [0.0, 1.0]"},
      {0.1, 0.1, nan, "max_edit_ratio must be in the range [0.0, 1.0]"},
      {0.1, 0.1, inf, "max_edit_ratio must be in the range [0.0, 1.0]"},
      {0.1, 0.1, -0.01, "max_edit_ratio must be in the range [0.0, 1.0]"},
      {0.1, 0.1, 1.5, "max_edit_ratio must be in the range [0.0, 1.0]"},
      {0.1, 0.1, 0.0, nullptr},
      {0.1, 0.1, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    DiffOptions options;
    options.threshold = c.threshold;
    options.alpha = c.alpha;
    auto result = align_rows(pair.view(), options, c.ratio, 2048);
    if (c.message) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), CompareError::Kind::InvalidArgument);
      EXPECT_EQ(result.error().message(), c.message);
    } else {
      EXPECT_TRUE(result.has_value() && result->aligned);
    }
  }
  // Arguments are checked before the widths.
  PairView narrower = pair.view();
  narrower.current_width = 2;
  // Unequal widths are not an error in themselves (the next test shows that), so this failure
  // comes from the 1.5 ratio.
  EXPECT_FALSE(align_rows(narrower, DiffOptions{}, 1.5, 2048).has_value());
}

TEST(AlignRowsTest, DifferentWidthsOrZeroWidth) {
  const OwnedPair pair = letter_pair("ABC", "ABC");
  PairView narrower = pair.view();
  narrower.current_width = 2;
  // Unequal widths give an unaligned result whose counts are all zero and whose reported sizes are
  // still filled in.
  const RowAlignment refused = align(narrower);
  EXPECT_FALSE(refused.aligned);
  EXPECT_TRUE(refused.segments.empty() && refused.bands.empty());
  EXPECT_EQ(refused.edit_distance + refused.inserted_rows + refused.deleted_rows +
                refused.changed_rows + refused.residual_count + refused.fingerprint,
            0u);
  EXPECT_EQ(refused.width, LETTER_WIDTH);
  EXPECT_EQ(refused.baseline_height, 3u);
  EXPECT_EQ(refused.current_height, 3u);

  const PairView empty{{}, {}, 0, 0, 5, 0, 2};
  // A zero-width pair aligns even with no edit budget, since every row is empty and therefore
  // equal.
  const RowAlignment a = align(empty, 0.0, 0);
  EXPECT_TRUE(a.aligned);
  EXPECT_TRUE(a.segments.empty());
  EXPECT_EQ(a.edit_distance, 0u);
  EXPECT_EQ(a.baseline_height, 5u);
  EXPECT_EQ(a.current_height, 2u);
  EXPECT_EQ(a.fingerprint, view_fingerprint(empty));
}

// Shortest insert/delete script length by dynamic programming.
std::uint64_t edit_distance_dp(std::string_view a, std::string_view b) {
  // Insert/delete distance with no substitution, matching how align_rows counts. For example, "AB"
  // against "AC" gives 2.
  std::vector<std::uint64_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(AlignRowsTest, RandomPairsAreCoveredOnceWithTheShortestScript) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 400; ++trial) {
    // Alphabets of 2 to 5 letters, cycling by trial; small alphabets give many equal rows and so
    // many ties.
    const std::string_view letters = std::string_view("ABCDE").substr(0, 2 + trial % 4);
    const auto [baseline, current] = block_edited(rng, letters, 40, 6, 5);
    SCOPED_TRACE(baseline + " -> " + current);
    const OwnedPair pair = letter_pair(baseline, current);
    const RowAlignment a = align(pair.view(), 1.0, 4096);
    ASSERT_TRUE(a.aligned);
    const std::uint64_t expected = edit_distance_dp(baseline, current);
    EXPECT_EQ(a.edit_distance, expected);

    // Walks the script and checks that each segment starts exactly where the previous one ended,
    // in both images.
    std::uint64_t b = 0, c = 0, replaced_different = 0;
    std::vector<ShiftBand> bands;
    for (const RowSegment& s : a.segments) {
      ASSERT_GE(s.len, 1u);
      ASSERT_EQ(s.baseline_start, b);
      ASSERT_EQ(s.current_start, c);
      switch (s.kind) {
        case SegmentKind::Equal:
          EXPECT_EQ(baseline.substr(b, s.len), current.substr(c, s.len));
          b += s.len, c += s.len;
          break;
        case SegmentKind::Replace:
          for (std::uint64_t i = 0; i < s.len; ++i)
            replaced_different += baseline[b + i] != current[c + i];
          b += s.len, c += s.len;
          break;
        case SegmentKind::Insert:
          bands.push_back(inserted(c, s.len));
          c += s.len;
          break;
        case SegmentKind::Delete:
          bands.push_back(deleted(c, s.len));
          b += s.len;
          break;
      }
    }
    EXPECT_EQ(b, baseline.size());
    EXPECT_EQ(c, current.size());
    EXPECT_EQ(a.bands, bands);
    // A replaced row counts as one delete plus one insert, which is why it is counted twice here.
    EXPECT_EQ(a.inserted_rows + a.deleted_rows + 2 * a.changed_rows, a.edit_distance);
    EXPECT_EQ(a.residual_count, replaced_different * LETTER_WIDTH);

    // The budget is exact: one edit fewer and the pair is not aligned.
    EXPECT_TRUE(align(pair.view(), 1.0, expected).aligned);
    if (expected > 0) {
      EXPECT_FALSE(align(pair.view(), 1.0, expected - 1).aligned);
    }
  }
}

// The rows of `letters` at `width`: a '.' row is transparent, its colour
// changing from one '.' row to the next, so such rows differ in their bytes
// but match as rows.
RgbaBuffer dotted_letter_image(std::string_view letters, std::uint64_t width) {
  return test::make_image(width, letters.size(), [&](std::uint64_t x, std::uint64_t y) {
    if (letters[y] != '.') return letter_pixel(letters[y], x);
    // Alpha 0 with a colour that varies by row and column: the bytes differ, but the signature
    // zeroes them, so all '.' rows match each other.
    return Rgba{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x + 3 * y), 9, 0};
  });
}

TEST(AlignRowsTest, NarrowRowsAlignAsWideRowsWithTheSameRowEquality) {
  // Narrow rows are compared in place, wide ones through stored signatures;
  // the same letters at both widths must give the same script.
  std::mt19937 rng(77);
  for (int trial = 0; trial < 200; ++trial) {
    const auto [baseline, current] = block_edited(rng, ".ABC", 30, 5, 4);
    SCOPED_TRACE(baseline + " -> " + current);
    const OwnedPair narrow =
        on_canvas(dotted_letter_image(baseline, 1), dotted_letter_image(current, 1));
    const OwnedPair wide =
        on_canvas(dotted_letter_image(baseline, 40), dotted_letter_image(current, 40));
    const RowAlignment a = align(narrow.view(), 1.0, 4096);
    const RowAlignment b = align(wide.view(), 1.0, 4096);
    ASSERT_TRUE(a.aligned && b.aligned);
    EXPECT_EQ(describe(a.segments), describe(b.segments));
    EXPECT_EQ(a.bands, b.bands);
    EXPECT_EQ(a.edit_distance, b.edit_distance);
    EXPECT_EQ(a.edit_distance, edit_distance_dp(baseline, current));
    EXPECT_EQ(a.fingerprint, view_fingerprint(narrow.view()));
    EXPECT_EQ(b.fingerprint, view_fingerprint(wide.view()));
  }
}

// The row budget is ratio x (baseline rows + current rows), rounded up.
TEST(AlignRowsTest, RatioBudgetRoundsUp) {
  // n + m = 10: 0.1 x 10 allows 1 edit, too few for a changed row; 0.11 x 10
  // rounds up to 2.
  const OwnedPair pair = letter_pair("ABCDE", "ABXDE");
  EXPECT_FALSE(align(pair.view(), 0.1).aligned);
  EXPECT_TRUE(align(pair.view(), 0.11).aligned);
  // An absolute row budget at the type's maximum, with ratio 1.0, still aligns the pair.
  EXPECT_TRUE(align(pair.view(), 1.0, std::numeric_limits<std::uint64_t>::max()).aligned);
}

// ---- shift-aware residual ---------------------------------------------------

struct Aligned {
  OwnedPair pair;
  RowAlignment alignment;
  std::uint64_t fingerprint;
};

// Aligns with the default DiffOptions rather than exact ones, and keeps the view's fingerprint for
// the operations.
Aligned aligned_pair(const RgbaBuffer& baseline, const RgbaBuffer& current, double ratio = 1.0) {
  OwnedPair pair = on_canvas(baseline, current);
  RowAlignment alignment = align(pair.view(), ratio, 2048, DiffOptions{});
  const std::uint64_t fingerprint = view_fingerprint(pair.view());
  return {std::move(pair), std::move(alignment), fingerprint};
}

// The three operations' error messages, or "ok".
std::vector<std::string> outcomes(const PairView& view, std::uint64_t fingerprint,
                                  const RowAlignment& alignment, const DiffOptions& options = {}) {
  // Each entry is "ok" or the operation's error message, in the order ssim, mask, image.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  return {text(aligned_ssim(view, fingerprint, alignment)),
          text(residual_mask(view, fingerprint, alignment, options)),
          text(render_aligned_diff(view, fingerprint, alignment, options))};
}

TEST(AlignedResidualTest, RefusesFailedAndForeignAlignments) {
  const std::vector<std::string> failed(3, "images could not be row-aligned");
  const std::vector<std::string> foreign(3, "alignment does not belong to this image pair");
  const std::vector<std::string> accepted(3, "ok");

  const Aligned mine = aligned_pair(letter_image("ABCD", 4), letter_image("ABXCD", 4));
  ASSERT_TRUE(mine.alignment.aligned);
  const PairView view = mine.pair.view();
  EXPECT_EQ(outcomes(view, mine.fingerprint, mine.alignment), accepted);

  // Not aligned: refused first, even when it also belongs to another pair.
  const Aligned narrow = aligned_pair(letter_image("AB", 4), letter_image("AB", 4));
  PairView narrower = narrow.pair.view();
  narrower.current_width = 3;
  // The narrower view gives an unaligned result; it is refused as not aligned before any check of
  // which pair it belongs to.
  const RowAlignment not_aligned = align(narrower);
  EXPECT_EQ(outcomes(view, mine.fingerprint, not_aligned), failed);

  struct Case {
    const char* name;
    const char* baseline;
    const char* current;
  };
  // Each pair differs from mine in content, in one height, or in which image is the baseline, and
  // every one of them aligns on its own.
  const Case others[] = {
      {"other content, same size", "ABCD", "ABYCD"},
      {"other baseline height", "ABC", "ABXCD"},
      {"other current height", "ABCD", "ABXC"},
      {"images swapped", "ABXCD", "ABCD"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    const Aligned other = aligned_pair(letter_image(c.baseline, 4), letter_image(c.current, 4));
    ASSERT_TRUE(other.alignment.aligned);
    EXPECT_EQ(outcomes(view, mine.fingerprint, other.alignment), foreign);
  }
  {
    SCOPED_TRACE("other width");
    const Aligned wide = aligned_pair(letter_image("ABCD", 5), letter_image("ABXCD", 5));
    EXPECT_EQ(outcomes(view, mine.fingerprint, wide.alignment), foreign);
  }
  // Another pair of the same images is accepted.
  const Aligned twin = aligned_pair(letter_image("ABCD", 4), letter_image("ABXCD", 4));
  EXPECT_EQ(outcomes(view, mine.fingerprint, twin.alignment), accepted);

  // The alignment is checked before the options.
  DiffOptions bad;
  bad.threshold = 2.0;
  const Aligned other = aligned_pair(letter_image("ABCD", 4), letter_image("ABYCD", 4));
  const auto results = outcomes(view, mine.fingerprint, other.alignment, bad);
  // The foreign alignment's error wins over the bad threshold. aligned_ssim takes no options, so
  // only the mask and the image are compared here.
  EXPECT_EQ(results[1], foreign[0]);
  EXPECT_EQ(results[2], foreign[0]);
  EXPECT_EQ(outcomes(view, mine.fingerprint, mine.alignment, bad)[1],
            "threshold must be in the range [0.0, 1.0]");
}

Rgba pixel(const Bytes& rgba, std::uint64_t width, std::uint64_t x, std::uint64_t y) {
  return test::pixel_at(rgba, width, x, y);
}

TEST(AlignedResidualTest, PureShiftScoresOneAndLeavesNoResidual) {
  // 12 rows inserted after row 5 and the last 3 rows removed.
  const RgbaBuffer page = noise_image(16, 40, 5);
  const RgbaBuffer block = noise_image(16, 12, 6);
  // The current image is page rows 0 to 4, then 12 new rows, then page rows 5 to 36: 49 rows in
  // all. Page rows 37 to 39 are dropped.
  const RgbaBuffer top = rows_of(page, 0, 5), rest = rows_of(page, 5, 32);
  const RgbaBuffer current = stack({&top, &block, &rest});
  const Aligned a = aligned_pair(page, current);
  ASSERT_TRUE(a.alignment.aligned);
  ASSERT_EQ(describe(a.alignment.segments),
            describe({eq(0, 0, 5), ins(5, 5, 12), eq(5, 17, 32), del(37, 49, 3)}));
  const PairView view = a.pair.view();

  // Every matched row pair is identical, so the SSIM is exactly 1.
  EXPECT_EQ(aligned_ssim(view, a.fingerprint, a.alignment).value(), 1.0);
  const Bytes mask = residual_mask(view, a.fingerprint, a.alignment, DiffOptions{}).value();
  // The mask covers the current image: 16 x 49 pixels.
  ASSERT_EQ(mask.size(), 16u * 49);
  EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b == 0; }));

  // The faded current image (white at alpha 0), the inserted band on top;
  // the removal at the very bottom leaves no marker.
  DiffOptions options;
  options.alpha = 0.0;
  const Bytes image = render_aligned_diff(view, a.fingerprint, a.alignment, options).value();
  ASSERT_EQ(image.size(), 16u * 49 * 4);
  for (std::uint64_t y = 0; y < 49; ++y) {
    // At alpha 0 the background is all white; current rows 5 to 16, the inserted block, are in the
    // red diff colour.
    const Rgba expected = y >= 5 && y < 17 ? Rgba{255, 0, 0, 255} : Rgba{255, 255, 255, 255};
    for (std::uint64_t x = 0; x < 16; ++x)
      ASSERT_EQ(pixel(image, 16, x, y), expected) << x << "," << y;
  }
}

TEST(AlignedResidualTest, WithoutShiftsEqualsTheWholeImageOperations) {
  // Three rows: the replaced middle row's window is the whole image.
  const RgbaBuffer baseline = noise_image(24, 3, 8);
  RgbaBuffer current = noise_image(24, 3, 8);
  // Changes every fifth byte of the middle row only.
  for (std::uint64_t i = 24 * 4; i < 24 * 4 * 2; i += 5) current.pixels[i] ^= 0x3c;
  const Aligned a = aligned_pair(baseline, current, 0.25);
  ASSERT_EQ(describe(a.alignment.segments), describe({eq(0, 0, 1), rep(1, 1, 1), eq(2, 2, 1)}));
  const PairView view = a.pair.view();
  DiffOptions options;
  // The alternative colour and alpha are set away from their defaults so that the comparison with
  // render_diff exercises them.
  options.diff_color_alt = Rgb{0, 0, 255};
  options.alpha = 0.4;

  const Bytes mask = residual_mask(view, a.fingerprint, a.alignment, options).value();
  const DiffMask whole = build_mask(baseline.pixels, current.pixels, 24, 3, options).value();
  // The replaced row's window covers rows 0 to 2, the whole image, so the residual mask equals the
  // whole-image mask.
  EXPECT_TRUE(std::equal(mask.begin(), mask.end(), whole.mask.begin(), whole.mask.end()));
  EXPECT_EQ(whole.count, a.alignment.residual_count);
  EXPECT_GT(whole.count, 0u);

  const Bytes image = render_aligned_diff(view, a.fingerprint, a.alignment, options).value();
  const RenderedDiff rendered =
      render_diff(baseline.pixels, current.pixels, 24, 3, options).value();
  EXPECT_TRUE(
      std::equal(image.begin(), image.end(), rendered.pixels.begin(), rendered.pixels.end()));

  EXPECT_EQ(aligned_ssim(view, a.fingerprint, a.alignment).value(),
            ssim_score(baseline.pixels, current.pixels, 24, 3).value());
}

TEST(AlignedResidualTest, SsimStacksTheMatchedRows) {
  // 4 rows inserted at the top, one of the later rows changed.
  const RgbaBuffer page = noise_image(20, 30, 9);
  const RgbaBuffer block = noise_image(20, 4, 10);
  RgbaBuffer shifted = rows_of(page, 0, 30);
  // Changes page row 12, which becomes current row 16 once the block is put above it.
  for (std::uint64_t i = 20 * 4 * 12; i < 20 * 4 * 13; i += 2) shifted.pixels[i] ^= 0x55;
  const RgbaBuffer current = stack({&block, &shifted});
  const Aligned a = aligned_pair(page, current, 0.25);
  ASSERT_EQ(describe(a.alignment.segments),
            describe({ins(0, 0, 4), eq(0, 4, 12), rep(12, 16, 1), eq(13, 17, 17)}));
  const double score = aligned_ssim(a.pair.view(), a.fingerprint, a.alignment).value();
  // All 30 baseline rows are matched to current rows 4 to 33, so the stacked pair is page against
  // shifted and the score equals that whole-image SSIM.
  EXPECT_EQ(score, ssim_score(page.pixels, shifted.pixels, 20, 30).value());
  EXPECT_LT(score, 1.0);
}

TEST(AlignedResidualTest, NoMatchedRowsOrZeroWidthScoresOne) {
  const Aligned all_new = aligned_pair(letter_image("", 4), letter_image("AB", 4));
  ASSERT_EQ(describe(all_new.alignment.segments), describe({ins(0, 0, 2)}));
  // Nothing is matched, so there is nothing to score, and the result is 1.
  EXPECT_EQ(aligned_ssim(all_new.pair.view(), all_new.fingerprint, all_new.alignment).value(), 1.0);

  const PairView empty{{}, {}, 0, 0, 3, 0, 7};
  const RowAlignment a = align(empty);
  const std::uint64_t fingerprint = view_fingerprint(empty);
  EXPECT_EQ(aligned_ssim(empty, fingerprint, a).value(), 1.0);
  // At zero width the mask and the image have no bytes.
  EXPECT_TRUE(residual_mask(empty, fingerprint, a, DiffOptions{}).value().empty());
  EXPECT_TRUE(render_aligned_diff(empty, fingerprint, a, DiffOptions{}).value().empty());
}

TEST(AlignedResidualTest, BackgroundIsTheFadedCurrentImage) {
  // The only change is a 2-row insertion at the top; rows below are equal.
  const RgbaBuffer baseline = test::make_image(2, 2, [](std::uint64_t x, std::uint64_t y) {
    // Row 0 is opaque; row 1 is transparent with a colour that varies by column, which leaves its
    // signature unchanged.
    return y == 0 ? Rgba{100, 150, 200, 255} : Rgba{static_cast<std::uint8_t>(x * 90), 7, 9, 0};
  });
  const RgbaBuffer block = test::solid_image(2, 2, {1, 2, 3, 255});
  const RgbaBuffer current = stack({&block, &baseline});
  const Aligned a = aligned_pair(baseline, current);
  ASSERT_EQ(describe(a.alignment.segments), describe({ins(0, 0, 2), eq(0, 2, 2)}));
  struct Case {
    double alpha;
    std::uint8_t opaque_grey;
  };
  // Y = (100 x 0.29889531 + 150 x 0.58662247) + 200 x 0.11448223 = 140.78;
  // v = 255 + (Y - 255) x alpha, truncated.
  for (const Case c : {Case{0.0, 255}, Case{1.0, 140}, Case{0.5, 197}}) {
    DiffOptions options;
    options.alpha = c.alpha;
    const Bytes image =
        render_aligned_diff(a.pair.view(), a.fingerprint, a.alignment, options).value();
    SCOPED_TRACE(c.alpha);
    // Current rows 0 and 1 are the inserted block, drawn in the diff colour.
    EXPECT_EQ(pixel(image, 2, 0, 1), (Rgba{255, 0, 0, 255}));
    // Current row 2 is baseline row 0 moved down two rows, drawn as its faded grey.
    EXPECT_EQ(pixel(image, 2, 1, 2), (Rgba{c.opaque_grey, c.opaque_grey, c.opaque_grey, 255}));
    // Transparent current pixels are white whatever alpha is.
    EXPECT_EQ(pixel(image, 2, 0, 3), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(image, 2, 1, 3), (Rgba{255, 255, 255, 255}));
  }
}

TEST(AlignedResidualTest, BandColoursAndDeletionMarkers) {
  struct Case {
    const char* name;
    const char* baseline;
    const char* current;
    // Deletion markers use this colour when it is set, and the diff colour otherwise.
    std::optional<Rgb> alt;
    // Expected colour of each current row: '.' the faded background (white
    // at alpha 0), 'd' diff_color, 'a' the alternative colour, 'r' a
    // replaced row (rendered as a difference image, not checked here).
    const char* rows;
  };
  // In "marker over the next row", AXYZB to APQB is replace X,Y with P,Q, then delete Z, so the
  // marker lands on current row 3 (B). A removal at the bottom has no next row and marks nothing.
  // ABCDEF to ADEF deletes 2 rows but marks only row 1.
  const Case cases[] = {
      {"insert and delete, no alternative", "ABCDEFGHIJ", "ABXCDEFGHJ", std::nullopt, "..d......d"},
      {"insert and delete, alternative", "ABCDEFGHIJ", "ABXCDEFGHJ", Rgb{0, 0, 255}, "..d......a"},
      // The marker covers current row B, the first row after the removal.
      {"marker over the next row", "AXYZB", "APQB", Rgb{0, 0, 255}, ".rra"},
      {"removal at the bottom", "ABC", "AB", Rgb{0, 0, 255}, ".."},
      // Two rows removed still mark a single row.
      {"block removal marks one row", "ABCDEF", "ADEF", Rgb{0, 0, 255}, ".a.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Aligned a = aligned_pair(letter_image(c.baseline, 3), letter_image(c.current, 3));
    ASSERT_TRUE(a.alignment.aligned);
    DiffOptions options;
    options.alpha = 0.0;
    options.diff_color_alt = c.alt;
    const Bytes image =
        render_aligned_diff(a.pair.view(), a.fingerprint, a.alignment, options).value();
    const std::string_view rows = c.rows;
    // The image has the current image's size: 3 pixels per row, 4 bytes per pixel.
    ASSERT_EQ(image.size(), rows.size() * 3 * 4);
    for (std::uint64_t y = 0; y < rows.size(); ++y) {
      if (rows[y] == 'r') continue;
      const Rgba expected = rows[y] == 'd'   ? Rgba{255, 0, 0, 255}
                            : rows[y] == 'a' ? Rgba{0, 0, 255, 255}
                                             : Rgba{255, 255, 255, 255};
      for (std::uint64_t x = 0; x < 3; ++x) EXPECT_EQ(pixel(image, 3, x, y), expected) << y;
    }
  }
}

}  // namespace
}  // namespace vexmire
