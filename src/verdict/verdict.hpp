// The verdict on a pair of screenshots: one pipeline that decodes a PNG pair
// once and answers everything a reviewer of the pair needs, and a batch of
// them on the pool.
//
// Inputs are the PNG bytes of a baseline and a current image and the
// VerdictOptions; sizes are pixels, counts are pixels, SSIM is a double
// (NaN where the comparison gives NaN). Ignore rectangles are painted on
// both decoded images before anything is compared, so counts, SSIM, regions,
// row alignment and difference images all see equal pixels there; the
// baseline and current thumbnails are made from the images as decoded, with
// nothing painted. Every answer is the one a Comparison of the painted pair
// gives with the same options (the same count, SSIM bits, PNG bytes and
// clusters), and every thumbnail the one thumbnail_png gives for the PNG
// it shows.
//
// The status:
//   unchanged  the pair as it is: equal sizes, the plain count within the
//              limits and, with min_ssim, the plain SSIM at least min_ssim;
//   shifted    not unchanged, but the rows align (or the content moved,
//              below) and the residual count (and, with min_ssim, the
//              aligned SSIM) is within them;
//   changed    anything else.
// The rows are aligned only for a pair that is not unchanged, and only when
// explain is not `never` or absorb_shifts is set; without an alignment a
// pair is never shifted. The limits: count <= max_diff_pixels when given,
// count <= max_diff_ratio x canvas width x canvas height when given, and
// count == 0 when neither is.
//
// The alignment decides a pair that is shifted, and with absorb_shifts also
// a changed pair whose rows aligned with rows inserted or deleted: the
// count, SSIM, regions and difference image are then those of the residual
// (current-image coordinates); otherwise those of the plain canvas pair. An
// alignment with rows both inserted and deleted counts as not aligned when
// no row it moves differs from the baseline row in its own place: nothing
// moved (a block painted over blank or striped rows), and its residual
// would hide the block.
//
// Rendering noise (noise = render): a pair that fails on its plain count,
// sizes equal, has the clusters of its plain mask judged by judge_noise
// (noise/noise.hpp, radius 1 at the options' threshold). The differing
// pixels of excused clusters do not count: the pair is unchanged when the
// rest is within the limits (and the plain SSIM, with min_ssim, holds);
// otherwise the rows are aligned as above. The count, the regions (the
// clusters not excused) and the status are then those of the pixels not
// excused; `excused` lists the excused clusters, and the plain difference
// image paints their differing pixels in NOISE_COLOR. What the alignment or
// the motion below leaves is judged too (its mask in current coordinates,
// against the baseline as place_baseline places it): the pair is shifted
// when what it leaves unexcused is within the limits. With absorb_shifts,
// when the alignment or the motion decides, the count, regions, `excused`
// and the excused pixels of its difference image are those of its
// residual; without, nothing is excused when they decide. The mask and clusters are made once, for the noise judgement
// and the regions alike. With noise = none every answer is the one above.
// Moved content. Wherever the rows were aligned (or, when they do not align,
// for a pair of equal heights, row for row), the motion analysis looks for
// horizontal offsets of bands of rows and for blocks moved within the
// window of `moves`. When it finds some, it decides in the alignment's
// place: the pair is shifted when its residual (what neither a row shift,
// a band offset nor a move explains) is within the limits (and, with
// min_ssim, the SSIM of the current image against the baseline as the
// motion places it); with absorb_shifts a changed pair is counted on that
// residual too. When it finds none, the alignment's answers stand. The
// deciding difference image of a pair decided by the alignment or the
// motion paints inserted rows, shifted bands and moved blocks in the
// motion colours (motion/motion.hpp).
//
// Pure functions, safe to call from any thread; results are owned. A pair's
// steps that do not depend on each other run as fork-joins on the pool, and
// a batch runs its pairs on the pool; no result depends on the number of
// threads. Only std::bad_alloc escapes judge_pair; judge_batch catches it
// per pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "codec/thumbnail.hpp"
#include "common/expected.hpp"
#include "compare/compare.hpp"
#include "motion/motion.hpp"
#include "pixel_diff/pixel_diff.hpp"
#include "regions/regions.hpp"

namespace vexmire {

// When an optional answer is made: never, only for a pair that is not
// unchanged, or for every pair.
enum class Details : std::uint8_t { never, on_failure, always };

// Whether differing pixels that rendering noise explains are excused.
enum class Noise : std::uint8_t { none, render };

// Excused pixels in the difference image: sky blue, apart from the red and
// yellow of counted and anti-aliased pixels.
inline constexpr Rgb NOISE_COLOR{0, 160, 255};

struct VerdictOptions {
  DiffOptions diff;                // threshold and include_aa; the rest at their defaults
  std::vector<IgnoreRect> ignore;  // painted on both images before they are compared
  std::optional<std::uint64_t> max_diff_pixels;
  std::optional<double> max_diff_ratio;  // [0.0, 1.0], of the canvas area
  std::optional<double> min_ssim;        // [0.0, 1.0]; SSIM is then always computed
  bool absorb_shifts = false;            // a shifted pair passes
  Details ssim = Details::on_failure;
  Details explain = Details::on_failure;       // row alignment and regions
  Details diff_image = Details::never;         // the difference image(s) as PNG
  // A pair without differing pixels and of one size has a difference image
  // (its faded baseline) only with this; the report has no use for it.
  bool diff_image_when_equal = false;
  std::optional<ThumbnailOptions> thumbnails;  // baseline, current and difference image
  std::uint64_t max_clusters = 100;
  bool fingerprints = true;  // each region's change fingerprint; 0 when off
  // Where an alignment or the motion decided: the plain difference image too.
  bool plain_diff_image = true;
  AlignOptions align;
  Noise noise = Noise::none;
  MoveOptions moves;  // the search window of band offsets and moved blocks
};

// threshold, alpha, max_edit_ratio, then max_diff_ratio, min_ssim, the
// move window and the thumbnail sizes: InvalidArgument with the messages the module gives.
[[nodiscard]] Result<void> validate_options(const VerdictOptions& options);

enum class Status : std::uint8_t { unchanged, shifted, changed };

// "unchanged", "shifted", "changed".
[[nodiscard]] const char* status_name(Status status) noexcept;

// A change region: a cluster's box, its own (dilated) pixel count, the
// differing pixels of the deciding mask inside the box, the figure a
// reviewer reads, and its change fingerprint (fingerprint/fingerprint.hpp)
// over the deciding pair: the canvas pair, or the current image and the
// baseline rows the alignment pairs with its rows; 0 for the regions of
// moved content (no fingerprint yet) and for every region of a pair with
// more clusters than it lists.
struct Region {
  BoundingBox box;
  std::uint64_t pixel_count = 0;
  std::uint64_t differing = 0;
  std::uint64_t fingerprint = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// A cluster that rendering noise explains: its box, the differing pixels of
// the plain mask inside it, and why (static storage).
struct Excused {
  BoundingBox box;
  std::uint64_t differing = 0;
  std::string_view reason;
  friend bool operator==(const Excused&, const Excused&) = default;
};

// What the motion analysis found: horizontal offsets of bands of rows and
// moved blocks, and the differing pixels neither explains.
struct MotionFindings {
  std::vector<BandOffset> band_offsets;
  std::vector<Move> moves;
  std::uint64_t residual_count = 0;
  std::uint64_t moved_count = 0;
};

struct Judgement {
  Status status = Status::unchanged;
  bool passed = false;            // unchanged, or shifted with absorb_shifts
  std::uint64_t count = 0;        // the deciding count
  std::uint64_t plain_count = 0;  // differing pixels of the canvas pair
  std::uint64_t width = 0;        // the canvas
  std::uint64_t height = 0;
  std::uint64_t baseline_width = 0;
  std::uint64_t baseline_height = 0;
  std::uint64_t current_width = 0;
  std::uint64_t current_height = 0;
  bool size_mismatch = false;
  bool by_alignment = false;              // the alignment decided (see above)
  std::optional<double> ssim;             // the deciding SSIM, when made
  std::optional<RowAlignment> alignment;  // when the rows were aligned (aligned or not)
  std::vector<Region> regions;            // largest first, at most max_clusters
  std::uint64_t total_regions = 0;        // before truncation
  std::optional<Png> diff;                // the deciding difference image
  std::optional<Png> plain_diff;          // the plain one, when the deciding one is aligned
  std::optional<Png> baseline_thumb;
  std::optional<Png> current_thumb;
  std::optional<Png> diff_thumb;  // of `diff`
  std::vector<Excused> excused;   // noise = render: clusters excused, largest first
  std::uint64_t excused_pixels = 0;  // differing pixels they excuse, of the deciding count
  std::optional<MotionFindings> motion;  // when the motion analysis matched rows
  bool by_motion = false;                // the motion analysis decided (see above)
};

// Which input a failure belongs to: a PNG that does not decode (or whose
// thumbnail cannot be made) is its side's; everything else is the pair's.
enum class Side : std::uint8_t { baseline, current, pair };

// "baseline", "current", "pair".
[[nodiscard]] const char* side_name(Side side) noexcept;

struct PairError {
  CompareError error;
  Side side = Side::pair;
  bool out_of_memory = false;  // std::bad_alloc; `error` then has no meaning
  // "out of memory", or the CompareError's message.
  [[nodiscard]] std::string message() const;
};

using Judged = std::expected<Judgement, PairError>;

// The pipeline on one pair: decode both (each once; the baseline's error
// wins), thumbnails, paint, plain count, plain verdict, row alignment when
// it can change or explain the verdict, then SSIM, regions and difference
// images as the options ask, in one fork-join. Does not validate the
// options (judge and judge_batch do). Throws std::bad_alloc.
[[nodiscard]] Judged judge_pair(std::span<const std::uint8_t> baseline_png,
                                std::span<const std::uint8_t> current_png,
                                const VerdictOptions& options);

// validate_options, then judge_pair.
[[nodiscard]] Result<Judged> judge(std::span<const std::uint8_t> baseline_png,
                                   std::span<const std::uint8_t> current_png,
                                   const VerdictOptions& options);

// judge_pair on every pair, on the pool, in input order, after the options
// are validated. A failing pair, also one that runs out of memory, is that
// pair's outcome and stops no other. Each pair's input bytes are released
// once they are decoded; a pool thread holds one pair's working set at a
// time.
[[nodiscard]] Result<std::vector<Judged>> judge_batch(std::vector<PngPair>& pairs,
                                                      const VerdictOptions& options);

}  // namespace vexmire
