/*
 * Checks the pixel-diff library's option validation, per-pixel colour metric, anti-aliasing
 * detection, and the three whole-image calls count_differences, build_mask and render_diff against
 * fixed expectations. Small hand-built images from the test_support helpers pin exact counts,
 * colours and error messages. Larger generated pairs run the same calls at sizes where the work is
 * split into chunks on a pool. A final parameterised test rebuilds the count, mask and image
 * serially from classify_pixel and requires each call to match them byte for byte. Helpers such as
 * delta_of, striped_pair and busy_pair only build inputs and share no state between tests.
 */
#include "pixel_diff/pixel_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace vexmire {
namespace {

using test::make_image;
using test::pixel_at;
using test::Rgba;
using test::solid_image;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kGrey{128, 128, 128, 255};
// NaN compares false with every bound, so the cases using it show that validation rejects it
// rather than letting it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets only threshold and include_aa; every other field keeps its DiffOptions default.
DiffOptions with(double threshold, bool include_aa = false) {
  DiffOptions o;
  o.threshold = threshold;
  o.include_aa = include_aa;
  return o;
}

// Two pixels placed at byte offsets k and m of their own buffers.
double delta_of(Rgba first, Rgba second, std::uint64_t k, std::uint64_t m, bool brightness) {
  // Both buffers are zero-filled and end right after the four copied bytes, so the bytes before
  // each offset stay zero.
  std::vector<std::uint8_t> a(k + 4), b(m + 4);
  std::memcpy(a.data() + k, &first, 4);
  std::memcpy(b.data() + m, &second, 4);
  // pixel_delta takes the two offsets separately, so the pixels may sit at different places, as
  // the background cases below need.
  return pixel_delta(a, b, k, m, brightness);
}

// ---- options and metric ----------------------------------------------------

TEST(ValidateOptionsTest, ThresholdIsCheckedBeforeAlpha) {
  const std::string bad_threshold = "threshold must be in the range [0.0, 1.0]";
  const std::string bad_alpha = "alpha must be in the range [0.0, 1.0]";
  struct Case {
    double threshold, alpha;
    std::string message;  // empty: valid
  };
  // The last case has both values out of range and expects the threshold message, which proves the
  // order of the checks; NaN must fail like any out-of-range value.
  const Case cases[] = {
      {0.1, 0.1, ""},
      {0.0, 0.0, ""},
      {1.0, 1.0, ""},
      {-0.01, 0.1, bad_threshold},
      {1.01, 0.1, bad_threshold},
      {kNaN, 0.1, bad_threshold},
      {0.1, 1.5, bad_alpha},
      {0.1, -0.1, bad_alpha},
      {0.1, kNaN, bad_alpha},
      {2.0, 2.0, bad_threshold},
  };
  for (const Case& c : cases) {
    DiffOptions o;
    o.threshold = c.threshold;
    o.alpha = c.alpha;
    const auto r = validate_options(o);
    // An empty message marks a valid pair, for which only success is checked.
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.threshold << " " << c.alpha;
    } else {
      // ASSERT ends the test before error() would be read from a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.threshold << " " << c.alpha;
      EXPECT_EQ(r.error().kind(), CompareError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// delta_limit is 35215 times the threshold squared; the third check fixes the grouping (35215 × t)
// × t so the double is bit-exact, and for 0.1 it comes to 352.15.
TEST(DeltaLimitTest, ScalesTheSquaredThreshold) {
  EXPECT_EQ(delta_limit(0.0), 0.0);
  EXPECT_EQ(delta_limit(1.0), 35215.0);
  EXPECT_EQ(delta_limit(0.1), (35215.0 * 0.1) * 0.1);
  EXPECT_NEAR(delta_limit(0.1), 352.15, 1e-9);
}

TEST(PixelDeltaTest, KnownValues) {
  struct Case {
    Rgba first, second;
    std::uint64_t k, m;
    bool brightness;
    double expected;
  };
  // Swapping the pixels flips the sign, and the brightness flag gives the much smaller
  // brightness-only value; a half-transparent pixel at offset 4 gives a different delta than at
  // offset 0 because it is blended over a background picked by the first offset.
  const Case cases[] = {
      {kWhite, kBlack, 0, 0, false, -32857.13315714265},
      {kBlack, kWhite, 0, 0, false, 32857.13315714265},
      {kWhite, kBlack, 0, 0, true, 255.00000255},
      {kBlack, kWhite, 0, 0, true, -255.00000255},
      {{0, 0, 0, 128}, kBlack, 0, 0, false, -288.77451473050763},
      {{0, 0, 0, 128}, kBlack, 4, 4, false, -862.2943547009093},
      // Only the first pixel's offset picks the background.
      {{0, 0, 0, 128}, kBlack, 4, 0, false, -862.2943547009093},
      {{0, 0, 0, 128}, kBlack, 0, 4, false, -288.77451473050763},
      {kGrey, kGrey, 8, 8, false, 0.0},
      // Colour bytes under alpha 0 are multiplied away.
      {{10, 200, 30, 0}, {250, 0, 99, 0}, 12, 12, false, 0.0},
      {{10, 200, 30, 0}, {250, 0, 99, 0}, 12, 12, true, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delta_of(c.first, c.second, c.k, c.m, c.brightness), c.expected)
        << c.k << " " << c.m << " " << c.brightness;
  }
  // One red step on grey gives about 0.16, far under the 352.15 limit of threshold 0.1, so such a
  // pixel does not count at that threshold.
  const double small = delta_of(kGrey, {129, 128, 128, 255}, 0, 0, false);
  EXPECT_NEAR(small, 0.1601, 1e-4);
  EXPECT_LT(std::fabs(small), delta_limit(0.1));
}

TEST(PixelDeltaTest, SameBufferAtTwoOffsets) {
  // White then black in one eight-byte buffer: reading both pixels from it with swapped offsets
  // gives the same deltas as two separate buffers.
  const std::uint8_t px[8] = {255, 255, 255, 255, 0, 0, 0, 255};
  EXPECT_EQ(pixel_delta(px, px, 0, 4, false), -32857.13315714265);
  EXPECT_EQ(pixel_delta(px, px, 4, 0, false), 32857.13315714265);
}

// Transparent against opaque black leaves exactly the background colour
// (dr, dg, db) = (rb, gb, bb) as the difference, so its brightness shows
// which background each offset picked.
TEST(PixelDeltaTest, BlendingBackgroundFollowsTheOffset) {
  struct Case {
    std::uint64_t k;
    double gb, bb;
  };
  // Pixel index k/4 runs from 0 to 5, and each case lists the green and blue background values
  // expected there, with red always 48.
  const Case cases[] = {{0, 48, 48},   {4, 48, 207},  {8, 48, 207},
                        {12, 207, 48}, {16, 207, 48}, {20, 48, 207}};
  for (const Case& c : cases) {
    // The check uses EXPECT_EQ, so the expected brightness is summed in this exact grouping to
    // produce the same double.
    const double expected = (48 * 0.29889531 + c.gb * 0.58662247) + c.bb * 0.11448223;
    EXPECT_EQ(delta_of({0, 0, 0, 0}, kBlack, c.k, 0, true), expected) << c.k;
  }
}

// ---- anti-aliasing ---------------------------------------------------------

// Columns black, black, grey, white, white; the current image has a white
// middle column.
RgbaBuffer aa_baseline() {
  // A 5×3 image whose column 2 is the grey edge pixel the anti-aliasing tests probe at (2, 1).
  return make_image(5, 3, [](std::uint64_t x, std::uint64_t) {
    return x < 2 ? kBlack : x == 2 ? kGrey : kWhite;
  });
}
RgbaBuffer aa_current() {
  // The same image with column 2 turned white, so exactly the three pixels of column 2 differ from
  // aa_baseline.
  return make_image(5, 3, [](std::uint64_t x, std::uint64_t) { return x < 2 ? kBlack : kWhite; });
}

TEST(AntialiasingTest, GreyBetweenBlackAndWhite) {
  const RgbaBuffer base = aa_baseline(), cur = aa_current();
  const PixelWords bw(base.pixels), cw(cur.pixels);
  // Detection runs on the image passed first, with its own words then the other's: the grey
  // baseline pixel looks anti-aliased, while the white current pixel does not.
  EXPECT_TRUE(looks_antialiased(base.pixels, 2, 1, 5, 3, bw, cw));
  EXPECT_FALSE(looks_antialiased(cur.pixels, 2, 1, 5, 3, cw, bw));
  const DiffOptions o;
  // With default options an anti-aliased pixel is classified as such rather than as differing;
  // include_aa turns the same pixel into a differing one.
  const auto v = classify_pixel(base.pixels, cur.pixels, bw, cw, 2, 1, 5, 3, o, delta_limit(0.1));
  EXPECT_EQ(v.pixel_class, PixelClass::antialiased);
  const auto counted = classify_pixel(base.pixels, cur.pixels, bw, cw, 2, 1, 5, 3, with(0.1, true),
                                      delta_limit(0.1));
  EXPECT_EQ(counted.pixel_class, PixelClass::differing);
  EXPECT_GT(counted.delta, 0.0);  // the current pixel got brighter
}

// Each case: an image given as rows of letters and the pixel to test, with
// the image as both own and other words.
TEST(AntialiasingTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // W white, B black, G grey, T/t transparent, 0-4 ramp
    std::uint64_t x, y;
    bool expected;
  };
  // The interior case passes, but the same neighbourhood placed on the top edge fails, and a 1×1
  // image has no neighbours; 'T' and 't' differ only in colour bytes under alpha 0.
  const Case cases[] = {
      {"black dot in white", {"WWW", "WBW", "WWW"}, 1, 1, false},
      {"ramp", {"01234", "01234", "01234"}, 2, 1, false},
      {"two equal neighbours inside", {"WWWBB", "GGGGG", "WWBBB"}, 2, 1, true},
      {"the same on the edge", {"GGGGG", "WWBBB"}, 2, 0, false},
      {"single pixel", {"G"}, 0, 0, false},
      {"transparent neighbours are equally bright", {"TtT", "WTB", "tTt"}, 1, 1, false},
  };
  for (const Case& c : cases) {
    // Width comes from the first row, so every row string in a case must have the same length.
    const std::uint64_t h = c.rows.size(), w = c.rows[0].size();
    const RgbaBuffer img = make_image(w, h, [&](std::uint64_t x, std::uint64_t y) -> Rgba {
      switch (c.rows[y][x]) {
        case 'W':
          return kWhite;
        case 'B':
          return kBlack;
        case 'G':
          return kGrey;
        case 'T':
          return {0, 0, 0, 0};
        case 't':
          return {9, 99, 199, 0};
        default: {
          // Digits become grey levels of 60 × digit, so '0' to '4' give 0, 60, 120, 180 and 240.
          const auto v = static_cast<std::uint8_t>(60 * (c.rows[y][x] - '0'));
          return {v, v, v, 255};
        }
      }
    });
    const PixelWords words(img.pixels);
    EXPECT_EQ(looks_antialiased(img.pixels, c.x, c.y, w, h, words, words), c.expected) << c.name;
  }
}

TEST(HasEqualNeighboursTest, CountsIdenticalWordsWithBorderBonus) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // equal letters: equal words
    std::uint64_t x, y;
    bool expected;
  };
  // Traced from the rows: an interior pixel fails with one identical neighbour and passes with
  // three, while an edge pixel passes with two and fails with one; a lone pixel fails.
  const Case cases[] = {
      {"uniform centre", {"aaa", "aaa", "aaa"}, 1, 1, true},
      {"uniform corner", {"aa", "aa"}, 0, 0, true},
      {"two equal inside", {"bab", "bab", "bbb"}, 1, 1, false},
      {"three equal inside", {"bab", "aab", "bba"}, 1, 1, true},
      {"two equal on the edge", {"aaa", "bbb"}, 1, 0, true},
      {"one equal on the edge", {"bab", "bab"}, 1, 0, false},
      {"single pixel", {"a"}, 0, 0, false},
      // Equal brightness is not enough: the words must be identical.
      {"transparent, other colour bytes", {"ttt", "tTt", "ttt"}, 1, 1, false},
  };
  for (const Case& c : cases) {
    const std::uint64_t h = c.rows.size(), w = c.rows[0].size();
    const RgbaBuffer img = make_image(w, h, [&](std::uint64_t x, std::uint64_t y) -> Rgba {
      switch (c.rows[y][x]) {
        case 'a':
          return kWhite;
        case 'b':
          return kBlack;
        case 'T':
          return {0, 0, 0, 0};
        default:
          // Any other letter, here 't', is transparent with colour bytes unlike 'T', so its word
          // differs while its brightness is the same.
          return {1, 2, 3, 0};
      }
    });
    EXPECT_EQ(has_equal_neighbours(PixelWords(img.pixels), c.x, c.y, w, h), c.expected) << c.name;
  }
}

// ---- counts, masks and the difference image on small pairs ----------------

std::uint64_t mask_sum(const DiffMask& m) {
  // Sums the mask while checking that every byte is 0 or 1, so the count build_mask reports can be
  // compared with the marks it actually set.
  std::uint64_t n = 0;
  for (std::uint8_t b : m.mask) {
    EXPECT_LE(b, 1);
    n += b;
  }
  return n;
}

// One image pair with its options and expected counts; build_mask and count_differences share one
// count, while render_diff has its own because the renderer can differ under the exact-match rule.
struct PairCase {
  const char* name;
  RgbaBuffer (*baseline)();
  RgbaBuffer (*current)();
  double threshold;
  bool include_aa;
  std::uint64_t count;         // count_differences and build_mask
  std::uint64_t render_count;  // render_diff
};

RgbaBuffer grey_field() { return solid_image(20, 3, kGrey); }
RgbaBuffer grey_field_one_off() {
  return make_image(20, 3, [](std::uint64_t x, std::uint64_t y) {
    // One red step at (17, 1), a delta of about 0.16.
    return x == 17 && y == 1 ? Rgba{129, 128, 128, 255} : kGrey;
  });
}
RgbaBuffer transparent_a() { return solid_image(3, 2, {0, 0, 0, 0}); }
RgbaBuffer transparent_b() {
  return make_image(3, 2, [](std::uint64_t x, std::uint64_t y) {
    // Only (1, 1) changes, and only in its colour bytes under alpha 0, so its delta is 0 while its
    // word differs.
    return x == 1 && y == 1 ? Rgba{200, 10, 10, 0} : Rgba{0, 0, 0, 0};
  });
}
RgbaBuffer white_field() { return solid_image(4, 4, kWhite); }
RgbaBuffer black_field() { return solid_image(4, 4, kBlack); }
// Width 0 with height 7 has no pixels and an empty buffer, yet every call must still succeed.
RgbaBuffer empty_image() { return solid_image(0, 7, kWhite); }

TEST(CountDifferencesTest, PairCases) {
  // Threshold 0.0 without include_aa counts differing words, so the transparent and anti-aliased
  // changes count there while render_diff leaves them out. At 1e-170 the limit, about 3.5e-336,
  // underflows to 0.0 but the exact rule is off, so a delta of 0 counts nothing. White to black
  // has a delta of about 32857, under threshold 1.0's limit of 35215 but over 352.15.
  const PairCase cases[] = {
      {"identical at 0.1", grey_field, grey_field, 0.1, false, 0, 0},
      {"identical at 0.0", grey_field, grey_field, 0.0, false, 0, 0},
      {"empty", empty_image, empty_image, 0.0, false, 0, 0},
      {"one step at 0.1", grey_field, grey_field_one_off, 0.1, false, 0, 0},
      {"one step at 0.0", grey_field, grey_field_one_off, 0.0, false, 1, 1},
      {"transparent at 0.1", transparent_a, transparent_b, 0.1, false, 0, 0},
      {"transparent at 0.0 with aa", transparent_a, transparent_b, 0.0, true, 0, 0},
      {"transparent at 0.0, exact match", transparent_a, transparent_b, 0.0, false, 1, 0},
      // The limit underflows to 0, but the threshold is above 0.0: no exact match.
      {"transparent at a tiny threshold", transparent_a, transparent_b, 1e-170, false, 0, 0},
      {"aa edge at 0.1", aa_baseline, aa_current, 0.1, false, 0, 0},
      {"aa edge at 0.1 with aa", aa_baseline, aa_current, 0.1, true, 3, 3},
      {"aa edge at 0.0", aa_baseline, aa_current, 0.0, false, 3, 0},
      {"aa edge at 0.0 with aa", aa_baseline, aa_current, 0.0, true, 3, 3},
      {"aa edge at a tiny threshold", aa_baseline, aa_current, 1e-170, false, 0, 0},
      {"white to black at 1.0", white_field, black_field, 1.0, false, 0, 0},
      {"white to black at 0.1", white_field, black_field, 0.1, false, 16, 16},
  };
  for (const PairCase& c : cases) {
    // The ASSERTs below end the whole test at the first failing case, so the trace names which
    // case it was.
    SCOPED_TRACE(c.name);
    const RgbaBuffer base = c.baseline(), cur = c.current();
    const DiffOptions o = with(c.threshold, c.include_aa);
    // All three calls get the same inputs, so their counts and output sizes can be checked per
    // case: one mask byte per pixel, four image bytes per pixel.
    const auto count = count_differences(base.pixels, cur.pixels, base.width, base.height, o);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->count, c.count);
    EXPECT_EQ(count->width, base.width);
    EXPECT_EQ(count->height, base.height);
    const auto mask = build_mask(base.pixels, cur.pixels, base.width, base.height, o);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->mask.size(), base.width * base.height);
    EXPECT_EQ(mask->count, c.count);
    EXPECT_EQ(mask_sum(*mask), c.count);
    const auto image = render_diff(base.pixels, cur.pixels, base.width, base.height, o);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->count, c.render_count);
    EXPECT_EQ(image->pixels.size(), base.width * base.height * 4);
  }
}

// Large pairs test their identity in chunks on the pool: one changed byte
// anywhere, chunk edges included, must still be found.
TEST(CountDifferencesTest, OneChangedByteInALargePair) {
  // 1024 × 512 pixels make a 2,097,152-byte buffer; the offsets hit its first byte, both sides of
  // byte 2^20, one byte past the middle, and the last byte.
  const RgbaBuffer base = solid_image(1024, 512, {90, 90, 90, 255});
  const std::uint64_t size = base.pixels.size();
  const DiffOptions exact = with(0.0, false);
  for (const std::uint64_t at :
       std::initializer_list<std::uint64_t>{0, (1u << 20) - 1, 1u << 20, size / 2 + 3, size - 1}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> cur(base.pixels.begin(), base.pixels.end());
    // Flipping the low bit changes one byte of one pixel, which is enough under the exact-match
    // rule used here.
    cur[at] ^= 1;
    const auto count = count_differences(base.pixels, cur, 1024, 512, exact);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->count, 1u);
  }
  // The same buffer passed as both images must count nothing.
  const auto same = count_differences(base.pixels, base.pixels, 1024, 512, exact);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->count, 0u);
}

TEST(CountDifferencesTest, AntialiasedPixelInMaskAndImage) {
  const RgbaBuffer base = aa_baseline(), cur = aa_current();
  // The mask marks the anti-aliased pixel (2, 1) only when include_aa is on.
  const auto mask = build_mask(base.pixels, cur.pixels, 5, 3, with(0.1, true));
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->mask[1 * 5 + 2], 1);
  const auto masked = build_mask(base.pixels, cur.pixels, 5, 3, with(0.1));
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->mask[1 * 5 + 2], 0);

  // With include_aa off, the renderer paints the anti-aliased pixel in aa_color at full alpha;
  // with it on, every pixel of column 2 counts and is painted {255, 0, 0, 255}.
  DiffOptions o;
  o.aa_color = {1, 2, 3};
  const auto image = render_diff(base.pixels, cur.pixels, 5, 3, o);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(pixel_at(image->pixels, 5, 2, 1), (Rgba{1, 2, 3, 255}));
  o.include_aa = true;
  const auto counted = render_diff(base.pixels, cur.pixels, 5, 3, o);
  ASSERT_TRUE(counted.has_value());
  for (std::uint64_t y = 0; y < 3; ++y)
    EXPECT_EQ(pixel_at(counted->pixels, 5, 2, y), (Rgba{255, 0, 0, 255}));
}

TEST(CountDifferencesTest, ErrorsInTheirOrder) {
  // Zero-filled buffers: 100 bytes fit a 5×5 RGBA image, while 96 do not.
  const std::vector<std::uint8_t> b100(100), b96(96);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* baseline;
    const std::vector<std::uint8_t>* current;
    std::uint64_t width, height;
    double threshold, alpha;
    std::string message;
  };
  // 2^31 squared is 2^62 pixels, and at 4 bytes each that is 2^64 bytes, too large for 64 bits;
  // 2^40 squared overflows already as a pixel count.
  const std::uint64_t big = std::uint64_t{1} << 31;
  // Each case keeps every later fault present, so the message shows which check runs first:
  // threshold, alpha, dimension overflow, baseline length, then current length.
  const Case cases[] = {
      {"threshold first", &b100, &b96, big, big, 2.0, 2.0,
       "threshold must be in the range [0.0, 1.0]"},
      {"then alpha", &b100, &b96, big, big, 0.1, -0.5, "alpha must be in the range [0.0, 1.0]"},
      {"then overflow", &b100, &b96, big, big, 0.1, 0.1, "image dimensions overflowed"},
      {"product overflow", &b100, &b100, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0.1, 0.1,
       "image dimensions overflowed"},
      {"baseline length", &b96, &b96, 5, 5, 0.1, 0.1,
       "invalid RGBA buffer length: expected 100 bytes for 5x5, got 96"},
      {"current length", &b100, &b96, 5, 5, 0.1, 0.1,
       "invalid RGBA buffer length: expected 100 bytes for 5x5, got 96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffOptions o;
    o.threshold = c.threshold;
    o.alpha = c.alpha;
    // All three calls must fail with the identical message for each case.
    const auto count = count_differences(*c.baseline, *c.current, c.width, c.height, o);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), c.message);
    const auto mask = build_mask(*c.baseline, *c.current, c.width, c.height, o);
    ASSERT_FALSE(mask.has_value());
    EXPECT_EQ(mask.error().message(), c.message);
    const auto image = render_diff(*c.baseline, *c.current, c.width, c.height, o);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message(), c.message);
  }
}

// The grey of a similar pixel, for baselines placed in a wide row so that
// both the block path and the row tail render them.
// Rows faded a block at a time, uniform blocks once: each pixel's own grey,
// whatever its place in a block and however many pixels the row has.
TEST(RenderDiffTest, FadedGreyPixelsAreEachPixelsGrey) {
  // The lengths cover no pixels, a lone tail, one block minus or plus one pixel, and several
  // blocks with tails.
  for (const std::uint64_t n : {0, 1, 15, 16, 17, 40, 67}) {
    std::vector<std::uint8_t> src(4 * n), out(4 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
      // The first 20 pixels share colour bytes while alpha is 255 on every third pixel and 128
      // otherwise; the later values 7 × i wrap modulo 256.
      const auto v = static_cast<std::uint8_t>(i < 20 ? 90 : 7 * i);  // a uniform start
      const std::uint8_t px[4] = {v, static_cast<std::uint8_t>(255 - v), 40,
                                  static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 128)};
      std::memcpy(src.data() + 4 * i, px, 4);
    }
    // The batch routine must give, pixel by pixel, the opaque grey that faded_grey gives for that
    // pixel alone at alpha 0.3.
    faded_grey_pixels(src.data(), out.data(), n, 0.3);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* p = src.data() + 4 * i;
      const std::uint8_t g = faded_grey(p[0], p[1], p[2], p[3], 0.3);
      const std::uint8_t want[4] = {g, g, g, 255};
      EXPECT_EQ(std::memcmp(out.data() + 4 * i, want, 4), 0) << n << " pixel " << i;
    }
  }
}

TEST(RenderDiffTest, GreyBackground) {
  struct Case {
    Rgba baseline;
    double alpha;
    std::uint8_t grey;
  };
  // The greys follow reference_grey below, truncated: black at 0.1 gives 229.5, so 229; (200, 100,
  // 50) has brightness about 124.17 and gives 241; half-transparent black gives about 242.2, so
  // 242; alpha 0 or a transparent baseline leaves 255.
  const Case cases[] = {
      {kWhite, 0.1, 255},         {kBlack, 0.1, 229},       {{200, 100, 50, 255}, 0.1, 241},
      {{0, 0, 0, 128}, 0.1, 242}, {{0, 0, 0, 0}, 0.1, 255}, {{7, 8, 9, 0}, 1.0, 255},
      {kGrey, 1.0, 128},          {kBlack, 1.0, 0},         {kBlack, 0.0, 255},
      {kGrey, 0.0, 255},
  };
  // Each case runs once with identical images and once with one differing pixel, so row 0's grey
  // must not depend on whether anything differs.
  for (const bool identical : {true, false}) {
    for (const Case& c : cases) {
      // 37 pixels: two blocks of 16 and a tail of 5.
      const RgbaBuffer base = solid_image(37, 2, c.baseline);
      RgbaBuffer cur = solid_image(37, 2, c.baseline);
      // Byte 160 is the red byte of pixel 40, which in 37-wide rows is (3, 1), so row 0 stays
      // untouched.
      if (!identical) cur.pixels[4 * 40] ^= 0x80;  // (3, 1) differs
      DiffOptions o;
      o.alpha = c.alpha;
      o.threshold = 0.0;
      const auto image = render_diff(base.pixels, cur.pixels, 37, 2, o);
      ASSERT_TRUE(image.has_value());
      // The checked columns sit on both sides of each block edge and at the last tail pixel.
      for (const std::uint64_t x : {0, 15, 16, 31, 32, 36}) {
        EXPECT_EQ(pixel_at(image->pixels, 37, x, 0), (Rgba{c.grey, c.grey, c.grey, 255}))
            << x << " alpha " << c.alpha << " identical " << identical;
      }
    }
  }
}

TEST(RenderDiffTest, DifferenceColours) {
  struct Case {
    Rgba from, to;
    std::optional<Rgb> alt;
    Rgba painted;
  };
  // With an alternate colour, white to black (a negative delta) is painted in that colour and
  // black to white in red; without one, both directions are red. A transparent white baseline
  // against black also gets the alternate colour.
  const Case cases[] = {
      {kWhite, kBlack, Rgb{0, 0, 255}, {0, 0, 255, 255}},
      {kBlack, kWhite, Rgb{0, 0, 255}, {255, 0, 0, 255}},
      {kWhite, kBlack, std::nullopt, {255, 0, 0, 255}},
      {kBlack, kWhite, std::nullopt, {255, 0, 0, 255}},
      {{255, 255, 255, 0}, kBlack, Rgb{0, 0, 255}, {0, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    // One changed pixel in the block path, one in the tail.
    const RgbaBuffer base = solid_image(19, 3, c.from);
    const RgbaBuffer cur = make_image(19, 3, [&](std::uint64_t x, std::uint64_t y) {
      return (x == 5 || x == 18) && y == 1 ? c.to : c.from;
    });
    DiffOptions o;
    o.diff_color_alt = c.alt;
    const auto image = render_diff(base.pixels, cur.pixels, 19, 3, o);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->count, 2u);
    EXPECT_EQ(pixel_at(image->pixels, 19, 5, 1), c.painted);
    EXPECT_EQ(pixel_at(image->pixels, 19, 18, 1), c.painted);
    // Every output pixel is opaque, whether painted or grey.
    for (std::uint64_t i = 0; i < 19 * 3; ++i) EXPECT_EQ(image->pixels[4 * i + 3], 255);
  }
}

// ---- the capped count ------------------------------------------------------

// `per_row` differing pixels (white to black) in each of `rows` rows.
std::pair<RgbaBuffer, RgbaBuffer> striped_pair(std::uint64_t width, std::uint64_t rows,
                                               std::uint64_t per_row) {
  // The step width / per_row spaces the black pixels; width 100 with per_row 10 puts them at x =
  // 0, 10, …, 90. per_row must be nonzero and at most width, or the step is 0 and the modulo
  // divides by zero.
  RgbaBuffer base = solid_image(width, rows, kWhite);
  RgbaBuffer cur = make_image(width, rows, [&](std::uint64_t x, std::uint64_t) {
    return x % (width / per_row) == 0 && x / (width / per_row) < per_row ? kBlack : kWhite;
  });
  return {std::move(base), std::move(cur)};
}

TEST(CappedCountTest, Contract) {
  struct Case {
    const char* name;
    std::uint64_t width, rows, per_row;
    double threshold;
    std::uint64_t cap;
    std::uint64_t low, high;  // bounds of the result
  };
  // With a cap of 15 on rows of 10, the count is 20 after the second row, so the serial row pass
  // stops at 20. The pool cases have 512 × 4 = 2048 differences in all, so a capped result may
  // land anywhere from the cap up to 2048.
  const Case cases[] = {
      // Below the cap: the exact count.
      {"5 under cap 10", 50, 5, 1, 0.1, 10, 5, 5},
      {"exact rule, 5 under cap 10", 50, 5, 1, 0.0, 10, 5, 5},
      // Serial rows: stops after the row that reaches the cap.
      {"rows of 10, cap 15", 100, 100, 10, 0.1, 15, 20, 20},
      {"rows of 10, cap 20", 100, 100, 10, 0.1, 20, 20, 20},
      // Serial exact-match pass: stops at the cap itself.
      {"exact rule, cap 15", 100, 100, 10, 0.0, 15, 15, 15},
      // Pool (1024 x 512 pixels): at least the cap, at most the full count.
      {"pool rows", 1024, 512, 4, 0.1, 10, 10, 2048},
      {"pool exact rule", 1024, 512, 4, 0.0, 10, 10, 2048},
      {"pool, cap above the count", 1024, 512, 4, 0.1, 5000, 2048, 2048},
      {"pool exact rule, cap above", 1024, 512, 4, 0.0, 5000, 2048, 2048},
      {"cap equal to the count", 1024, 512, 4, 0.1, 2048, 2048, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [base, cur] = striped_pair(c.width, c.rows, c.per_row);
    const auto full =
        count_differences(base.pixels, cur.pixels, c.width, c.rows, with(c.threshold));
    ASSERT_TRUE(full.has_value());
    // The uncapped count must equal rows × per_row, which confirms striped_pair before the cap is
    // tested.
    EXPECT_EQ(full->count, c.rows * c.per_row);
    const auto capped =
        count_differences(base.pixels, cur.pixels, c.width, c.rows, with(c.threshold), c.cap);
    ASSERT_TRUE(capped.has_value());
    EXPECT_GE(capped->count, c.low);
    EXPECT_LE(capped->count, c.high);
  }
}

// ---- serial reference against the pool -------------------------------------

std::uint64_t next_random(std::uint64_t& state) {
  // A fixed add-and-mix step: the same state gives the same sequence, so busy_pair builds the same
  // images on every run.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Anti-aliased vertical strokes on white, moved by one pixel in the top
// half of the current image, plus scattered changes of every kind.
std::pair<RgbaBuffer, RgbaBuffer> busy_pair(std::uint64_t width, std::uint64_t height) {
  // A stroke pattern with period 11: light grey, two blacks, dark grey, then white.
  const auto stroke = [](std::uint64_t x) -> Rgba {
    switch (x % 11) {
      case 3:
        return {170, 170, 170, 255};
      case 4:
      case 5:
        return kBlack;
      case 6:
        return {90, 90, 90, 255};
      default:
        return kWhite;
    }
  };
  RgbaBuffer base =
      make_image(width, height, [&](std::uint64_t x, std::uint64_t) { return stroke(x); });
  RgbaBuffer cur = make_image(width, height, [&](std::uint64_t x, std::uint64_t y) {
    // The top half uses stroke(x + 1), shifting its strokes one pixel left against the baseline.
    return y < height / 2 ? stroke(x + 1) : stroke(x);
  });
  // Seeded from the size, so each width gets its own fixed set of changes.
  std::uint64_t state = width * 1000003 + height;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t r = next_random(state);
    // Bits above 8 choose the pixel and the low two bits choose the kind of change; the alpha case
    // takes its byte from bit 40 of the same draw.
    const std::uint64_t p = (r >> 8) % (width * height);
    std::uint8_t* px = cur.pixels.data() + 4 * p;
    switch (r & 3) {
      case 0:
        px[0] ^= 1;
        break;  // tiny change
      case 1:
        px[0] = px[1] = px[2] = 255 - px[0];
        break;  // inverted
      case 2:
        px[3] = static_cast<std::uint8_t>(r >> 40);
        break;
      default:  // transparent in both, colour bytes differ
        // Unlike the other cases, this one writes the baseline pixel too.
        std::memcpy(base.pixels.data() + 4 * p, "\x01\x02\x03\x00", 4);
        std::memcpy(px, "\x09\x08\x07\x00", 4);
    }
  }
  return {std::move(base), std::move(cur)};
}

// The serial model of the background grey fades the baseline's brightness toward white by alpha
// and by the pixel's opacity, then clamps and truncates; the tests above expect the same greys,
// such as 229 for black at alpha 0.1.
std::uint8_t reference_grey(const std::uint8_t* p, double alpha) {
  const double y = (p[0] * 0.29889531 + p[1] * 0.58662247) + p[2] * 0.11448223;
  const double v = 255.0 + (p[3] / 255.0) * ((y - 255.0) * alpha);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// The parameters are width, threshold and include_aa; height is fixed at 512.
class PoolMatchesSerialTest
    : public ::testing::TestWithParam<std::tuple<std::uint64_t, double, bool>> {};

TEST_P(PoolMatchesSerialTest, CountMaskAndImage) {
  const auto [width, threshold, include_aa] = GetParam();
  const std::uint64_t height = 512;
  const auto [base, cur] = busy_pair(width, height);
  DiffOptions o = with(threshold, include_aa);
  o.alpha = 0.3;
  o.diff_color_alt = Rgb{0, 0, 255};
  const PixelWords bw(base.pixels), cw(cur.pixels);
  const double limit = delta_limit(threshold);
  // Under the exact rule a pixel differs exactly when its 32-bit words differ, whatever
  // classify_pixel says, while the rendered colours still follow the classification.
  const bool exact = threshold == 0.0 && !include_aa;

  std::vector<std::uint8_t> mask(width * height), image(width * height * 4);
  std::uint64_t count = 0, render_count = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t i = y * width + x;
      const auto v = classify_pixel(base.pixels, cur.pixels, bw, cw, x, y, width, height, o, limit);
      const bool differs = exact ? bw[i] != cw[i] : v.pixel_class == PixelClass::differing;
      mask[i] = differs ? 1 : 0;
      count += mask[i];
      std::uint8_t* out = image.data() + 4 * i;
      // Every pixel starts as the baseline's faded grey; anti-aliased pixels become yellow, and
      // differing ones become blue for a negative delta and red otherwise.
      const std::uint8_t g = reference_grey(base.pixels.data() + 4 * i, o.alpha);
      Rgba px{g, g, g, 255};
      if (v.pixel_class == PixelClass::antialiased) px = {255, 255, 0, 255};
      if (v.pixel_class == PixelClass::differing) {
        px = v.delta < 0 ? Rgba{0, 0, 255, 255} : Rgba{255, 0, 0, 255};
        // render_count counts only classified differences, which is what render_diff reports even
        // under the exact rule.
        ++render_count;
      }
      std::memcpy(out, &px, 4);
    }
  }
  // Guards against a generated pair that has nothing to compare.
  ASSERT_GT(count, 0u);

  const auto counted = count_differences(base.pixels, cur.pixels, width, height, o);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->count, count);
  const auto built = build_mask(base.pixels, cur.pixels, width, height, o);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->count, count);
  EXPECT_TRUE(std::equal(mask.begin(), mask.end(), built->mask.begin()));
  const auto rendered = render_diff(base.pixels, cur.pixels, width, height, o);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->count, render_count);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), rendered->pixels.begin()));
  // Drawn from the mask, marked with any nonzero byte, the image is the same.
  std::vector<std::uint8_t> marked(built->mask.begin(), built->mask.end());
  // Doubling turns each 1 into 2 and leaves each 0, so the second known mask differs from the
  // first only in its nonzero value.
  for (std::uint8_t& b : marked) b *= 2;
  for (const auto known : {built->mask.span(), std::span<const std::uint8_t>(marked)}) {
    // Passing a known mask must give the same count and pixels as classifying from scratch.
    const auto drawn = render_diff(base.pixels, cur.pixels, width, height, o, known);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->count, render_count);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), drawn->pixels.begin()));
  }
  DiffOptions one_colour = o;  // the sign of a differing pixel's delta then picks nothing
  one_colour.diff_color_alt.reset();
  const auto classified = render_diff(base.pixels, cur.pixels, width, height, one_colour);
  // Drawing from build_mask's own mask must match what classification alone draws.
  const auto drawn = render_diff(base.pixels, cur.pixels, width, height, one_colour, built->mask);
  ASSERT_TRUE(classified.has_value() && drawn.has_value());
  EXPECT_EQ(drawn->count, classified->count);
  EXPECT_TRUE(std::equal(classified->pixels.begin(), classified->pixels.end(),
                         drawn->pixels.begin()));
  if (exact) {
    // The renderer has no exact-match rule: it leaves out the transparent
    // changes of delta 0 and the anti-aliased pixels.
    EXPECT_LT(render_count, count);
  } else {
    EXPECT_EQ(render_count, count);
  }
}

// The mask's rows_begin and rows_end are the first and the last row holding
// a differing pixel, whichever chunks of the pool found them, by either rule.
TEST(BuildMaskTest, RowsHoldingDifferencesAreExact) {
  const std::uint64_t w = 700, h = 600;  // large enough for the pool
  struct Case {
    const char* name;
    std::vector<std::uint64_t> rows;  // rows with one changed pixel each
  };
  const Case cases[] = {{"none", {}},
                        {"one row", {311}},
                        {"first and last rows", {0, h - 1}},
                        {"far apart", {5, 590}},
                        {"neighbours", {300, 301}}};
  const RgbaBuffer base = solid_image(w, h, kGrey);
  for (const Case& c : cases) {
    RgbaBuffer cur = solid_image(w, h, kGrey);
    // Row y's change sets the red byte of pixel ((y × 37) mod w, y) from 128 to 10, enough for
    // both thresholds; row 599 lands at x = 22163 mod 700 = 463.
    for (const std::uint64_t y : c.rows) cur.pixels[4 * (y * w + (y * 37) % w)] = 10;
    for (const double threshold : {0.0, 0.1}) {
      SCOPED_TRACE(std::string(c.name) + " threshold " + std::to_string(threshold));
      const auto mask = build_mask(base.pixels, cur.pixels, w, h, with(threshold));
      ASSERT_TRUE(mask.has_value());
      EXPECT_EQ(mask->count, c.rows.size());
      // rows_end is one past the last row, and both bounds are 0 when nothing differs.
      EXPECT_EQ(mask->rows_begin, c.rows.empty() ? 0 : c.rows.front());
      EXPECT_EQ(mask->rows_end, c.rows.empty() ? 0 : c.rows.back() + 1);
    }
  }
}

// Two widths one pixel apart, three thresholds and include_aa on or off make twelve runs;
// threshold 0.0 with include_aa off is the exact rule.
INSTANTIATE_TEST_SUITE_P(SerialAndPool, PoolMatchesSerialTest,
                         ::testing::Combine(::testing::Values(511, 512),
                                            ::testing::Values(0.0, 0.05, 0.1), ::testing::Bool()));

}  // namespace
}  // namespace vexmire
