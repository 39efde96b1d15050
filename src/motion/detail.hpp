// Internals of the motion analysis shared by its source files.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "motion/motion.hpp"

namespace vexmire::motion_detail {

// The pixel word of an RGBA pixel, alpha 0 read as zero, as row signatures
// read it.
inline std::uint32_t word_at(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return p[3] == 0 ? 0 : w;
}

// Stands for "no baseline pixel here": alpha 0 with colour, which word_at
// never returns.
inline constexpr std::uint32_t NO_PIXEL = 1;

// Columns of a current row that have a baseline column under offset dx:
// [lo, hi), empty when lo >= hi.
struct Overlap {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  [[nodiscard]] std::uint64_t size() const noexcept {
    return hi > lo ? static_cast<std::uint64_t>(hi - lo) : 0;
  }
};

inline Overlap overlap_of(std::int64_t dx, std::uint64_t baseline_width,
                          std::uint64_t current_width) noexcept {
  return {std::max<std::int64_t>(0, dx),
          std::min(static_cast<std::int64_t>(current_width),
                   static_cast<std::int64_t>(baseline_width) + dx)};
}

struct RowChoice {
  std::int64_t dx = 0;
  bool flexible = false;  // one colour in both images: any offset fits
  // Only borders of the row supported a shift (content that may have left
  // the view, or may have vanished): the row takes its neighbours' offset
  // when that fits it, else none.
  bool weak = false;
  // A shift was searched and none removed enough of the disagreement (an
  // edit on a shifted row, or content that moved inside the row).
  bool unsettled = false;
  std::uint64_t plain_score = 0;
};

// The offset a current row c (cw pixels) takes against its baseline row b
// (bw pixels) on its own, |dx| <= max_dx: the most voted offsets under which
// edges of the two rows meet, the first that removes three quarters of the
// disagreeing words at least.
RowChoice row_offset(const std::uint8_t* b, const std::uint8_t* c, std::uint64_t bw,
                     std::uint64_t cw, std::uint64_t max_dx);

// The run's window (as run_window takes it) with each baseline row moved
// right by the dx of its current row; columns with no baseline column take
// the current pixel, so that they never differ. canvas_width x rows x 4.
struct ShiftedWindow {
  Bytes baseline;
  std::span<const std::uint8_t> current;
  std::uint64_t rows = 0;
  std::uint64_t top = 0;
};

ShiftedWindow shifted_window(const PairView& view, const Run& run,
                             std::span<const std::int64_t> row_dx);

// True when every dx of the run's rows is 0 and the widths agree: the
// window is the plain run window.
bool plain_run(const PairView& view, const Run& run, std::span<const std::int64_t> row_dx);

// Moves: reads the mask (MOTION_CHANGED where something differs), marks
// what translations explain as MOTION_MOVED and fills result.moves.
void find_moves(const PairView& view, std::span<const std::int64_t> base_row,
                const DiffOptions& options, const MoveOptions& move_options, MotionResult& result);

}  // namespace vexmire::motion_detail
