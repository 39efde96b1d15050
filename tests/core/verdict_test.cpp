/*
 * Tests judge and judge_batch, which take PNG pairs and options and return a per-pair Judgement:
 * status, pass, counts, SSIM, row alignment, regions, difference images and thumbnails. The oracle
 * suite recomputes each answer from a Comparison built the same way (decoded, with ignore
 * rectangles painted) and its lower-level helpers, expecting bit-equal results. The status suite
 * walks the pixel, ratio and SSIM limits. The remaining tests cover what gets produced, how errors
 * are reported per side and per pair, and that a one-thread arena matches the pool. The images are
 * small generated patterns, blocks and row shifts, encoded to PNG.
 */
#include "verdict/verdict.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "fingerprint/fingerprint.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

using test::Rgba;

// Every row different from every other, so that rows align only where the
// content really moved.
Rgba pattern(std::uint64_t x, std::uint64_t y) {
  // Green is y*5, which is distinct for every y below 52 and so for all 48 rows. Alpha is opaque.
  return Rgba{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5),
              static_cast<std::uint8_t>((x * y) & 0xff), 255};
}

// The default sides, 64 x 48, give 3072 pixels, the denominator of the ratio cases below.
constexpr std::uint64_t W = 64, H = 48;

RgbaBuffer base_image(std::uint64_t width = W, std::uint64_t height = H) {
  return test::make_image(width, height, pattern);
}

// The base image with a white block of w x h at (x, y).
RgbaBuffer with_block(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h) {
  return test::make_image(W, H, [&](std::uint64_t x, std::uint64_t y) {
    // The block is the half-open box from x0 to x0+w and from y0 to y0+h.
    const bool in = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
    return in ? Rgba{255, 255, 255, 255} : pattern(x, y);
  });
}

// The base image with `rows` grey rows inserted at row `at`, cut to H rows,
// and optionally a white block of 4 x 4 at (40, 30).
RgbaBuffer shifted(std::uint64_t at, std::uint64_t rows, bool block = false) {
  // Rows at or below at+rows show source row y-rows, so content moves down and the last rows fall
  // off the H-row canvas. For example, at=20 and rows=5 make rows 20-24 grey and put source row 20
  // at row 25.
  return test::make_image(W, H, [&](std::uint64_t x, std::uint64_t y) {
    if (block && x >= 40 && x < 44 && y >= 30 && y < 34) return Rgba{255, 255, 255, 255};
    if (y < at) return pattern(x, y);
    if (y < at + rows) return Rgba{128, 128, 128, 255};
    return pattern(x, y - rows);
  });
}

// Encodes with the codec's PNG encoder and copies the result into the Bytes type judge takes.
Bytes png_of(const RgbaBuffer& image) {
  auto png = encode_png(image.pixels, image.width, image.height);
  EXPECT_TRUE(png.has_value());
  return Bytes::copy_of(*png);
}

// The raw bit pattern lets SSIM values be compared exactly, with no tolerance.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The pair a Comparison sees: decoded and painted as the verdict paints it.
std::unique_ptr<Comparison> oracle(const Bytes& baseline, const Bytes& current,
                                   const std::vector<IgnoreRect>& ignore) {
  auto b = decode_png(baseline).value();
  auto c = decode_png(current).value();
  EXPECT_TRUE(paint_rects(b.pixels.span(), b.width, b.height, ignore).has_value());
  EXPECT_TRUE(paint_rects(c.pixels.span(), c.width, c.height, ignore).has_value());
  return Comparison::from_rgba(std::move(b), std::move(c)).value();
}

// Nonzero bytes of a width-wide mask inside a box, the plain way.
std::uint64_t count_in_box(std::span<const std::uint8_t> mask, std::uint64_t width,
                           const BoundingBox& b) {
  std::uint64_t n = 0;
  for (std::uint64_t y = b.y; y < b.y + b.height; ++y) {
    for (std::uint64_t x = b.x; x < b.x + b.width; ++x) n += mask[y * width + x] != 0;
  }
  return n;
}

// These options ask for every output: SSIM, explanation and difference image always, and
// thumbnails of at most 40x30. The absorb argument decides whether row shifts may be absorbed.
VerdictOptions everything(bool absorb) {
  VerdictOptions o;
  o.absorb_shifts = absorb;
  o.ssim = o.explain = o.diff_image = Details::always;
  o.thumbnails = ThumbnailOptions{40, 30, {}, {}};
  return o;
}

// ---- oracle: every answer is the Comparison's ----------------------------------

struct OracleCase {
  const char* name;
  // These are builders, so each run makes its own images.
  std::function<RgbaBuffer()> baseline, current;
  std::vector<IgnoreRect> ignore;
  bool absorb;
  // The expected status, and whether the answer comes from the row alignment rather than the plain
  // per-pixel diff.
  Status status;
  bool by_alignment;
};

class VerdictOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(VerdictOracle, AnswersAreTheComparisons) {
  const OracleCase& k = GetParam();
  const Bytes baseline = png_of(k.baseline()), current = png_of(k.current());
  VerdictOptions options = everything(k.absorb);
  options.ignore = k.ignore;
  // The outer result covers the call as a whole; the Judged inside can still carry a per-pair
  // error.
  const Judged judged = judge(baseline.span(), current.span(), options).value();
  ASSERT_TRUE(judged.has_value()) << judged.error().message();
  const Judgement& j = *judged;
  // The reference Comparison is built over the same decoded and painted pair.
  const auto c = oracle(baseline, current, k.ignore);
  const DiffOptions& d = options.diff;

  EXPECT_EQ(j.status, k.status);
  EXPECT_EQ(j.by_alignment, k.by_alignment);
  // plain_count is always the unaligned diff count, whichever path decided the status.
  EXPECT_EQ(j.plain_count, c->diff_count(d).value());
  EXPECT_EQ(j.width, c->images().canvas_width);
  EXPECT_EQ(j.height, c->images().canvas_height);
  EXPECT_EQ(j.size_mismatch, c->images().size_mismatch());
  EXPECT_EQ(j.baseline_thumb, thumbnail_png(baseline, *options.thumbnails).value());
  EXPECT_EQ(j.current_thumb, thumbnail_png(current, *options.thumbnails).value());

  ClusterOptions clusters;
  clusters.max_clusters = options.max_clusters;
  ClustersResult expected_clusters;
  std::vector<Region> expected_regions;
  // An unchanged pair has no alignment. Any other status carries one, and its segments and
  // residual must match the Comparison's.
  if (j.status == Status::unchanged) {
    EXPECT_FALSE(j.alignment.has_value());
  } else {
    ASSERT_TRUE(j.alignment.has_value());
    const RowAlignment a = c->row_alignment(d, options.align).value();
    EXPECT_EQ(j.alignment->segments, a.segments);
    EXPECT_EQ(j.alignment->residual_count, a.residual_count);
  }
  // On the aligned path, the count, SSIM, diff image and regions all come from what the row
  // alignment leaves. The plain diff is kept as a second image.
  if (j.by_alignment) {
    const RowAlignment& a = *j.alignment;
    EXPECT_EQ(j.count, a.residual_count);
    EXPECT_EQ(bits(*j.ssim), bits(c->aligned_ssim(a).value()));
    // The module's aligned image, with shifted rows in the motion colours.
    const MotionResult m = analyse_motion(c->view(), &a, d, options.moves).value();
    // These pairs contain only row shifts, so motion analysis finds no moves.
    EXPECT_TRUE(m.moves.empty());
    const Bytes motion_pixels = render_motion_diff(c->view(), m, d).value();
    EXPECT_EQ(j.diff, encode_png(motion_pixels, m.width, m.height).value());
    EXPECT_EQ(j.plain_diff, c->diff_image(d).value());
    expected_clusters = c->aligned_clusters(a, d, clusters).value();
    const PairView v = c->view();
    const Bytes mask = residual_mask(v, a.fingerprint, a, d).value();
    // The baseline rows the alignment pairs with the current rows.
    std::vector<std::int64_t> rows(a.current_height, -1);
    for (const RowSegment& s : a.segments) {
      if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
      for (std::uint64_t i = 0; i < s.len; ++i)
        rows[s.current_start + i] = static_cast<std::int64_t>(s.baseline_start + i);
    }
    // The baseline side of each fingerprint reads through that row map, while the current side
    // uses its own rows directly.
    const FingerprintSide b{v.baseline, v.canvas_width, v.baseline_height, rows};
    const FingerprintSide cur{v.current, v.canvas_width, v.current_height, {}};
    for (const Cluster& cl : expected_clusters.clusters)
      expected_regions.push_back(
          {cl.bbox, cl.pixel_count, count_in_box(mask, a.width, cl.bbox),
           change_fingerprint(cl.bbox, a.width, a.current_height, b, cur)});
  } else {
    // On the plain path, the count is the plain diff and the SSIM is unaligned. No second diff
    // image is made.
    EXPECT_EQ(j.count, j.plain_count);
    EXPECT_EQ(bits(*j.ssim), bits(c->ssim().value()));
    // With nothing differing and equal sides there is no difference image, because these options
    // never set diff_image_when_equal.
    if (j.plain_count == 0 && !j.size_mismatch) {
      EXPECT_FALSE(j.diff.has_value());
    } else {
      EXPECT_EQ(j.diff, c->diff_image(d).value());
    }
    EXPECT_FALSE(j.plain_diff.has_value());
    expected_clusters = c->clusters(d, clusters).value();
    const PairImages& im = c->images();
    const DiffMask mask =
        build_mask(im.baseline, im.current, im.canvas_width, im.canvas_height, d).value();
    // Both sides use the canvas sides and no row map, since rows are compared in place.
    const FingerprintSide b{im.baseline, j.width, j.height, {}};
    const FingerprintSide cur{im.current, j.width, j.height, {}};
    for (const Cluster& cl : expected_clusters.clusters)
      expected_regions.push_back({cl.bbox, cl.pixel_count,
                                  count_in_box(mask.mask, j.width, cl.bbox),
                                  change_fingerprint(cl.bbox, j.width, j.height, b, cur)});
  }
  // When max_clusters cut the list, the listed regions are expected with fingerprint 0 as well.
  if (expected_clusters.total_clusters > expected_clusters.clusters.size()) {
    for (Region& r : expected_regions) r.fingerprint = 0;  // a pair's change not known in full
  }
  // With nothing counted, no regions are listed, even when the plain diff found pixels, as in an
  // absorbed shift.
  if (j.count == 0) {
    EXPECT_TRUE(j.regions.empty());
  } else {
    EXPECT_EQ(j.regions, expected_regions);
    EXPECT_EQ(j.total_regions, expected_clusters.total_clusters);
  }
  // A difference thumbnail exists exactly when a difference image does, and it is made from that
  // image's PNG.
  if (j.diff) {
    EXPECT_EQ(j.diff_thumb, thumbnail_png(*j.diff, *options.thumbnails).value());
  } else {
    EXPECT_FALSE(j.diff_thumb.has_value());
  }
}

// A 5-row shift is shifted and decided by alignment whether or not absorbing is on. A shift plus a
// 4x4 block is changed either way, but uses the alignment only when absorbing. Seven extra rows at
// the bottom align as a shift, while three fewer columns do not. The first ignore rectangle makes
// the block pair unchanged. The second, starting at negative coordinates, leaves it changed.
INSTANTIATE_TEST_SUITE_P(Pairs, VerdictOracle,
                         testing::Values(OracleCase{"identical",
                                                    [] { return base_image(); },
                                                    [] { return base_image(); },
                                                    {},
                                                    false,
                                                    Status::unchanged,
                                                    false},
                                         OracleCase{"block",
                                                    [] { return base_image(); },
                                                    [] { return with_block(10, 12, 6, 5); },
                                                    {},
                                                    false,
                                                    Status::changed,
                                                    false},
                                         OracleCase{"two_blocks",
                                                    [] { return with_block(50, 40, 3, 3); },
                                                    [] { return with_block(2, 2, 8, 3); },
                                                    {},
                                                    true,
                                                    Status::changed,
                                                    false},
                                         OracleCase{"shift",
                                                    [] { return base_image(); },
                                                    [] { return shifted(20, 5); },
                                                    {},
                                                    false,
                                                    Status::shifted,
                                                    true},
                                         OracleCase{"shift_absorbed",
                                                    [] { return base_image(); },
                                                    [] { return shifted(20, 5); },
                                                    {},
                                                    true,
                                                    Status::shifted,
                                                    true},
                                         OracleCase{"shift_and_block_absorbed",
                                                    [] { return base_image(); },
                                                    [] { return shifted(8, 3, true); },
                                                    {},
                                                    true,
                                                    Status::changed,
                                                    true},
                                         OracleCase{"shift_and_block_failed",
                                                    [] { return base_image(); },
                                                    [] { return shifted(8, 3, true); },
                                                    {},
                                                    false,
                                                    Status::changed,
                                                    false},
                                         OracleCase{"taller",
                                                    [] { return base_image(); },
                                                    [] { return base_image(W, H + 7); },
                                                    {},
                                                    true,
                                                    Status::shifted,
                                                    true},
                                         OracleCase{"narrower",
                                                    [] { return base_image(); },
                                                    [] { return base_image(W - 3, H); },
                                                    {},
                                                    true,
                                                    Status::changed,
                                                    false},
                                         OracleCase{"ignored_block",
                                                    [] { return base_image(); },
                                                    [] { return with_block(10, 12, 6, 5); },
                                                    {{8, 10, 10, 10}},
                                                    false,
                                                    Status::unchanged,
                                                    false},
                                         OracleCase{"half_ignored_block",
                                                    [] { return base_image(); },
                                                    [] { return with_block(10, 12, 6, 5); },
                                                    {{-4, -4, 16, 100}},
                                                    false,
                                                    Status::changed,
                                                    false}),
                         [](const testing::TestParamInfo<OracleCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- status, limits and what is made --------------------------------------------

struct StatusCase {
  const char* name;
  bool shifted_pair;  // else a 4 x 4 block: 16 differing pixels of 3072
  // These are the limits on the differing-pixel count, on its ratio to the canvas and on the
  // minimum SSIM. As no_limit shows, leaving all of them unset fails even 16 pixels.
  std::optional<std::uint64_t> pixels;
  std::optional<double> ratio;
  std::optional<double> min_ssim;
  bool absorb;
  Details explain;
  Status status;
  bool passed;
};

class VerdictStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(VerdictStatus, FollowsTheLimits) {
  const StatusCase& k = GetParam();
  const Bytes baseline = png_of(base_image());
  const Bytes current = png_of(k.shifted_pair ? shifted(20, 5) : with_block(10, 12, 4, 4));
  VerdictOptions o;
  o.max_diff_pixels = k.pixels;
  o.max_diff_ratio = k.ratio;
  o.min_ssim = k.min_ssim;
  o.absorb_shifts = k.absorb;
  o.explain = k.explain;
  const Judged j = judge(baseline.span(), current.span(), o).value();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->status, k.status);
  EXPECT_EQ(j->passed, k.passed);
  // Only the block pair has a fixed plain count: its 4x4 white block differs in all 16 pixels.
  if (!k.shifted_pair) {
    EXPECT_EQ(j->plain_count, 16u);
  }
  // SSIM is present when a min_ssim limit needs it or the pair is not unchanged.
  EXPECT_EQ(j->ssim.has_value(), k.min_ssim.has_value() || k.status != Status::unchanged);
}

constexpr auto N = Details::never;
constexpr auto F = Details::on_failure;
constexpr auto U = Status::unchanged;
constexpr auto S = Status::shifted;
constexpr auto C = Status::changed;

INSTANTIATE_TEST_SUITE_P(
    Table, VerdictStatus,
    testing::Values(StatusCase{"no_limit", false, {}, {}, {}, false, F, C, false},
                    StatusCase{"pixels_at", false, 16, {}, {}, false, F, U, true},
                    StatusCase{"pixels_below", false, 15, {}, {}, false, F, C, false},
                    StatusCase{"ratio_above", false, {}, 0.0053, {}, false, F, U, true},
                    StatusCase{"ratio_exact", false, {}, 16.0 / 3072.0, {}, false, F, U, true},
                    StatusCase{"ratio_below", false, {}, 0.005, {}, false, F, C, false},
                    StatusCase{"both_ratio_fails", false, 100, 0.005, {}, false, F, C, false},
                    StatusCase{"both_pixels_fail", false, 10, 0.5, {}, false, F, C, false},
                    StatusCase{"min_ssim_met", false, 16, {}, 0.0, false, F, U, true},
                    StatusCase{"min_ssim_missed", false, 16, {}, 1.0, false, F, C, false},
                    StatusCase{"shift_fails", true, {}, {}, {}, false, F, S, false},
                    StatusCase{"shift_absorbed", true, {}, {}, {}, true, F, S, true},
                    StatusCase{"shift_absorbed_unexplained", true, {}, {}, {}, true, N, S, true},
                    StatusCase{"shift_unaligned", true, {}, {}, {}, false, N, C, false},
                    StatusCase{"shift_min_ssim", true, {}, {}, 1.0, true, F, S, true}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(Verdict, ABlockPaintedOverStripesIsAChangeNotRowsInsertedAndDeleted) {
  // Rows that repeat every 4 can pair as rows inserted above a block and
  // deleted below it, each matched row then standing on a copy of itself:
  // such an alignment moves nothing and must not absorb the block.
  auto stripes = [](bool painted) {
    return test::make_image(W, H, [painted](std::uint64_t x, std::uint64_t y) {
      if (painted && y >= 16 && y < 24) return Rgba{20, 20, 30, 255};
      if (y % 4 == 0) return Rgba{200, 200, 200, 255};
      return x < 8 ? Rgba{90, 90, 90, 255} : Rgba{255, 255, 255, 255};
    });
  };
  const Bytes baseline = png_of(stripes(false)), current = png_of(stripes(true));
  VerdictOptions o = everything(true);
  o.max_diff_pixels = 64;
  const Judged j = judge(baseline.span(), current.span(), o).value();
  ASSERT_TRUE(j.has_value());
  // At most 8 rows of 64 pixels, 512, were painted. More than 400 must count, far over the 64
  // allowed.
  EXPECT_GT(j->plain_count, 400u);
  // count equals plain_count, so the alignment absorbed nothing.
  EXPECT_EQ(j->count, j->plain_count);
  EXPECT_EQ(j->status, Status::changed);
  EXPECT_FALSE(j->passed);
  // What the row alignment alone makes of the pair.
  const auto plain = oracle(baseline, current, {});
  const RowAlignment a = plain->row_alignment(DiffOptions{}, AlignOptions{}).value();
  EXPECT_TRUE(a.aligned && a.inserted_rows > 0 && a.deleted_rows > 0 && a.residual_count <= 64)
      << "the pair no longer shows the fault it guards against";
}

TEST(Verdict, WithShiftsAbsorbedNoiseIsJudgedOnWhatTheAlignmentLeaves) {
  // Two short strokes; in the current image two banner rows push them down
  // and one stroke sits a pixel to the right: a shift, and rendering noise
  // in what the shift leaves.
  auto page = [](std::uint64_t banner, std::uint64_t moved) {
    // The page is 40 wide and 24+banner tall: blue banner rows on top, then two strokes at
    // x=8+moved and x=20 in rows 4-7 below the banner.
    return test::make_image(40, 24 + banner, [=](std::uint64_t x, std::uint64_t y) {
      if (y < banner) return Rgba{48, 64, 192, 255};
      const std::uint64_t row = y - banner;
      const bool ink = row >= 4 && row < 8 && (x == 8 + moved || x == 20);
      return ink ? Rgba{32, 32, 32, 255} : Rgba{255, 255, 255, 255};
    });
  };
  // The current page has a 2-row banner, and its first stroke is one pixel to the right.
  const Bytes baseline = png_of(page(0, 0)), current = png_of(page(2, 1));
  VerdictOptions o = everything(true);
  o.noise = Noise::render;
  const Judged j = judge(baseline.span(), current.span(), o).value();
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE(j->by_alignment);
  // The moved stroke leaves 4 rows differing at x=8 and 4 at x=9, 8 residual pixels in all.
  EXPECT_EQ(j->alignment->residual_count, 8u);
  // Render noise excuses all 8 residual pixels as one area, so nothing counts and the shift
  // passes.
  EXPECT_EQ(std::tuple(j->status, j->passed, j->count, j->excused_pixels, j->excused.size()),
            std::tuple(Status::shifted, true, 0u, 8u, std::size_t{1}));
  EXPECT_TRUE(j->regions.empty());
  // The excused pixels are sky blue in the deciding image, in current rows.
  auto diff = decode_png(*j->diff).value();
  // This is pixel (9, 6) of the 40-wide image: stroke row 4 below the 2-row banner, in the moved
  // column.
  const std::uint8_t* px = diff.pixels.data() + ((2 + 4) * 40 + 9) * 4;
  EXPECT_EQ(std::tuple(px[0], px[1], px[2]), std::tuple(NOISE_COLOR.r, NOISE_COLOR.g, NOISE_COLOR.b));
  // Without absorbing, the pair is shifted all the same, and fails: nothing
  // of what decides it is excused.
  o.absorb_shifts = false;
  const Judged plain = judge(baseline.span(), current.span(), o).value();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::tuple(plain->status, plain->passed, plain->excused_pixels),
            std::tuple(Status::shifted, false, std::uint64_t{0}));
  EXPECT_TRUE(plain->excused.empty());
}

TEST(Verdict, MakesOnlyWhatTheOptionsAsk) {
  const Bytes baseline = png_of(base_image()), changed = png_of(with_block(10, 12, 4, 4));
  const Bytes same = png_of(base_image());
  VerdictOptions o;
  o.max_diff_pixels = 16;  // the block is within the limit: unchanged
  const Judged quiet = judge(baseline.span(), changed.span(), o).value();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->status, Status::unchanged);
  // Nothing optional was asked for, so there is no SSIM, alignment, difference image, thumbnail or
  // region.
  EXPECT_FALSE(quiet->ssim || quiet->alignment || quiet->diff || quiet->baseline_thumb);
  EXPECT_TRUE(quiet->regions.empty());

  o.ssim = o.explain = o.diff_image = Details::always;
  const Judged loud = judge(baseline.span(), changed.span(), o).value();
  ASSERT_TRUE(loud.has_value());
  // Explaining always lists regions; a plain block change has no alignment.
  EXPECT_TRUE(loud->ssim && loud->diff && !loud->alignment);
  EXPECT_EQ(loud->regions.size(), 1u);
  // The one region covers the 4x4 block: 16 differing pixels.
  EXPECT_EQ(loud->regions[0].differing, 16u);

  // No differing pixel and equal sizes: a difference image only when asked for one even then,
  // the Comparison's (the faded baseline).
  const Judged equal = judge(baseline.span(), same.span(), o).value();
  ASSERT_TRUE(equal.has_value());
  EXPECT_FALSE(equal->diff.has_value());
  // Identical images give an SSIM of exactly 1.
  EXPECT_EQ(*equal->ssim, 1.0);
  o.diff_image_when_equal = true;
  const Judged faded = judge(baseline.span(), same.span(), o).value();
  ASSERT_TRUE(faded.has_value() && faded->diff.has_value());
  const auto c = Comparison::from_png(baseline.span(), same.span()).value();
  EXPECT_EQ(*faded->diff, c->diff_image(o.diff).value());
  EXPECT_FALSE(faded->plain_diff.has_value());
}

TEST(Verdict, RegionsAreTruncatedAndCountTheirPixels) {
  // Six single changed pixels far apart: six clusters, each differing 1.
  const RgbaBuffer current = test::make_image(W, H, [](std::uint64_t x, std::uint64_t y) {
    // The condition selects x in {5, 25, 45} and y in {5, 35}: six pixels, 20 or 30 apart.
    return (x % 20 == 5 && y % 30 == 5) ? Rgba{255, 255, 255, 255} : pattern(x, y);
  });
  const Bytes baseline = png_of(base_image()), cur = png_of(current);
  VerdictOptions o;
  o.max_clusters = 2;
  const Judged j = judge(baseline.span(), cur.span(), o).value();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->plain_count, 6u);
  // A lone pixel grows to a 9 x 9 square (less at an edge), above min_pixels.
  EXPECT_EQ(j->total_regions, 6u);
  ASSERT_EQ(j->regions.size(), 2u);
  for (const Region& r : j->regions) {
    EXPECT_EQ(r.differing, 1u);
    // pixel_count is the whole box, while differing counts only the changed pixels inside it.
    EXPECT_EQ(r.pixel_count, r.box.width * r.box.height);
    EXPECT_EQ(r.fingerprint, 0u);  // regions left out: no fingerprint for the listed ones either
  }
  o.max_clusters = 6;
  const Judged all = judge(baseline.span(), cur.span(), o).value();
  ASSERT_TRUE(all.has_value());
  // With every cluster listed, each region gets a nonzero fingerprint.
  for (const Region& r : all->regions) EXPECT_NE(r.fingerprint, 0u);
}

// ---- errors --------------------------------------------------------------------

TEST(Verdict, OptionsAreCheckedBeforeAnyPair) {
  // Each case sets one bad option. The batch must then fail as a whole with that message.
  struct Case {
    std::function<void(VerdictOptions&)> set;
    const char* message;
  };
  const Case cases[] = {
      {[](VerdictOptions& o) { o.diff.threshold = 1.5; },
       "threshold must be in the range [0.0, 1.0]"},
      {[](VerdictOptions& o) { o.align.max_edit_ratio = NAN; },
       "max_edit_ratio must be in the range [0.0, 1.0]"},
      {[](VerdictOptions& o) { o.max_diff_ratio = -0.1; },
       "max_diff_ratio must be in the range [0.0, 1.0]"},
      {[](VerdictOptions& o) { o.min_ssim = NAN; }, "min_ssim must be in the range [0.0, 1.0]"},
      {[](VerdictOptions& o) {
         o.thumbnails = ThumbnailOptions{0, {}, {}, {}};
       },
       "thumbnail max_width must be > 0"},
      {[](VerdictOptions& o) {
         o.thumbnails = ThumbnailOptions{10, 0, {}, {}};
       },
       "thumbnail max_height must be > 0"},
  };
  const Bytes png = png_of(base_image());
  for (const Case& c : cases) {
    VerdictOptions o;
    c.set(o);
    std::vector<PngPair> pairs;
    // Each pair gets its own clones, because judge_batch empties the pairs it processes.
    pairs.push_back({png.clone(), png.clone()});
    const auto out = judge_batch(pairs, o);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(pairs[0].baseline.size(), png.size());  // nothing ran
  }
}

TEST(Verdict, EachFailingPairNamesItsSideAndStopsNoOther) {
  const Bytes good = png_of(base_image()), other = png_of(with_block(1, 1, 5, 5));
  // These three bytes do not form a PNG.
  const Bytes bad = Bytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  // A canvas of 20000 x 20000 for two images of 20000 pixels each.
  const Bytes wide = png_of(test::solid_image(20000, 1, {1, 2, 3, 255}));
  const Bytes tall = png_of(test::solid_image(1, 20000, {1, 2, 3, 255}));
  std::vector<PngPair> pairs;
  // With both sides bad, the error names the baseline.
  pairs.push_back({bad.clone(), bad.clone()});
  pairs.push_back({good.clone(), other.clone()});
  pairs.push_back({good.clone(), bad.clone()});
  pairs.push_back({wide.clone(), tall.clone()});
  pairs.push_back({good.clone(), good.clone()});
  const auto out = judge_batch(pairs, VerdictOptions{}).value();
  ASSERT_EQ(out.size(), 5u);
  const std::string decode_error = decode_png(bad).error().message();
  ASSERT_FALSE(out[0].has_value());
  EXPECT_EQ(out[0].error().side, Side::baseline);
  EXPECT_EQ(out[0].error().message(), decode_error);
  ASSERT_FALSE(out[2].has_value());
  EXPECT_EQ(out[2].error().side, Side::current);
  EXPECT_EQ(out[2].error().message(), decode_error);
  ASSERT_FALSE(out[3].has_value());
  EXPECT_EQ(out[3].error().side, Side::pair);
  EXPECT_FALSE(out[3].error().out_of_memory);
  // The canvas needs 20000*20000*4 = 1600000000 bytes. It is refused as a pair error over the
  // 536870912-byte limit, not flagged as out of memory.
  EXPECT_EQ(out[3].error().message(),
            "images of 20000x1 and 1x20000 pixels need a 20000x20000 canvas of 1600000000 bytes, "
            "more than the limit of 536870912 bytes");
  ASSERT_TRUE(out[1].has_value());
  EXPECT_EQ(out[1]->status, Status::changed);
  ASSERT_TRUE(out[4].has_value());
  EXPECT_EQ(out[4]->status, Status::unchanged);
  // Every pair's bytes are released after judging, including the failed ones.
  for (const PngPair& p : pairs) EXPECT_TRUE(p.baseline.empty() && p.current.empty());
}

TEST(Verdict, AThumbnailThatCannotBeMadeIsItsSidesError) {
  // 1 pixel wide and taller than WebP allows: no thumbnail without a height.
  const Bytes tall = png_of(test::solid_image(1, 17000, {9, 9, 9, 255}));
  VerdictOptions o;
  // Under these default thumbnail options the 17000-row image cannot be encoded. The error is
  // attributed to the baseline side, with the message thumbnail_png gives on its own.
  o.thumbnails = ThumbnailOptions{};
  const Judged j = judge(tall.span(), tall.span(), o).value();
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().side, Side::baseline);
  EXPECT_EQ(j.error().message(), thumbnail_png(tall, *o.thumbnails).error().message());
}

// ---- the pool --------------------------------------------------------------------

void expect_same(const Judged& a, const Judged& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error().message(), b.error().message());
    EXPECT_EQ(a.error().side, b.error().side);
    return;
  }
  EXPECT_EQ(a->status, b->status);
  EXPECT_EQ(a->count, b->count);
  EXPECT_EQ(a->plain_count, b->plain_count);
  EXPECT_EQ(a->ssim.has_value(), b->ssim.has_value());
  if (a->ssim && b->ssim) {
    EXPECT_EQ(bits(*a->ssim), bits(*b->ssim));
  }
  EXPECT_EQ(a->regions, b->regions);
  EXPECT_EQ(a->total_regions, b->total_regions);
  EXPECT_EQ(a->diff, b->diff);
  EXPECT_EQ(a->plain_diff, b->plain_diff);
  EXPECT_EQ(a->baseline_thumb, b->baseline_thumb);
  EXPECT_EQ(a->diff_thumb, b->diff_thumb);
}

TEST(Verdict, OneThreadGivesWhatThePoolGives) {
  // Large enough for the pixel work to spread over the pool.
  const auto big = [](bool changed) {
    // A 700x420 pattern with a 39x9 white block and single white pixels every 97 columns and 89
    // rows.
    return test::make_image(700, 420, [changed](std::uint64_t x, std::uint64_t y) {
      if (changed && ((x > 100 && x < 140 && y > 50 && y < 60) || (x % 97 == 3 && y % 89 == 7)))
        return Rgba{255, 255, 255, 255};
      return pattern(x, y);
    });
  };
  const Bytes b = png_of(big(false)), c = png_of(big(true));
  const Bytes s = png_of(shifted(10, 4, true)), base = png_of(base_image());
  // Each pair appears twice, so repeated work within one batch must also agree; one pair is
  // identical.
  const std::vector<std::pair<const Bytes*, const Bytes*>> inputs = {
      {&b, &c}, {&base, &s}, {&c, &c}, {&b, &c}, {&base, &s}, {&c, &c}};
  const auto make_pairs = [&] {
    std::vector<PngPair> pairs;
    for (const auto& [x, y] : inputs) pairs.push_back({x->clone(), y->clone()});
    return pairs;
  };
  VerdictOptions o = everything(true);
  o.ignore = {{600, 0, 50, 50}};
  // Separate copies are needed because each batch empties the pairs it consumes.
  auto pool_pairs = make_pairs(), serial_pairs = make_pairs();
  const auto pooled = judge_batch(pool_pairs, o).value();
  std::vector<Judged> serial;
  // A one-thread arena runs the batch serially. Each of its results must equal the pooled one and
  // a lone judge call, SSIM bit for bit.
  tbb::task_arena one(1);
  one.execute([&] { serial = judge_batch(serial_pairs, o).value(); });
  ASSERT_EQ(pooled.size(), inputs.size());
  ASSERT_EQ(serial.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(pooled[i], serial[i]);
    expect_same(pooled[i], judge(inputs[i].first->span(), inputs[i].second->span(), o).value());
  }
}

}  // namespace
}  // namespace vexmire
