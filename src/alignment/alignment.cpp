// The shortest row edit script, its segments and bands.
#include "alignment/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "common/checked.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

enum class Step : std::uint8_t { Keep, Insert, Delete };

struct EditRun {
  Step kind;
  std::uint64_t baseline_start;
  std::uint64_t current_start;
  std::uint64_t len;
};

RowAlignment not_aligned(const PairView& view) {
  RowAlignment record;
  record.width = view.canvas_width;
  record.baseline_height = view.baseline_height;
  record.current_height = view.current_height;
  return record;
}

std::uint64_t saturating_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Throws std::bad_alloc rather than length_error for sizes no allocator
// could serve.
std::size_t array_size(std::uint64_t count, std::uint64_t item_bytes) {
  const auto bytes = checked_mul(count, item_bytes);
  if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw std::bad_alloc();
  return static_cast<std::size_t>(count);
}

// Rows wider than this keep their signatures (8 bytes a row, at most an
// eighth of the row) for the search; narrower rows are compared in place,
// since their signatures would outweigh the pixels of a tall, thin page.
constexpr std::uint64_t STORED_SIGNATURE_MIN_ROW_BYTES = 64;

// Rows of one snake between two looks at the stop request.
constexpr std::int64_t SNAKE_STOP_ROWS = std::int64_t{1} << 20;

// The rows of one image as the search sees them: two rows match when their
// signatures are equal. With stored signatures that is one comparison;
// otherwise equal bytes settle it (they always hash alike) and only rows
// that differ are hashed, so pixels that differ under alpha 0, and even a
// collision, match exactly as their signatures do.
class RowKeys {
 public:
  RowKeys(std::span<const std::uint8_t> pixels, std::uint64_t row_bytes, std::uint64_t rows)
      : pixels_(pixels), row_bytes_(row_bytes), rows_(rows) {
    if (row_bytes > STORED_SIGNATURE_MIN_ROW_BYTES)
      signatures_ = row_signatures(pixels, row_bytes, rows);
  }
  // The other image's rows, taking the signatures of the rows it shares
  // with `beside` in the same places from there.
  RowKeys(std::span<const std::uint8_t> pixels, std::uint64_t row_bytes, std::uint64_t rows,
          const RowKeys& beside)
      : pixels_(pixels), row_bytes_(row_bytes), rows_(rows) {
    if (row_bytes > STORED_SIGNATURE_MIN_ROW_BYTES)
      signatures_ = row_signatures_beside(pixels, row_bytes, rows, beside.pixels_,
                                          beside.signatures_);
  }
  [[nodiscard]] std::uint64_t size() const noexcept { return rows_; }
  [[nodiscard]] bool stored() const noexcept { return row_bytes_ > STORED_SIGNATURE_MIN_ROW_BYTES; }
  [[nodiscard]] std::span<const std::uint64_t> signatures() const noexcept { return signatures_; }

  friend bool rows_match(const RowKeys& a, std::uint64_t i, const RowKeys& b, std::uint64_t j) {
    if (a.stored()) return a.signatures_[i] == b.signatures_[j];
    const std::uint8_t* p = a.pixels_.data() + i * a.row_bytes_;
    const std::uint8_t* q = b.pixels_.data() + j * b.row_bytes_;
    if (std::memcmp(p, q, a.row_bytes_) == 0) return true;
    return row_signature({p, a.row_bytes_}) == row_signature({q, b.row_bytes_});
  }

 private:
  std::span<const std::uint8_t> pixels_;
  std::uint64_t row_bytes_;
  std::uint64_t rows_;
  std::vector<std::uint64_t> signatures_;
};

// Myers' O(ND) greedy search ("An O(ND) Difference Algorithm and Its
// Variations", 1986): furthest-reaching paths per diagonal, round by round.
// The edit distance and the trace of V at the start of each round d (entry d
// holds diagonals -d .. d), or nothing when the script needs more than
// `budget` edits. Ties go to the deletion.
std::optional<std::uint64_t> forward_search(const RowKeys& rows_b, const RowKeys& rows_c,
                                            std::uint64_t budget,
                                            std::vector<std::vector<std::int64_t>>& trace) {
  const auto n = static_cast<std::int64_t>(rows_b.size());
  const auto m = static_cast<std::int64_t>(rows_c.size());
  const auto D = static_cast<std::int64_t>(budget);
  std::vector<std::int64_t> V(array_size(2 * budget + 3, sizeof(std::int64_t)), 0);
  const std::int64_t* const v = V.data() + D + 1;
  std::int64_t* const vk = V.data() + D + 1;
  for (std::int64_t d = 0; d <= D; ++d) {
    par::check_stop();
    trace.emplace_back();
    trace.back().reserve(array_size(2 * static_cast<std::uint64_t>(d) + 1, sizeof(std::int64_t)));
    trace.back().assign(v - d, v + d + 1);
    for (std::int64_t k = -d; k <= d; k += 2) {
      std::int64_t x = (k == -d || (k != d && v[k - 1] < v[k + 1])) ? v[k + 1] : v[k - 1] + 1;
      std::int64_t y = x - k;
      // A snake can cross the whole of a tall page.
      while (x < n && y < m &&
             rows_match(rows_b, static_cast<std::uint64_t>(x), rows_c,
                        static_cast<std::uint64_t>(y))) {
        ++x, ++y;
        if (y % SNAKE_STOP_ROWS == 0) par::check_stop();
      }
      vk[k] = x;
      if (x >= n && y >= m) return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

// The script from (0, 0) to (n, m) as runs of one kind of step, first run
// first. Read backwards from the end, each step joins the run after it when
// of the same kind, so no list of single steps is ever built.
std::vector<EditRun> backtrack(const std::vector<std::vector<std::int64_t>>& trace, std::uint64_t n,
                               std::uint64_t m) {
  std::vector<EditRun> runs;
  auto prepend = [&runs](Step kind, std::int64_t x, std::int64_t y, std::int64_t len) {
    if (len == 0) return;
    const auto bx = static_cast<std::uint64_t>(x), cy = static_cast<std::uint64_t>(y);
    if (!runs.empty() && runs.back().kind == kind) {
      runs.back().baseline_start = bx;
      runs.back().current_start = cy;
      runs.back().len += static_cast<std::uint64_t>(len);
    } else {
      runs.push_back({kind, bx, cy, static_cast<std::uint64_t>(len)});
    }
  };
  auto x = static_cast<std::int64_t>(n), y = static_cast<std::int64_t>(m);
  for (auto d = static_cast<std::int64_t>(trace.size()) - 1; d >= 0; --d) {
    const std::int64_t* w = trace[static_cast<std::size_t>(d)].data() + d;
    const std::int64_t k = x - y;
    std::int64_t px = 0, py = 0;
    if (d > 0) {
      const std::int64_t pk = (k == -d || (k != d && w[k - 1] < w[k + 1])) ? k + 1 : k - 1;
      px = w[pk];
      py = px - pk;
    }
    const std::int64_t snake = std::max<std::int64_t>(0, std::min(x - px, y - py));
    x -= snake;
    y -= snake;
    prepend(Step::Keep, x, y, snake);
    if (d > 0) {
      if (x > px) {
        --x;
        prepend(Step::Delete, x, y, 1);
      } else if (y > py) {
        --y;
        prepend(Step::Insert, x, y, 1);
      }
    }
  }
  std::reverse(runs.begin(), runs.end());
  return runs;
}

// Rows first .. + first_len - 1 and second .. + second_len - 1 of one image
// are all copies of row `first`.
bool uniform_pair(const RowKeys& rows, std::uint64_t first, std::uint64_t first_len,
                  std::uint64_t second, std::uint64_t second_len) {
  auto copies = [&](std::uint64_t start, std::uint64_t len) {
    for (std::uint64_t r = start; r < start + len; ++r)
      if (!rows_match(rows, r, rows, first)) return false;
    return true;
  };
  return copies(first, first_len) && copies(second, second_len);
}

// Where identical rows sit between an insertion and a deletion of the same
// rows, moves the second edit up against the first so that merging sees a
// change in place instead of a shift of identical rows.
void slide(std::vector<EditRun>& runs, const RowKeys& rows_b, const RowKeys& rows_c) {
  if (runs.size() <= 2) return;
  Step prev = runs[0].kind;
  for (std::size_t i = 0; i + 2 < runs.size(); ++i) {
    const EditRun mid = runs[i + 1];
    const EditRun next = runs[i + 2];
    if (mid.kind != Step::Keep) {
      prev = mid.kind;
      continue;
    }
    if (prev == Step::Keep) continue;
    bool movable = false;
    if (prev == Step::Insert && next.kind == Step::Delete)
      movable = uniform_pair(rows_b, mid.baseline_start, mid.len, next.baseline_start, next.len);
    else if (prev == Step::Delete && next.kind == Step::Insert)
      movable = uniform_pair(rows_c, mid.current_start, mid.len, next.current_start, next.len);
    if (!movable) {
      prev = Step::Keep;
      continue;
    }
    runs[i + 1] = {next.kind, mid.baseline_start, mid.current_start, next.len};
    runs[i + 2] = {Step::Keep, mid.baseline_start + (next.kind == Step::Delete ? next.len : 0),
                   mid.current_start + (next.kind == Step::Insert ? next.len : 0), mid.len};
    prev = next.kind;
  }
}

SegmentKind segment_kind(Step kind) {
  switch (kind) {
    case Step::Keep:
      return SegmentKind::Equal;
    case Step::Insert:
      return SegmentKind::Insert;
    case Step::Delete:
      break;
  }
  return SegmentKind::Delete;
}

// A deletion next to an insertion becomes a replacement of the shorter
// length plus the remainder of the longer one.
std::vector<RowSegment> merge_runs(const std::vector<EditRun>& runs) {
  std::vector<RowSegment> segments;
  std::size_t i = 0;
  while (i < runs.size()) {
    const EditRun& r = runs[i];
    const bool opposite_follows = i + 1 < runs.size() && r.kind != Step::Keep &&
                                  runs[i + 1].kind != Step::Keep && runs[i + 1].kind != r.kind;
    if (!opposite_follows) {
      segments.push_back({segment_kind(r.kind), r.baseline_start, r.current_start, r.len});
      ++i;
      continue;
    }
    const EditRun& s = runs[i + 1];
    const std::uint64_t len = std::min(r.len, s.len);
    const std::uint64_t b0 = std::min(r.baseline_start, s.baseline_start);
    const std::uint64_t c0 = std::min(r.current_start, s.current_start);
    const std::uint64_t deleted = r.kind == Step::Delete ? r.len : s.len;
    const std::uint64_t inserted = r.kind == Step::Insert ? r.len : s.len;
    segments.push_back({SegmentKind::Replace, b0, c0, len});
    if (deleted > len)
      segments.push_back({SegmentKind::Delete, b0 + len, c0 + len, deleted - len});
    else if (inserted > len)
      segments.push_back({SegmentKind::Insert, b0 + len, c0 + len, inserted - len});
    i += 2;
  }
  return segments;
}

}  // namespace

const char* segment_kind_name(SegmentKind kind) noexcept {
  switch (kind) {
    case SegmentKind::Equal:
      return "equal";
    case SegmentKind::Replace:
      return "replace";
    case SegmentKind::Insert:
      return "insert";
    case SegmentKind::Delete:
      break;
  }
  return "delete";
}

const char* band_kind_name(const ShiftBand& band) noexcept {
  return band.deleted ? "deleted" : "inserted";
}

Result<RowAlignment> align_rows(const PairView& view, const DiffOptions& options,
                                double max_edit_ratio, std::uint64_t max_edit_rows) {
  VX_TRY(validate_options(options));
  if (!(max_edit_ratio >= 0.0 && max_edit_ratio <= 1.0))
    return fail(CompareError::invalid_argument("max_edit_ratio must be in the range [0.0, 1.0]"));
  if (view.baseline_width != view.current_width) return not_aligned(view);

  // Heights count only when rows have bytes: a zero-width image has no rows
  // to align, whatever its height.
  const std::uint64_t row_bytes = view.canvas_width * 4;
  const std::uint64_t n = row_bytes == 0 ? 0 : view.baseline_height;
  const std::uint64_t m = row_bytes == 0 ? 0 : view.current_height;
  const RowKeys rows_b(view.baseline, row_bytes, n);
  const RowKeys rows_c(view.current, row_bytes, m, rows_b);

  const std::uint64_t rows = n + m;
  const double scaled =
      std::ceil(max_edit_ratio * static_cast<double>(static_cast<std::int64_t>(rows)));
  const std::uint64_t budget = std::min({max_edit_rows, saturating_u64(scaled), rows});

  std::vector<std::vector<std::int64_t>> trace;
  const std::optional<std::uint64_t> distance = forward_search(rows_b, rows_c, budget, trace);
  if (!distance) return not_aligned(view);

  std::vector<EditRun> runs = backtrack(trace, n, m);
  trace = {};
  slide(runs, rows_b, rows_c);

  RowAlignment record;
  record.segments = merge_runs(runs);
  for (const RowSegment& s : record.segments) {
    switch (s.kind) {
      case SegmentKind::Equal:
        break;
      case SegmentKind::Replace:
        record.changed_rows += s.len;
        break;
      case SegmentKind::Insert:
        record.inserted_rows += s.len;
        record.bands.push_back({s.current_start, s.len, false});
        break;
      case SegmentKind::Delete:
        record.deleted_rows += s.len;
        record.bands.push_back({s.current_start, s.len, true});
        break;
    }
  }
  for (const RowSegment& s : record.segments) {
    if (s.kind != SegmentKind::Replace) continue;
    VX_ASSIGN(const Bytes mask,
              run_residual_mask(view, {s.baseline_start, s.current_start, s.len}, options));
    std::uint64_t count = 0;
    for (std::uint8_t b : mask) count += b;
    record.residual_count += count;
  }
  record.edit_distance = *distance;
  record.width = view.canvas_width;
  record.baseline_height = view.baseline_height;
  record.current_height = view.current_height;
  record.fingerprint = rows_b.stored() ? pair_fingerprint(rows_b.signatures(), rows_c.signatures())
                                       : view_fingerprint(view);
  record.aligned = true;
  return record;
}

}  // namespace vexmire
