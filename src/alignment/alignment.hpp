// Row alignment: row signatures, the shortest row edit script between the
// two images of a pair, and the shift-aware residual built on it.
//
// Rows are whole canvas rows of a PairView (borrowed, read only; it must
// outlive every call that takes it). Rows match when their 64-bit
// signatures (SipHash-1-3 with one fixed key, fully transparent pixels read
// as zero) are equal; pixels are compared only inside rows paired up as
// replaced. Sizes and row numbers are unsigned 64-bit. A RowAlignment is an
// immutable value; the residual operations accept it only for a pair of the
// same canvas width, own heights and row content (its fingerprint).
//
// Everything is pure and thread-safe except FingerprintSlot, which is a
// once-initialised cell meant to be shared. Signatures and residual masks
// use the shared pool; the search itself runs on the calling thread. Only
// std::bad_alloc escapes (from the edit trace of a long search).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "common/siphash.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

// ---- signatures -------------------------------------------------------------

// The read-only view of a Comparison's pair. Both buffers hold canvas rows
// of canvas_width x 4 bytes; the baseline's own rows are 0 .. baseline_height
// - 1, the current image's 0 .. current_height - 1.
struct PairView {
  std::span<const std::uint8_t> baseline;
  std::span<const std::uint8_t> current;
  std::uint64_t canvas_width = 0;
  std::uint64_t baseline_width = 0;
  std::uint64_t baseline_height = 0;
  std::uint64_t current_width = 0;
  std::uint64_t current_height = 0;
};

// The fixed key of every signature and fingerprint. Any value serves, as
// long as it never changes within a process: hashes are only compared with
// each other.
inline constexpr std::uint64_t SIGNATURE_KEY0 = 0x5d1c3a7e92b4f608ULL;
inline constexpr std::uint64_t SIGNATURE_KEY1 = 0x3f8e6b2a1c9d4057ULL;

// SipHash-1-3 of the row's bytes, each pixel with alpha 0 read as four zero
// bytes. `row` holds whole pixels.
[[nodiscard]] std::uint64_t row_signature(std::span<const std::uint8_t> row) noexcept;

// The signatures of the first row_count rows of row_bytes each, in row
// order, computed on the pool. Empty when row_bytes is 0. `pixels` must hold
// at least row_count x row_bytes bytes.
[[nodiscard]] std::vector<std::uint64_t> row_signatures(std::span<const std::uint8_t> pixels,
                                                        std::uint64_t row_bytes,
                                                        std::uint64_t row_count);

// row_signatures, taking the signature of a row whose bytes equal those of
// the same row of `other` (with `other_signatures` its signatures, as many
// rows as it has) from there: the rows a change leaves alone are not
// hashed twice.
[[nodiscard]] std::vector<std::uint64_t> row_signatures_beside(
    std::span<const std::uint8_t> pixels, std::uint64_t row_bytes, std::uint64_t row_count,
    std::span<const std::uint8_t> other, std::span<const std::uint64_t> other_signatures);

// SipHash-1-3 over the baseline list's length and signatures, then the
// current list's, each as 8 bytes little-endian.
[[nodiscard]] std::uint64_t pair_fingerprint(std::span<const std::uint64_t> baseline,
                                             std::span<const std::uint64_t> current) noexcept;

// pair_fingerprint of the view's own rows.
[[nodiscard]] std::uint64_t view_fingerprint(const PairView& view);

// A once-initialised pair fingerprint. The first thread to fill it does the
// work; threads that arrive meanwhile block on a mutex (callers hold no
// interpreter lock here) and then read the same value. Filled slots are
// read without locking. Neither copyable nor movable: construct it in place.
class FingerprintSlot {
 public:
  FingerprintSlot() = default;
  FingerprintSlot(const FingerprintSlot&) = delete;
  FingerprintSlot& operator=(const FingerprintSlot&) = delete;

  // The stored value, first computing view_fingerprint(view) if empty.
  [[nodiscard]] std::uint64_t cached(const PairView& view);
  // Stores `value` unless the slot is already filled.
  void offer(std::uint64_t value);
  // The stored value, first storing compute() if empty. If compute throws,
  // the slot stays empty and the exception propagates.
  template <class Compute>
  std::uint64_t cached_with(Compute&& compute) {
    if (filled_.load(std::memory_order_acquire)) return value_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_ = compute();
      filled_.store(true, std::memory_order_release);
    }
    return value_;
  }
  [[nodiscard]] bool filled() const noexcept { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::uint64_t value_ = 0;
};

// Rows paired one for one: baseline rows baseline_start .. + len - 1 with
// current rows current_start .. + len - 1.
struct Run {
  std::uint64_t baseline_start = 0;
  std::uint64_t current_start = 0;
  std::uint64_t len = 0;
};

// A run with up to one context row on each side, taken only where both
// images have a row there. The spans are contiguous canvas rows.
struct RunWindow {
  std::span<const std::uint8_t> baseline;
  std::span<const std::uint8_t> current;
  std::uint64_t rows = 0;  // top + len + bottom
  std::uint64_t top = 0;   // context rows above the run, 0 or 1
};

// The run must lie inside both images' own rows.
[[nodiscard]] RunWindow run_window(const PairView& view, const Run& run) noexcept;

// build_mask over the run's window, restricted to the run's own rows:
// canvas_width x len bytes, 1 for a differing pixel. Errors of build_mask
// pass through.
[[nodiscard]] Result<Bytes> run_residual_mask(const PairView& view, const Run& run,
                                              const DiffOptions& options);

// ---- alignment --------------------------------------------------------------

enum class SegmentKind : std::uint8_t { Equal = 0, Replace = 1, Insert = 2, Delete = 3 };

// "equal", "replace", "insert", "delete".
[[nodiscard]] const char* segment_kind_name(SegmentKind kind) noexcept;

struct RowSegment {
  SegmentKind kind = SegmentKind::Equal;
  std::uint64_t baseline_start = 0;
  std::uint64_t current_start = 0;
  std::uint64_t len = 0;
  friend bool operator==(const RowSegment&, const RowSegment&) = default;
};

// An inserted block (rows y .. y + rows - 1 of the current image) or the
// place y in the current image where `rows` baseline rows were removed.
struct ShiftBand {
  std::uint64_t y = 0;
  std::uint64_t rows = 0;
  bool deleted = false;
  friend bool operator==(const ShiftBand&, const ShiftBand&) = default;
};

// "deleted" or "inserted".
[[nodiscard]] const char* band_kind_name(const ShiftBand& band) noexcept;

struct RowAlignment {
  std::vector<RowSegment> segments;  // row order, covering both images once
  std::vector<ShiftBand> bands;      // one per insert or delete segment
  std::uint64_t edit_distance = 0;   // row insertions plus deletions; a changed row counts 2
  std::uint64_t inserted_rows = 0;
  std::uint64_t deleted_rows = 0;
  std::uint64_t changed_rows = 0;
  std::uint64_t residual_count = 0;  // differing pixels inside replace segments
  // Identity of the pair, for refusing a foreign alignment.
  std::uint64_t width = 0;
  std::uint64_t baseline_height = 0;
  std::uint64_t current_height = 0;
  std::uint64_t fingerprint = 0;  // 0 when not aligned
  bool aligned = false;
};

// The shortest row edit script within the budget min(max_edit_rows,
// ceil(max_edit_ratio x (n + m)), n + m), as segments, bands and counts.
// Validates threshold, alpha, then max_edit_ratio (InvalidArgument). Pairs
// of different widths, or whose script exceeds the budget, give a record
// with aligned false. The search keeps a trace of (d + 1)^2 64-bit entries
// for edit distance d; max_edit_rows bounds it, and failing to allocate it
// throws std::bad_alloc. Besides the trace and the record it holds 8 bytes
// per row of each image only for rows wider than 16 pixels; narrower rows
// are compared in place.
[[nodiscard]] Result<RowAlignment> align_rows(const PairView& view, const DiffOptions& options,
                                              double max_edit_ratio, std::uint64_t max_edit_rows);

// ---- shift-aware residual ---------------------------------------------------

// AlignmentFailed when `alignment` is not aligned, then ForeignAlignment
// when its width, heights or fingerprint differ from the pair's.
[[nodiscard]] Result<void> check_alignment(const RowAlignment& alignment, const PairView& view,
                                           std::uint64_t fingerprint);

// SSIM of the stacked rows of the equal and replace segments (1.0 when there
// are none or the width is 0).
[[nodiscard]] Result<double> aligned_ssim(const PairView& view, std::uint64_t fingerprint,
                                          const RowAlignment& alignment);

// width x current_height bytes in current-image coordinates: the residual of
// each replace segment, 0 everywhere else.
[[nodiscard]] Result<Bytes> residual_mask(const PairView& view, std::uint64_t fingerprint,
                                          const RowAlignment& alignment,
                                          const DiffOptions& options);

// width x current_height RGBA pixels (alpha 255): the faded current image,
// replaced rows rendered as a difference image, and the shift bands painted
// over everything (a deleted band as the single marker row y).
[[nodiscard]] Result<Bytes> render_aligned_diff(const PairView& view, std::uint64_t fingerprint,
                                                const RowAlignment& alignment,
                                                const DiffOptions& options);

}  // namespace vexmire
