// Images with no pixels but a huge declared side: every operation answers
// or fails at once, whatever the number of (empty) rows or columns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "codec/codec.hpp"
#include "codec/thumbnail.hpp"
#include "compare/canvas.hpp"
#include "pixel_diff/pixel_diff.hpp"
#include "ssim/ssim.hpp"

namespace vexmire {
namespace {

constexpr std::uint64_t HUGE_SIDE = std::uint64_t{1} << 61;

// A walk over 2^61 empty rows never ends; this turns it into a failure.
const bool g_watchdog = [] {
  // The thread starts during static initialisation, before any test runs, so the 30 s budget
  // covers the whole binary's run rather than each test; a slow but finite suite also trips it.
  // std::_Exit skips destructors and atexit handlers, so a test thread stuck in a loop cannot keep
  // the process from ending.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fputs("empty_images_test: an operation walked its empty rows for 30 s\n", stderr);
    std::_Exit(1);
  }).detach();
  return true;
}();

// Sides are declared as given; in every instantiation one of them is 0, so the image holds no
// pixels at all.
struct Sides {
  std::uint64_t width, height;
};

class EmptyImages : public ::testing::TestWithParam<Sides> {};

TEST_P(EmptyImages, PixelOperationsAnswerAtOnce) {
  const auto [w, h] = GetParam();
  const std::span<const std::uint8_t> none;
  DiffOptions options;
  // Every combination of anti-aliasing and threshold is tried, since either option could pick a
  // per-row path that the other skips.
  for (const bool include_aa : {false, true}) {
    options.include_aa = include_aa;
    for (const double threshold : {0.0, 0.1}) {
      options.threshold = threshold;
      EXPECT_EQ(count_differences(none, none, w, h, options)->count, 0u);
      EXPECT_EQ(count_differences(none, none, w, h, options, 1)->count, 0u);
      EXPECT_EQ(build_mask(none, none, w, h, options)->count, 0u);
      const auto rendered = render_diff(none, none, w, h, options);
      ASSERT_TRUE(rendered.has_value());
      EXPECT_EQ(rendered->pixels.size(), 0u);
    }
  }
  // Two empty images count as identical under SSIM, while PNG encoding refuses an image with no
  // pixels.
  EXPECT_EQ(*ssim_score(none, none, w, h), 1.0);
  EXPECT_FALSE(encode_png(none, w, h).has_value());
  EXPECT_EQ(drop_alpha(none).size(), 0u);
}

TEST_P(EmptyImages, ClustersAnswerAtOnce) {
  const auto [w, h] = GetParam();
  const std::span<const std::uint8_t> none;
  EXPECT_EQ(dilate_mask(none, w, h, 4).size(), 0u);
  EXPECT_EQ(label_components(none, w, h).parent.size(), 1u);
  ClusterOptions options;
  // min_pixels is 0 so that no cluster is dropped for its size; an empty result then comes only
  // from there being no pixels.
  for (const std::uint64_t dilation : {0, 4}) {
    for (const std::uint64_t gap : {0, 3}) {
      options.dilation = dilation;
      options.merge_gap = gap;
      options.min_pixels = 0;
      const auto found = find_clusters(none, w, h, options);
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(found->clusters.empty());
    }
  }
}

TEST_P(EmptyImages, ThumbnailsAnswerAtOnce) {
  const auto [w, h] = GetParam();
  const std::span<const std::uint8_t> none;
  for (const ThumbnailOptions& options :
       {ThumbnailOptions{}, ThumbnailOptions{200, 5, 1, 1}, ThumbnailOptions{5, 5, {}, {}}}) {
    EXPECT_FALSE(make_thumbnail(none, w, h, options).has_value());
  }
  EXPECT_EQ(crop_top_left(none, w, 0, h).size(), 0u);
  EXPECT_FALSE(resize_lanczos3(none, w, h, 3, 3).has_value());
}

// Alignment of the empty image against itself and against a short one,
// then every operation that answers through the alignment.
TEST_P(EmptyImages, AlignmentAnswersAtOnce) {
  const auto [w, h] = GetParam();
  // A short current image is empty only when the width is 0.
  for (const std::uint64_t other_height : {h, w == 0 ? std::uint64_t{5} : h}) {
    PairView view{{}, {}, w, w, h, w, other_height};
    const auto record = align_rows(view, DiffOptions{}, 0.25, 2048);
    ASSERT_TRUE(record.has_value());
    // When the rows do not align, none of the calls below applies.
    if (!record->aligned) continue;
    // The fingerprint is computed once and handed to each operation that reads the pair through
    // the alignment.
    const std::uint64_t fingerprint = view_fingerprint(view);
    EXPECT_EQ(*aligned_ssim(view, fingerprint, *record), 1.0);
    const auto mask = residual_mask(view, fingerprint, *record, DiffOptions{});
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->size(), 0u);
    const auto rendered = render_aligned_diff(view, fingerprint, *record, DiffOptions{});
    ASSERT_TRUE(rendered.has_value());
    EXPECT_EQ(rendered->size(), 0u);
  }
}

// A zero width with a 2^40 height checks the row walk at a side far below HUGE_SIDE.
INSTANTIATE_TEST_SUITE_P(Sides, EmptyImages,
                         ::testing::Values(Sides{0, HUGE_SIDE}, Sides{HUGE_SIDE, 0},
                                           Sides{0, std::uint64_t{1} << 40}));

}  // namespace
}  // namespace vexmire
