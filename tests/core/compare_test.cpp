/*
 * Tests for comparing two RGBA images. The images are padded with transparent black onto a canvas
 * as wide as the wider one and as tall as the taller one, within a byte limit when their sizes
 * differ. The tests check that the Comparison facade, the pair pipelines and the batches give the
 * same answers as the core steps run directly on that canvas. The helpers build deterministic
 * images through test::make_image, and the PNG inputs are produced by encode_png. Banded rendering
 * is compared byte for byte with whole-image encoding, both multithreaded and in a one-thread
 * tbb::task_arena. The batch tests check that whatever the scheduling, the lowest failing index
 * decides the error.
 */
#include "compare/compare.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "compare/canvas.hpp"
#include "ssim/ssim.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::pixels_of;
using test::Rgba;
using test::to_vector;

// 2^31. Squaring it gives 2^62 pixels, which pixel_count refuses.
constexpr std::uint64_t P31 = std::uint64_t{1} << 31;

// ---- canvas -------------------------------------------------------------------

RgbaBuffer numbered(std::uint64_t width, std::uint64_t height, std::uint8_t tag) {
  // Red is the tag, green x+1 and blue y+1, so every pixel is distinct for sides up to 255 and is
  // opaque. No pixel can be mistaken for the {0,0,0,0} padding.
  return test::make_image(width, height, [tag](std::uint64_t x, std::uint64_t y) {
    return Rgba{tag, static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 1), 255};
  });
}

// The canvas image expected for `image` placed top-left on width x height.
std::vector<Rgba> padded(const RgbaBuffer& image, std::uint64_t width, std::uint64_t height) {
  // The expected canvas in row-major order, with the image at the top left and transparent black
  // everywhere else.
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
  // Copies the bytes so that canvas spans can be compared with padded() pixel by pixel.
  return pixels_of(RgbaBuffer{width, height, Bytes::copy_of(bytes)});
}

struct SizeCase {
  std::uint64_t bw, bh, cw, ch;
};

class PairSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(PairSizes, BuildPairImagesPadsWithTransparentBlack) {
  const SizeCase& c = GetParam();
  // The originals are kept so that the expected canvases can be built after the clones have been
  // moved away.
  const RgbaBuffer b = numbered(c.bw, c.bh, 1), cur = numbered(c.cw, c.ch, 2);
  const std::uint64_t w = std::max(c.bw, c.cw), h = std::max(c.bh, c.ch);
  const std::uint8_t* current_data = nullptr;
  RgbaBuffer b_in{b.width, b.height, b.pixels.clone()};
  RgbaBuffer c_in{cur.width, cur.height, cur.pixels.clone()};
  // The address is taken before the move, so the test can check that current_own holds this very
  // allocation.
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
  // A pair differs if either side differs. For example 3x2 against 2x3 differs even though the
  // areas are equal.
  const bool mismatch = c.bw != c.cw || c.bh != c.ch;
  EXPECT_EQ(images->size_mismatch(), mismatch);
  ASSERT_EQ(images->current_own.has_value(), mismatch);
  // An empty image has no allocation whose address could be compared.
  if (mismatch && !cur.pixels.empty()) {
    EXPECT_EQ(images->current_own->data(), current_data) << "moved, not copied";
    EXPECT_EQ(to_vector(*images->current_own), to_vector(cur.pixels));
  }
}

// The sizes cover each image being the larger, equal sizes, both empty, one empty, crossed zero
// sides (0x4 against 3x0 gives a 3x4 canvas), and a shared width.
INSTANTIATE_TEST_SUITE_P(Canvas, PairSizes,
                         testing::Values(SizeCase{3, 2, 2, 3}, SizeCase{4, 4, 2, 2},
                                         SizeCase{2, 2, 4, 4}, SizeCase{5, 3, 5, 3},
                                         SizeCase{0, 0, 5, 5}, SizeCase{5, 5, 0, 0},
                                         SizeCase{0, 0, 0, 0}, SizeCase{0, 4, 3, 0},
                                         SizeCase{1, 7, 1, 2}));

TEST(NormalisePair, BorrowsAnImageAlreadyAtCanvasSize) {
  const RgbaBuffer big = numbered(4, 4, 1), small = numbered(2, 2, 2);
  // The 4x4 baseline already has the 4x4 canvas size, so it is borrowed and not copied. Only the
  // smaller current is padded into its own buffer.
  auto pair = normalise_pair(big.pixels, 4, 4, small.pixels, 2, 2);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->baseline.data(), big.pixels.data());
  EXPECT_TRUE(pair->baseline_padded.empty());
  EXPECT_EQ(pair->current.data(), pair->current_padded.data());
  EXPECT_EQ(as_pixels(pair->current, 4, 4), padded(small, 4, 4));

  // With equal sizes neither side is copied, and both views point at the caller's bytes.
  const auto same = normalise_pair(small.pixels, 2, 2, small.pixels, 2, 2);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->baseline.data(), small.pixels.data());
  EXPECT_EQ(same->current.data(), small.pixels.data());

  // Moving the pair keeps the padded view valid.
  CanvasPair moved = std::move(*pair);
  EXPECT_EQ(as_pixels(moved.current, 4, 4), padded(small, 4, 4));
}

TEST(NormalisePair, ReportsTheBaselineFirst) {
  // The lengths are 23 and 39 bytes, one short of 3·2·4 = 24 and 2·5·4 = 40. With both bad, only
  // the baseline's error is reported.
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
  // A 2^31x1 image and a 1x2^31 image are each valid on their own, but together they need a 2^31 x
  // 2^31 canvas of 2^62 pixels.
  const auto pair = normalise_pair(huge, P31, 1, huge, 1, P31);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), "image dimensions overflowed");
}

// The canvas of two images of different sizes stays within the decoder's
// budget; images of one size pass whatever their size.
struct CanvasCase {
  std::uint64_t bw, bh, cw, ch;
  const char* error;  // nullptr: accepted
};

class CanvasLimit : public ::testing::TestWithParam<CanvasCase> {};

TEST_P(CanvasLimit, RefusesALargeCanvasOfDifferentSizesBeforeAllocating) {
  const CanvasCase& c = GetParam();
  // check_canvas works from the four sizes alone, with no pixels at all.
  const auto checked = check_canvas(c.bw, c.bh, c.cw, c.ch);
  if (c.error == nullptr) {
    EXPECT_TRUE(checked.has_value());
    return;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), c.error);
  // normalise_pair gives the same answer without touching the pixels: the
  // buffers here are far shorter than they claim to be.
  static const std::uint8_t block[1] = {};
  // Each span claims width·height·4 bytes over a single byte. An implementation that read or
  // padded the pixels before checking the canvas would run past the block.
  const std::span<const std::uint8_t> b(block, c.bw * c.bh * 4), cur(block, c.cw * c.ch * 4);
  const auto pair = normalise_pair(b, c.bw, c.bh, cur, c.cw, c.ch);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), c.error);
}

// The limit is 536870912 bytes. For example, 16384 x 8192 x 4 = 536870912 passes, while 16384 x
// 8193 x 4 = 536936448 and 16384² x 4 = 1073741824 fail. An empty 0 x 2^61 image against a 1x0 one
// needs a 1 x 2^61 canvas of 2^63 bytes.
INSTANTIATE_TEST_SUITE_P(
    Canvas, CanvasLimit,
    ::testing::Values(
        CanvasCase{16384, 1, 1, 16384,
                   "images of 16384x1 and 1x16384 pixels need a 16384x16384 canvas of "
                   "1073741824 bytes, more than the limit of 536870912 bytes"},
        // Exactly the limit passes; one more row does not.
        CanvasCase{16384, 1, 1, 8192, nullptr},
        CanvasCase{16384, 1, 1, 8193,
                   "images of 16384x1 and 1x8193 pixels need a 16384x8193 canvas of "
                   "536936448 bytes, more than the limit of 536870912 bytes"},
        // Empty images of different sizes: the canvas is what counts.
        CanvasCase{0, std::uint64_t{1} << 61, 1, 0,
                   "images of 0x2305843009213693952 and 1x0 pixels need a "
                   "1x2305843009213693952 canvas of 9223372036854775808 bytes, more than the "
                   "limit of 536870912 bytes"},
        CanvasCase{0, 5, 5, 0, nullptr},
        // One size: never refused by this rule.
        CanvasCase{100000, 100000, 100000, 100000, nullptr},
        CanvasCase{0, std::uint64_t{1} << 61, 0, std::uint64_t{1} << 61, nullptr},
        // An area that overflows keeps its own error.
        CanvasCase{P31, 1, 1, P31, "image dimensions overflowed"}));

TEST(NormalisePair, EqualSizesBeyondTheLimitAreBorrowed) {
  static const std::uint8_t block[1] = {};
  // 100000 x 100000 x 4 = 4·10^10 bytes, far over the limit. Equal sizes are still accepted, and
  // both views borrow the single byte.
  const std::span<const std::uint8_t> huge(block, std::uint64_t{100000} * 100000 * 4);
  const auto pair = normalise_pair(huge, 100000, 100000, huge, 100000, 100000);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->baseline.data(), block);
  EXPECT_EQ(pair->current.data(), block);
}

TEST(PadToCanvas, RefusesASmallerCanvas) {
  const RgbaBuffer image = numbered(3, 2, 1);
  // A 2x5 canvas is too narrow for the 3x2 image, and a 5x1 canvas is too short, so each fails on
  // one side only.
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, 2, 5).error().message(),
            "source image is larger than target size");
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, 5, 1).error().message(),
            "source image is larger than target size");
  // A canvas whose own area overflows reports the overflow error rather than the size error.
  EXPECT_EQ(pad_to_canvas(image.pixels, 3, 2, P31, P31).error().message(),
            "image dimensions overflowed");
  // A canvas of the image's own size gives a padded result whose bytes equal the input.
  const auto same = pad_to_canvas(image.pixels, 3, 2, 3, 2);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(to_vector(*same), to_vector(image.pixels));
}

// ---- the Comparison facade ----------------------------------------------------------

// Opaque (encode_png drops alpha), with edges and a block that changes.
RgbaBuffer scene(std::uint64_t width, std::uint64_t height, std::uint8_t block) {
  // The changed block covers x 4..11 and y 3..8, which is 8 x 6 = 48 pixels, and only its red
  // channel depends on `block`. The rest is a gradient, so edges exist everywhere.
  return test::make_image(width, height, [=](std::uint64_t x, std::uint64_t y) {
    if (x >= 4 && x < 12 && y >= 3 && y < 9) return Rgba{block, 40, 200, 255};
    return Rgba{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5), 90, 255};
  });
}

RgbaBuffer copy(const RgbaBuffer& image) {
  // Comparison::from_rgba takes its buffers by value, so the helpers hand it clones and keep the
  // originals for the expected values.
  return {image.width, image.height, image.pixels.clone()};
}

std::vector<std::uint8_t> png_of(const RgbaBuffer& image) {
  auto png = encode_png(image.pixels, image.width, image.height);
  EXPECT_TRUE(png.has_value());
  return *png;
}

Bytes bytes_of(const std::vector<std::uint8_t>& v) { return Bytes::copy_of(v); }

std::unique_ptr<Comparison> make_comparison(const RgbaBuffer& b, const RgbaBuffer& c) {
  auto made = Comparison::from_rgba(copy(b), copy(c));
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

DiffOptions at(double threshold) {
  DiffOptions o;
  o.threshold = threshold;
  return o;
}

// A page of stretches of blank rows and bands of detail; the current image
// has blocks repainted and an edge moved, so every pixel class shows.
RgbaBuffer banded_page(std::uint64_t width, std::uint64_t height, bool current) {
  // Rows with y % 400 < 150 are blank near-white. The other rows are stripes with a period of 9.
  // The current image adds orange 30x20 blocks on a 200 x 170 grid and shifts the stripes by one
  // pixel below mid-height.
  return test::make_image(width, height, [=](std::uint64_t x, std::uint64_t y) {
    if (current && x % 200 < 30 && y % 170 < 20) return Rgba{230, 120, 30, 255};
    const std::uint64_t shift = current && y > height / 2 ? 1 : 0;
    if (y % 400 < 150) return Rgba{245, 245, 245, 255};
    const auto v = static_cast<std::uint8_t>((x + shift) % 9 < 4 ? 30 : 220);
    return Rgba{v, v, static_cast<std::uint8_t>(v + y % 3), 255};
  });
}

// diff_image renders a band at a time for the encoder; its bytes are those
// of the whole rendered image encoded, on one thread or many.
TEST(ComparisonTest, DiffImageInBandsEqualsTheWholeImageEncoded) {
  // The sizes run from a single pixel to 3000x900, so there are images of one band and images of
  // many bands.
  for (const auto& [w, h] :
       {std::pair{1, 1}, std::pair{7, 3}, std::pair{900, 700}, std::pair{3000, 900}}) {
    const RgbaBuffer b = banded_page(w, h, false), c = banded_page(w, h, true);
    const auto cmp = make_comparison(b, c);
    for (const bool aa : {false, true}) {
      DiffOptions options;
      options.include_aa = aa;
      options.diff_color_alt = Rgb{0, 200, 0};
      const auto rendered = render_diff(b.pixels, c.pixels, w, h, options);
      ASSERT_TRUE(rendered.has_value());
      const auto whole = encode_png(rendered->pixels, w, h);
      ASSERT_TRUE(whole.has_value());
      // Comparing with == instead of EXPECT_EQ keeps gtest from printing large PNGs when the test
      // fails.
      EXPECT_TRUE(cmp->diff_image(options).value() == *whole) << w << "x" << h;
      Result<Png> serial;
      // The same diff_image call inside a one-thread arena must give identical bytes, so the
      // banded output cannot depend on scheduling.
      tbb::task_arena(1).execute([&] { serial = cmp->diff_image(options); });
      EXPECT_TRUE(serial.value() == *whole) << w << "x" << h;
    }
  }
}

TEST(ComparisonTest, AnswersEqualTheCoreStepsOnTheCanvas) {
  // 24x16 against 20x18 gives a 24x18 canvas, and every expected value below is computed at that
  // size.
  const RgbaBuffer b = scene(24, 16, 10), c = scene(20, 18, 250);
  const auto cmp = make_comparison(b, c);
  const auto canvas = normalise_pair(b.pixels, 24, 16, c.pixels, 20, 18);
  ASSERT_TRUE(canvas.has_value());
  const auto& p = *canvas;
  const DiffOptions options = at(0.05);

  EXPECT_EQ(cmp->diff_count(options).value(),
            count_differences(p.baseline, p.current, 24, 18, options)->count);
  EXPECT_EQ(cmp->ssim().value(), ssim_score(p.baseline, p.current, 24, 18).value());

  const auto rendered = render_diff(p.baseline, p.current, 24, 18, options);
  EXPECT_EQ(cmp->diff_image(options).value(), encode_png(rendered->pixels, 24, 18).value());

  ClusterOptions cluster_options;
  // min_pixels of 1 keeps even single-pixel regions, so the changed block is bound to produce
  // clusters.
  cluster_options.min_pixels = 1;
  const auto mask = build_mask(p.baseline, p.current, 24, 18, options);
  const auto expected = find_clusters(mask->mask, 24, 18, cluster_options);
  const auto clusters = cmp->clusters(options, cluster_options);
  ASSERT_TRUE(clusters.has_value());
  EXPECT_EQ(clusters->clusters, expected->clusters);
  EXPECT_FALSE(clusters->clusters.empty());

  // The current thumbnail is of the image at its own size, the baseline's
  // of the canvas.
  const ThumbnailOptions thumb{10, {}, {}, {}};
  // The current thumbnail is made from the 20x18 original, and the baseline thumbnail from the
  // 24x18 canvas.
  EXPECT_EQ(cmp->current_thumbnail(thumb).value(), make_thumbnail(c.pixels, 20, 18, thumb).value());
  EXPECT_EQ(cmp->baseline_thumbnail(thumb).value(),
            make_thumbnail(p.baseline, 24, 18, thumb).value());
}

TEST(ComparisonTest, OptionsAreCheckedBeforeTheCapAndThePixels) {
  const RgbaBuffer b = scene(16, 12, 10), c = scene(16, 12, 250);
  const auto cmp = make_comparison(b, c);
  // Cap 0 does not hide a threshold out of range, because the options are checked first.
  EXPECT_EQ(cmp->diff_count(at(5.0), 0).error().message(),
            "threshold must be in the range [0.0, 1.0]");
  EXPECT_EQ(cmp->diff_count(at(0.1), 0).value(), 0u);
  // At threshold 0 exactly the 48 pixels of the changed 8x6 block count, and a cap of 1000 does
  // not cut the count short.
  EXPECT_EQ(cmp->diff_count(at(0.0), 1000).value(), 48u);
  DiffOptions faded;
  faded.alpha = -1.0;
  EXPECT_EQ(validate_options(faded, AlignOptions{}).error().message(),
            "alpha must be in the range [0.0, 1.0]");
  EXPECT_EQ(validate_options(DiffOptions{}, AlignOptions{2.0, 2048}).error().message(),
            "max_edit_ratio must be in the range [0.0, 1.0]");
}

TEST(ComparisonTest, AlignedAnswersTakeOnlyThisPairsAlignment) {
  const RgbaBuffer b = scene(16, 12, 10), c = scene(16, 12, 250);
  const auto cmp = make_comparison(b, c);
  // Swapping the images makes a different pair, whose fingerprint must not match this alignment.
  const auto other = make_comparison(c, b);
  const auto alignment = cmp->row_alignment(DiffOptions{}, AlignOptions{1.0, 2048});
  ASSERT_TRUE(alignment.has_value());
  ASSERT_TRUE(alignment->aligned);
  EXPECT_EQ(alignment->fingerprint, view_fingerprint(cmp->view()));

  const auto score = cmp->aligned_ssim(*alignment);
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(*score, aligned_ssim(cmp->view(), alignment->fingerprint, *alignment).value());
  const auto image = cmp->aligned_diff_image(*alignment, DiffOptions{});
  ASSERT_TRUE(image.has_value());
  const auto clusters = cmp->aligned_clusters(*alignment, DiffOptions{}, ClusterOptions{});
  ASSERT_TRUE(clusters.has_value());

  EXPECT_EQ(other->aligned_ssim(*alignment).error().message(),
            "alignment does not belong to this image pair");
  // Widths of 16 and 15 cannot be row-aligned. row_alignment still succeeds, with aligned set to
  // false, and the aligned answers then refuse with their own error.
  const auto narrow = make_comparison(scene(16, 12, 10), scene(15, 12, 10));
  const auto failed = narrow->row_alignment(DiffOptions{}, AlignOptions{});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->aligned);
  EXPECT_EQ(narrow->aligned_diff_image(*failed, DiffOptions{}).error().message(),
            "images could not be row-aligned");
}

// ---- pipelines --------------------------------------------------------------------------

TEST(PipelineTest, PairPipelinesEqualTheComparisonsAnswers) {
  // 30x20 against 26x22 gives the 30x22 canvas that the width and height checks expect.
  const RgbaBuffer b = scene(30, 20, 10), c = scene(26, 22, 250);
  const PngPair pair{bytes_of(png_of(b)), bytes_of(png_of(c))};
  const auto cmp = Comparison::from_png(pair.baseline, pair.current);
  ASSERT_TRUE(cmp.has_value());
  const Comparison& expected = **cmp;
  DiffOptions options = at(0.02);
  options.diff_color_alt = Rgb{0, 0, 255};

  const auto diff = diff_pair(pair, options);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->png, expected.diff_image(options).value());
  EXPECT_EQ(diff->count, expected.diff_count(options).value());
  EXPECT_EQ(diff->width, 30u);
  EXPECT_EQ(diff->height, 22u);

  const auto counted = count_pair(pair, options);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->count, diff->count);
  EXPECT_EQ(ssim_pair(pair).value(), expected.ssim().value());

  struct Case {
    bool return_diff;
    std::optional<std::uint64_t> thumbnail_width, thumbnail_height;
  };
  // The cases are no diff and no thumbnail, a diff with a width-only thumbnail, and a diff with a
  // thumbnail of both width and height.
  for (const Case& k : {Case{false, {}, {}}, Case{true, 8, {}}, Case{true, 8, 3}}) {
    const CompareOptions compare{options, k.return_diff, k.thumbnail_width, k.thumbnail_height};
    const auto record = compare_pair(pair, compare);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->count, diff->count);
    EXPECT_EQ(record->ssim, expected.ssim().value());
    EXPECT_EQ(record->width, 30u);
    EXPECT_EQ(record->height, 22u);
    EXPECT_EQ(record->diff.has_value(), k.return_diff);
    if (record->diff) {
      EXPECT_EQ(*record->diff, diff->png);
    }
    ASSERT_EQ(record->thumbnail.has_value(), k.thumbnail_width.has_value());
    if (record->thumbnail) {
      const ThumbnailOptions thumb{*k.thumbnail_width, k.thumbnail_height, {}, {}};
      // The record's thumbnail is of the current image, the same as Comparison::current_thumbnail
      // with the same options.
      EXPECT_EQ(*record->thumbnail, expected.current_thumbnail(thumb).value());
    }
  }
}

// The pair pipelines render their difference image a band at a time too;
// the row above each band is rendered twice but counted once. At this width
// a band is 29 rows, and most band edges fall on differing rows.
TEST(PipelineTest, DiffsInBandsCountEveryRowOnce) {
  const RgbaBuffer b = banded_page(3000, 400, false), c = banded_page(3000, 400, true);
  const PngPair pair{bytes_of(png_of(b)), bytes_of(png_of(c))};
  const DiffOptions options;
  // Both images are 3000x400, so the whole render needs no padding and can be compared directly
  // with the pipelines.
  const auto rendered = render_diff(b.pixels, c.pixels, 3000, 400, options);
  ASSERT_TRUE(rendered.has_value());
  const auto whole = encode_png(rendered->pixels, 3000, 400);
  ASSERT_TRUE(whole.has_value());

  const auto diff = diff_pair(pair, options);
  ASSERT_TRUE(diff.has_value());
  // A row that is rendered twice at a band edge but counted twice would make this count larger
  // than the whole render's.
  EXPECT_EQ(diff->count, rendered->count);
  EXPECT_TRUE(diff->png == *whole);
  const auto record = compare_pair(pair, CompareOptions{options, true, {}, {}});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->count, rendered->count);
  EXPECT_TRUE(record->diff.value() == *whole);
}

TEST(PipelineTest, BatchesKeepInputOrderAndReleaseInputs) {
  std::vector<RgbaBuffer> images;
  // The widths run from 16 to 21 and the block reds from 0 to 200. Pair 0 compares image 0 with
  // itself.
  for (std::uint8_t k = 0; k < 6; ++k) images.push_back(scene(16 + k, 12, k * 40));
  std::vector<PngPair> pairs;
  for (std::size_t i = 0; i < images.size(); ++i)
    pairs.push_back({bytes_of(png_of(images[0])), bytes_of(png_of(images[i]))});
  std::vector<std::uint64_t> expected;
  // The per-pair counts are computed before count_batch, because the batch empties its inputs.
  for (const PngPair& pair : pairs) expected.push_back(count_pair(pair, DiffOptions{})->count);

  const auto counts = count_batch(pairs, DiffOptions{});
  ASSERT_TRUE(counts.has_value());
  ASSERT_EQ(counts->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*counts)[i].count, expected[i]) << i;
    // The canvas width is max(16, 16+i), which is 16+i.
    EXPECT_EQ((*counts)[i].width, 16 + i) << i;
    EXPECT_TRUE(pairs[i].baseline.empty() && pairs[i].current.empty()) << i;
  }
}

// Index i fails (when listed) with its own number; later indices finish
// first, so the order in which failures happen is the reverse of the order
// of their indices.
TEST(BatchErrorTest, LowestFailingIndexWinsWhateverTheScheduling) {
  constexpr std::size_t n = 24;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::atomic<bool>> ran(n);
    const auto result = run_batch(n, [&](std::size_t i) -> Result<void> {
      ran[i] = true;
      // Index i sleeps 2·(24−i) ms, so index 20 fails well before index 9, and index 9 before
      // index 5.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (n - i)));
      if (i == 5 || i == 9 || i == 20)
        return fail(CompareError::invalid_argument(std::to_string(i)));
      return ok();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "5");
    // Every pair before the lowest failure ran, so none of them could have
    // held a lower one.
    for (std::size_t i = 0; i <= 5; ++i) EXPECT_TRUE(ran[i]) << i;
  }
  // An empty batch succeeds.
  EXPECT_TRUE(run_batch(0, [](std::size_t) -> Result<void> { return ok(); }).has_value());
}

// Running out of memory fails a pair like an error does: the lowest failing
// index decides, and the runner says which pair it was.
TEST(BatchErrorTest, OutOfMemoryIsThePairsFailureAndTheLowestIndexWins) {
  constexpr std::size_t n = 12;
  enum Fault { none, error, no_memory };
  struct Case {
    std::vector<std::pair<std::size_t, Fault>> faults;
    std::size_t index;
    bool throws;
  };
  const Case cases[] = {
      {{{3, no_memory}, {7, error}}, 3, true},
      {{{2, error}, {6, no_memory}}, 2, false},
      {{{5, no_memory}, {9, no_memory}}, 5, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      BatchFailure failure;
      auto run = [&](std::size_t i) -> Result<void> {
        std::this_thread::sleep_for(std::chrono::milliseconds(n - i));
        for (const auto& [at, fault] : c.faults) {
          if (at != i) continue;
          if (fault == no_memory) throw std::bad_alloc();
          return fail(CompareError::invalid_argument(std::to_string(i)));
        }
        return ok();
      };
      if (c.throws) {
        EXPECT_THROW((void)run_batch(n, run, &failure), std::bad_alloc);
      } else {
        const auto result = run_batch(n, run, &failure);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), std::to_string(c.index));
      }
      EXPECT_EQ(failure.index, c.index);
      EXPECT_EQ(failure.count, n);
    }
  }
}

TEST(BatchErrorTest, PairsAfterAFailureAreSkipped) {
  // One thread takes the indices in order.
  std::vector<std::size_t> ran;
  Result<void> result;
  tbb::task_arena(1).execute([&] {
    result = run_batch(10, [&](std::size_t i) -> Result<void> {
      ran.push_back(i);
      if (i == 3) return fail(CompareError::alignment_failed());
      return ok();
    });
  });
  EXPECT_EQ(result.error(), CompareError::alignment_failed());
  // Indices 4 to 9 never run once index 3 has failed.
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(BatchErrorTest, BatchReportsTheFirstBadPairInInputOrder) {
  const std::vector<std::uint8_t> good = png_of(scene(16, 12, 10));
  std::vector<std::uint8_t> truncated = good;
  // Forty bytes leaves a truncated PNG, which fails with a message different from that of text
  // which is not a PNG at all.
  truncated.resize(40);
  const std::string text = "this is not a PNG file at all";
  const std::vector<std::uint8_t> not_png(text.begin(), text.end());
  std::vector<PngPair> pairs;
  for (int i = 0; i < 12; ++i) pairs.push_back({bytes_of(good), bytes_of(good)});
  pairs[4].current = bytes_of(not_png);
  pairs[9].baseline = bytes_of(truncated);
  const std::string first = decode_png(not_png).error().message();
  // The messages must differ, or the test could not tell whether index 4 or index 9 decided the
  // error.
  ASSERT_NE(first, decode_png(truncated).error().message());
  for (int round = 0; round < 3; ++round) {
    std::vector<PngPair> copy;
    // Each round gets fresh clones, as a batch may empty the pairs it is given.
    for (const PngPair& p : pairs) copy.push_back({p.baseline.clone(), p.current.clone()});
    EXPECT_EQ(ssim_batch(copy).error().message(), first);
  }
  std::vector<PngPair> one;
  one.push_back({bytes_of(good), bytes_of(not_png)});
  // comparison_batch reports a bad PNG with the same decode error as ssim_batch.
  EXPECT_EQ(comparison_batch(one).error().message(), first);
}

}  // namespace
}  // namespace vexmire
