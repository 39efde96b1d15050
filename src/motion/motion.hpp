// Moved content: horizontal offsets of bands of matched rows, and blocks
// that moved by (dx, dy), found on top of the row alignment.
//
// Input is a PairView (borrowed, read only; it must outlive the call), the
// pair's RowAlignment when it has one (borrowed for the call), the pixel
// rule of DiffOptions and the search window of MoveOptions. Rows are paired
// as the alignment pairs them (its equal and replace segments), or row for
// row when there is no usable alignment and the two heights are equal;
// otherwise nothing is matched and the result is not aligned.
//
// 1. Bands. Each pair of replaced rows gets the horizontal offset dx
//    (|dx| <= max_dx) under which the current row agrees best with the
//    baseline row, current[x] = baseline[x - dx]; a shift is taken only when
//    it removes three quarters of the disagreeing pixels at least, except on
//    rows between rows that took one offset, which take it where it leaves
//    fewer (an edit on a shifted row). Rows of one colour in both images
//    follow the row above. Consecutive rows of one offset form a band;
//    current columns with no baseline column (x - dx outside the baseline)
//    entered the view, baseline columns with no current column left it, and
//    neither counts as changed, as inserted and deleted rows do not. The
//    bands where what differs under their offset is all the same in both
//    images at its place (a block moved sideways alone in its rows, beside
//    content that stayed) are also read together without their offsets,
//    their blocks left to the move search; the reading that leaves fewer
//    changed pixels holds.
// 2. Moves. What still differs is grown into clusters; each cluster is
//    searched for one translation (|dx| <= max_dx, |dy| <= max_dy, relative to
//    its band) that maps its baseline content onto the current image or the
//    reverse, found through hashes of 8 x 8 patches looked up at every
//    position of the image near the clusters. Differing pixels less than 16
//    rows apart in a column share a cluster (the lines of a block). Pixels a
//    translation explains are moved, the rest of the cluster still changed;
//    what one translation explains must span 16 px on both axes, or lie
//    within 16 px of a block moved by the same translation. The work is linear in
//    the pixels of the rows near a cluster plus the cluster areas times the
//    (capped) candidates per cluster: no path is quadratic in their number.
//
// Pixels are compared by the rule of build_mask (threshold, anti-aliasing)
// for bands; moves compare words, then the perceptual delta for
// threshold. Pure and thread-safe; pixel work runs on the shared pool and
// gives the same answer whatever the number of threads. Only std::bad_alloc
// escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

// The largest search window accepted on either axis.
inline constexpr std::uint32_t MAX_MOVE_WINDOW = 4096;

struct MoveOptions {
  std::uint32_t max_dx = 200;  // [0, MAX_MOVE_WINDOW], columns
  std::uint32_t max_dy = 200;  // [0, MAX_MOVE_WINDOW], rows
};

// max_dx, then max_dy, in [0, MAX_MOVE_WINDOW]: InvalidArgument.
[[nodiscard]] Result<void> validate_move_options(const MoveOptions& options);

// Rows y .. y + rows - 1 of the current image show their baseline rows
// moved right by dx columns (left when negative).
struct BandOffset {
  std::uint64_t y = 0;
  std::uint64_t rows = 0;
  std::int64_t dx = 0;
  std::uint64_t entered_columns = 0;  // current columns with no baseline column
  std::uint64_t left_columns = 0;     // baseline columns with no current column
  friend bool operator==(const BandOffset&, const BandOffset&) = default;
};

// Baseline content in `source` (baseline coordinates) shows in the current
// image at `destination` (current coordinates). (dx, dy) is the translation
// besides the shift of its band (the rows inserted or deleted above it and
// the band's dx), so that a block moved on an otherwise unchanged page
// reports exactly its own translation.
struct Move {
  BoundingBox source;
  BoundingBox destination;
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  std::uint64_t pixels = 0;  // differing pixels the translation explains
  std::uint64_t changed = 0; // differing pixels of its clusters it does not explain
  bool exact = false;        // changed == 0
  friend bool operator==(const Move&, const Move&) = default;
};

// Values of MotionResult::mask.
inline constexpr std::uint8_t MOTION_SAME = 0;
inline constexpr std::uint8_t MOTION_CHANGED = 1;
inline constexpr std::uint8_t MOTION_MOVED = 2;

struct MotionResult {
  bool aligned = false;                 // some rows were matched
  std::vector<RowSegment> segments;     // the row pairing used (row for row: one replace)
  std::vector<ShiftBand> row_bands;     // inserted and deleted rows, as the alignment has them
  std::vector<BandOffset> band_offsets; // bands with dx != 0 or columns that entered or left
  std::vector<Move> moves;              // by destination, top to bottom, then left to right
  // width x current_height bytes in current coordinates: MOTION_CHANGED
  // for what changed, MOTION_MOVED for what a move explains, else
  // MOTION_SAME (also in inserted rows and entered columns). Empty when not
  // aligned.
  Bytes mask;
  std::uint64_t residual_count = 0;  // MOTION_CHANGED bytes: what changed
  std::uint64_t moved_count = 0;     // MOTION_MOVED bytes
  std::uint64_t width = 0;           // canvas width
  std::uint64_t height = 0;          // current height
  // The offset of every current row (0 outside bands), for rendering.
  std::vector<std::int64_t> row_dx;
};

// Bands, then moves, as above. Validates the options (threshold, alpha,
// then max_dx, max_dy); an alignment whose width or heights are not the
// pair's fails with ForeignAlignment. An alignment that is not aligned is
// as none. Never fails for the content of the images.
[[nodiscard]] Result<MotionResult> analyse_motion(const PairView& view,
                                                  const RowAlignment* alignment,
                                                  const DiffOptions& options,
                                                  const MoveOptions& move_options);

// Colours of the motion difference image, apart from the change colours.
inline constexpr Rgb INSERTED_ROWS_COLOUR{0, 140, 255};   // azure: rows only in the current image
inline constexpr Rgb DELETED_ROWS_COLOUR{0, 60, 160};     // navy: marker row where rows were removed
inline constexpr Rgb ENTERED_COLUMNS_COLOUR{0, 190, 170}; // teal: columns a shifted band brought in
inline constexpr Rgb MOVED_COLOUR{160, 60, 255};          // violet: pixels a move explains

// width x current_height RGBA (alpha 255): the faded current image; replaced
// rows rendered as a difference image against their baseline rows shifted
// by the band's dx (changes in the options' colours, as the module draws
// them); moved pixels, entered columns, inserted rows and the deleted-rows
// marker row in the colours above, painted in that order. `motion` must be
// the result of analyse_motion for this pair and options (InvalidArgument
// when its sizes differ, AlignmentFailed when it is not aligned).
[[nodiscard]] Result<Bytes> render_motion_diff(const PairView& view, const MotionResult& motion,
                                               const DiffOptions& options);

// The baseline as the motion places it, canvas width x current height RGBA:
// each matched row's baseline row moved by its band's dx, and the current
// pixels themselves where the motion explains them otherwise (inserted
// rows, entered columns, moved pixels). `motion` must be the result of
// analyse_motion for this pair (as for render_motion_diff).
[[nodiscard]] Result<Bytes> place_baseline(const PairView& view, const MotionResult& motion);

// The SSIM of the current image (its own rows, canvas width) against the
// baseline as place_baseline places it.
[[nodiscard]] Result<double> motion_ssim(const PairView& view, const MotionResult& motion);

}  // namespace vexmire
