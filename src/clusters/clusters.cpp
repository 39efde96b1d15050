#include "clusters/clusters.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "common/checked.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

// Chebyshev distances inside an image never reach its extent, so a radius
// clamped to the extent dilates the same while r + 1 cannot wrap.
std::uint64_t clamp_radius(std::uint64_t r, std::uint64_t extent) { return std::min(r, extent); }

// Row pass: dst = 1 within distance r of a nonzero src byte along the row.
// Counters stop at r + 1, which the test cannot tell from any larger value.
// kRows rows are scanned side by side so that their counter chains overlap.
template <class Counter, int kRows>
void dilate_row_group(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t width,
                      std::uint64_t r) {
  const Counter limit = static_cast<Counter>(r);
  const Counter far = static_cast<Counter>(r + 1);
  Counter run[kRows];
  for (int k = 0; k < kRows; ++k) run[k] = far;
  for (std::uint64_t x = 0; x < width; ++x) {
#pragma GCC unroll 8
    for (int k = 0; k < kRows; ++k) {
      const std::uint64_t i = static_cast<std::uint64_t>(k) * width + x;
      run[k] = src[i] != 0 ? Counter{0} : std::min<Counter>(run[k] + 1, far);
      dst[i] = static_cast<std::uint8_t>(run[k] <= limit);
    }
  }
  for (int k = 0; k < kRows; ++k) run[k] = far;
  for (std::uint64_t x = width; x-- > 0;) {
#pragma GCC unroll 8
    for (int k = 0; k < kRows; ++k) {
      const std::uint64_t i = static_cast<std::uint64_t>(k) * width + x;
      run[k] = src[i] != 0 ? Counter{0} : std::min<Counter>(run[k] + 1, far);
      dst[i] |= static_cast<std::uint8_t>(run[k] <= limit);
    }
  }
}

// Pixels per task of the two passes.
constexpr std::uint64_t DILATE_CHUNK_PIXELS = 1 << 16;

// Rows are independent: bands of whole groups of rows go to the pool.
template <class Counter>
void dilate_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t width,
                 std::uint64_t height, std::uint64_t r) {
  constexpr std::uint64_t kGroup = 8;
  const std::uint64_t band =
      (std::max<std::uint64_t>(1, DILATE_CHUNK_PIXELS / width) + kGroup - 1) / kGroup * kGroup;
  par::pixel_chunks(width * height, height, band, [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t y = begin;
    for (; y + kGroup <= end; y += kGroup) {
      par::check_stop();
      dilate_row_group<Counter, kGroup>(src + y * width, dst + y * width, width, r);
    }
    for (; y < end; ++y) dilate_row_group<Counter, 1>(src + y * width, dst + y * width, width, r);
  });
}

// One step of the column pass for columns [0, n) of one row.
template <class Counter, std::uint64_t kN, bool kFirst>
inline void column_step(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                        Counter* __restrict run, Counter limit, Counter far) {
  for (std::uint64_t x = 0; x < kN; ++x) {
    const Counter grown = static_cast<Counter>(run[x] + 1);
    const Counter next = in[x] != 0 ? Counter{0} : (grown < far ? grown : far);
    run[x] = next;
    const std::uint8_t hit = next <= limit ? 1 : 0;
    if constexpr (kFirst) {
      out[x] = hit;
    } else {
      out[x] = static_cast<std::uint8_t>(out[x] | hit);
    }
  }
}

// Column pass, swept a row at a time with one counter per column so that
// memory is read in order; blocks of a fixed column count let the loop
// vectorise. Columns are independent: strips of them go to the pool, each
// with its own counters. The first (downward) scan writes every byte of dst.
template <class Counter>
void dilate_columns(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t width,
                    std::uint64_t height, std::uint64_t r) {
  constexpr std::uint64_t kBlock = 64;
  const Counter limit = static_cast<Counter>(r);
  const Counter far = static_cast<Counter>(r + 1);
  const std::uint64_t strip =
      (std::max<std::uint64_t>(4 * kBlock, DILATE_CHUNK_PIXELS / height) + kBlock - 1) / kBlock *
      kBlock;
  par::pixel_chunks(width * height, width, strip, [&](std::uint64_t x0, std::uint64_t x1) {
    const std::uint64_t n = x1 - x0;
    std::vector<Counter> run(n, far);
    const auto scan_row = [&]<bool kFirst>(std::uint64_t y) {
      const std::uint8_t* in = src + y * width + x0;
      std::uint8_t* out = dst + y * width + x0;
      Counter* counters = run.data();
      std::uint64_t x = 0;
      for (; x + kBlock <= n; x += kBlock) {
        column_step<Counter, kBlock, kFirst>(in + x, out + x, counters + x, limit, far);
      }
      for (; x < n; ++x) {
        column_step<Counter, 1, kFirst>(in + x, out + x, counters + x, limit, far);
      }
    };
    for (std::uint64_t y = 0; y < height; ++y) {
      if (y % 64 == 0) par::check_stop();
      scan_row.template operator()<true>(y);
    }
    std::fill(run.begin(), run.end(), far);
    for (std::uint64_t y = height; y-- > 0;) {
      if (y % 64 == 0) par::check_stop();
      scan_row.template operator()<false>(y);
    }
  });
}

// Both passes with the narrowest counter that holds r + 1 and r + 2.
template <class Counter>
void dilate_with(const std::uint8_t* mask, std::uint8_t* rows, std::uint8_t* grown,
                 std::uint64_t width, std::uint64_t height, std::uint64_t r) {
  dilate_rows<Counter>(mask, rows, width, height, clamp_radius(r, width));
  dilate_columns<Counter>(rows, grown, width, height, clamp_radius(r, height));
}

// Whether the n bytes at p are all 0.
bool all_zero(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t x = 0, any = 0;
  for (; x + 8 <= n; x += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + x, 8);
    any |= word;
  }
  for (; x < n; ++x) any |= p[x];
  return any == 0;
}

// Radii up to this are grown by OR-ing windows of bytes, in a number of
// passes that grows with log r; the counters above take larger ones.
constexpr std::uint64_t OR_WINDOW_MAX_RADIUS = 16;

// dst = 1 within distance r of a nonzero src byte along the row, 0
// elsewhere; false, and dst all 0, for a row without one. `a` and `b` hold
// width + 2r bytes each. The row is padded with r zeros on both sides, and
// its window of 2r + 1 bytes at x is the OR of two windows of the largest
// power of two within it, one starting at x, the other ending at x + 2r;
// windows of a power of two are built by doubling.
bool dilate_row_window(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst,
                       std::uint64_t width, std::uint64_t r, std::uint8_t* a, std::uint8_t* b) {
  if (all_zero(src, width)) {
    std::memset(dst, 0, width);
    return false;
  }
  const std::uint64_t n = width + 2 * r;
  std::memset(a, 0, r);
  for (std::uint64_t x = 0; x < width; ++x) a[r + x] = static_cast<std::uint8_t>(src[x] != 0);
  std::memset(a + r + width, 0, r);
  const std::uint64_t window = 2 * r + 1;
  std::uint64_t span = 1;  // a[i] is the OR of padded bytes i .. i + span - 1
  while (2 * span <= window) {
    const std::uint8_t* __restrict from = a;
    std::uint8_t* __restrict to = b;
    for (std::uint64_t i = 0; i + 2 * span <= n; ++i) to[i] = from[i] | from[i + span];
    std::swap(a, b);
    span *= 2;
  }
  const std::uint8_t* __restrict last = a;
  for (std::uint64_t x = 0; x < width; ++x) dst[x] = last[x] | last[x + window - span];
  return true;
}

void or_into(std::uint8_t* __restrict out, const std::uint8_t* __restrict in, std::uint64_t n) {
  for (std::uint64_t x = 0; x < n; ++x) out[x] |= in[x];
}

// Both passes for a radius up to OR_WINDOW_MAX_RADIUS, without an image
// between them: each band of output rows grows the rows within r of it
// along the row, then ORs the nonzero ones of each output row's 2r + 1.
void dilate_windows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t width,
                    std::uint64_t height, std::uint64_t r) {
  const std::uint64_t band =
      std::max<std::uint64_t>(8 * (2 * r + 1), DILATE_CHUNK_PIXELS / width + 1);
  par::pixel_chunks(width * height, height, band, [&](std::uint64_t y0, std::uint64_t y1) {
    const std::uint64_t top = y0 - std::min(y0, r);
    const std::uint64_t bottom = std::min(height, y1 + r);
    Bytes grown = Bytes::uninitialized((bottom - top) * width);
    Bytes scratch = Bytes::uninitialized(2 * (width + 2 * r));
    std::vector<std::uint8_t> any(bottom - top);
    for (std::uint64_t y = top; y < bottom; ++y) {
      if (y % 64 == 0) par::check_stop();
      any[y - top] = dilate_row_window(src + y * width, grown.data() + (y - top) * width, width, r,
                                       scratch.data(), scratch.data() + width + 2 * r);
    }
    for (std::uint64_t y = y0; y < y1; ++y) {
      std::uint8_t* out = dst + y * width;
      bool written = false;
      for (std::uint64_t k = y - std::min(y, r); k <= std::min(height - 1, y + r); ++k) {
        if (!any[k - top]) continue;
        const std::uint8_t* in = grown.data() + (k - top) * width;
        if (!written) {
          std::memcpy(out, in, width);
          written = true;
        } else {
          or_into(out, in, width);
        }
      }
      if (!written) std::memset(out, 0, width);
    }
  });
}

// Union by rank; `a` is the running label, so on equal ranks its root wins.
void unite(std::vector<std::uint32_t>& parent, std::vector<std::uint8_t>& rank, std::uint32_t a,
           std::uint32_t b) {
  const std::uint32_t ra = find_root(parent, a);
  const std::uint32_t rb = find_root(parent, b);
  if (ra == rb) return;
  if (rank[ra] < rank[rb]) {
    parent[ra] = rb;
  } else if (rank[ra] > rank[rb]) {
    parent[rb] = ra;
  } else {
    parent[rb] = ra;
    ++rank[ra];
  }
}

// The smaller of a label and a neighbour's label, ignoring background.
std::uint32_t min_label(std::uint32_t current, std::uint32_t neighbour) {
  return neighbour != 0 && neighbour < current ? neighbour : current;
}

struct RegionStats {
  std::uint64_t count = 0;
  std::uint64_t sum_x = 0;
  std::uint64_t sum_y = 0;
  std::uint64_t min_x = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_x = 0;
  std::uint64_t min_y = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_y = 0;
};

// Length of the overlap of [a, a + a_len) and [b, b + b_len) over the
// shorter length, or 0 when they do not overlap. Disjoint spans give 0
// rather than a wrapped difference.
double overlap_fraction(std::uint64_t a, std::uint64_t a_len, std::uint64_t b,
                        std::uint64_t b_len) {
  const std::uint64_t end = std::min(a + a_len, b + b_len);
  const std::uint64_t start = std::max(a, b);
  const std::uint64_t shorter = std::min(a_len, b_len);
  if (end <= start || shorter == 0) return 0.0;
  return static_cast<double>(end - start) / static_cast<double>(shorter);
}

// Empty space between the two spans, 0 when they touch or overlap.
std::uint64_t gap(std::uint64_t a, std::uint64_t a_len, std::uint64_t b, std::uint64_t b_len) {
  if (b >= a + a_len) return b - (a + a_len);
  if (a >= b + b_len) return a - (b + b_len);
  return 0;
}

bool should_merge(const BoundingBox& a, const BoundingBox& b, const ClusterOptions& options) {
  const double fx = overlap_fraction(a.x, a.width, b.x, b.width);
  const double fy = overlap_fraction(a.y, a.height, b.y, b.height);
  if (fx > 0.0 && fy > 0.0) return true;
  // With a NaN overlap both comparisons are false: only intersection merges.
  if (fx >= options.merge_overlap && gap(a.y, a.height, b.y, b.height) <= options.merge_gap) {
    return true;
  }
  return fy >= options.merge_overlap && gap(a.x, a.width, b.x, b.width) <= options.merge_gap;
}

// Weighted mean of the two centroids in this exact order of evaluation, so
// a merged centroid is reproducible to the last bit.
double weighted_mean(std::uint64_t na, double ca, std::uint64_t nb, double cb) {
  return (static_cast<double>(na) * ca + cb * static_cast<double>(nb)) /
         static_cast<double>(na + nb);
}

void fold_into(Cluster& a, const Cluster& b) {
  const std::uint64_t x = std::min(a.bbox.x, b.bbox.x);
  const std::uint64_t y = std::min(a.bbox.y, b.bbox.y);
  const std::uint64_t right = std::max(a.bbox.x + a.bbox.width, b.bbox.x + b.bbox.width);
  const std::uint64_t bottom = std::max(a.bbox.y + a.bbox.height, b.bbox.y + b.bbox.height);
  a.bbox = {x, y, right - x, bottom - y};
  a.centroid = {weighted_mean(a.pixel_count, a.centroid.x, b.pixel_count, b.centroid.x),
                weighted_mean(a.pixel_count, a.centroid.y, b.pixel_count, b.centroid.y)};
  a.pixel_count += b.pixel_count;
  a.merged_from += b.merged_from;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An inclusive rectangle of grid cells; empty when c0 > c1.
struct CellRect {
  std::uint64_t c0 = 1, c1 = 0, r0 = 1, r1 = 0;
  bool empty() const { return c0 > c1 || r0 > r1; }
};

// The records of the list on a uniform grid of cells: each record is filed
// under every cell its box covers. Boxes only grow by merging, and always
// within the extent of the boxes at the start.
class BoxGrid {
 public:
  explicit BoxGrid(const std::vector<Cluster>& list) {
    std::uint64_t right = 1, bottom = 1;
    double sum_w = 0.0, sum_h = 0.0;
    for (const Cluster& c : list) {
      right = std::max(right, c.bbox.x + std::max<std::uint64_t>(c.bbox.width, 1));
      bottom = std::max(bottom, c.bbox.y + std::max<std::uint64_t>(c.bbox.height, 1));
      sum_w += static_cast<double>(c.bbox.width);
      sum_h += static_cast<double>(c.bbox.height);
    }
    // Cells about the size of an average box, and at most a few per record.
    const double n = static_cast<double>(list.size());
    cell_w_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sum_w / n));
    cell_h_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sum_h / n));
    const double limit = 4.0 * n + 64.0;
    while (static_cast<double>(right / cell_w_ + 1) * static_cast<double>(bottom / cell_h_ + 1) >
           limit) {
      cell_w_ = saturating_add(cell_w_, cell_w_);
      cell_h_ = saturating_add(cell_h_, cell_h_);
    }
    cols_ = (right - 1) / cell_w_ + 1;
    rows_ = (bottom - 1) / cell_h_ + 1;
    cells_.resize(cols_ * rows_);
    for (std::size_t id = 0; id < list.size(); ++id)
      add(static_cast<std::uint32_t>(id), cover(list[id].bbox), {});
  }

  std::uint64_t cell_count() const { return cells_.size(); }

  // The cells holding any part of columns x0..x1 and rows y0..y1.
  CellRect cells_of(std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) const {
    if (x0 > x1 || y0 > y1) return {};
    const std::uint64_t c0 = x0 / cell_w_, r0 = y0 / cell_h_;
    if (c0 >= cols_ || r0 >= rows_) return {};
    return {c0, std::min(cols_ - 1, x1 / cell_w_), r0, std::min(rows_ - 1, y1 / cell_h_)};
  }

  // The cells a box covers (a box of no width or height counts as one pixel).
  CellRect cover(const BoundingBox& b) const {
    return cells_of(b.x, b.x + std::max<std::uint64_t>(b.width, 1) - 1, b.y,
                    b.y + std::max<std::uint64_t>(b.height, 1) - 1);
  }

  // Files `id` under the cells of `now` outside `before` (before within now).
  void add(std::uint32_t id, const CellRect& now, const CellRect& before) {
    for_each_new_cell(now, before, [&](std::uint64_t cell) { cells_[cell].push_back(id); });
  }

  const std::vector<std::uint32_t>& at(std::uint64_t cell) const { return cells_[cell]; }

  // Calls f(cell) for the cells of `now` that are not in `before`, which
  // lies within `now` or is empty: up to four strips around `before`.
  template <class F>
  void for_each_new_cell(const CellRect& now, const CellRect& before, F&& f) const {
    if (now.empty()) return;
    const auto strip = [&](std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
      for (std::uint64_t r = r0; r <= r1 && r0 <= r1; ++r)
        for (std::uint64_t c = c0; c <= c1 && c0 <= c1; ++c) f(r * cols_ + c);
    };
    if (before.empty()) {
      strip(now.c0, now.c1, now.r0, now.r1);
      return;
    }
    if (now.r0 < before.r0) strip(now.c0, now.c1, now.r0, before.r0 - 1);
    if (before.r1 < now.r1) strip(now.c0, now.c1, before.r1 + 1, now.r1);
    if (now.c0 < before.c0) strip(now.c0, before.c0 - 1, before.r0, before.r1);
    if (before.c1 < now.c1) strip(before.c1 + 1, now.c1, before.r0, before.r1);
  }

 private:
  std::uint64_t cell_w_ = 1, cell_h_ = 1, cols_ = 1, rows_ = 1;
  std::vector<std::vector<std::uint32_t>> cells_;
};

// Where the records that may merge with box `a` lie, as two rectangles of
// cells: records that can pass the merge test always meet one of them.
//  - above and below a: sharing a column with a (any column when a zero
//    fraction passes merge_overlap), within merge_gap rows;
//  - left and right of a: sharing a row with a (any row likewise), within
//    merge_gap columns.
// Intersecting boxes meet both.
struct Reach {
  CellRect vertical, horizontal;
};

Reach reach_of(const BoxGrid& grid, const BoundingBox& a, const ClusterOptions& options) {
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const bool any_overlap = options.merge_overlap <= 0.0;
  const std::uint64_t gap = options.merge_gap;
  const std::uint64_t w = std::max<std::uint64_t>(a.width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(a.height, 1);
  // A box whose last column is x0 - gap - 1 is gap columns left of a.
  const std::uint64_t left = a.x > gap ? a.x - gap - 1 : 0;
  const std::uint64_t right = saturating_add(a.x + w, gap);
  const std::uint64_t top = a.y > gap ? a.y - gap - 1 : 0;
  const std::uint64_t bottom = saturating_add(a.y + h, gap);
  return {any_overlap ? grid.cells_of(0, kAll, top, bottom)
                      : grid.cells_of(a.x, a.x + w - 1, top, bottom),
          any_overlap ? grid.cells_of(left, right, 0, kAll)
                      : grid.cells_of(left, right, a.y, a.y + h - 1)};
}

}  // namespace

// Passes over the list until one merges nothing; a record that absorbs
// another is tested again against the record that moved into its place.
//
// Within a pass, record i is tested against the later records in list
// order, each against i as grown by the merges before it. A record outside
// the reach of i's current box cannot pass the test, so the records are
// taken from a grid of cells in list order (a heap of positions), and the
// cells newly in reach are added as i grows. Records behind the last one
// tested stay behind; those ahead are tested in turn. This performs the
// merges of the plain loop (test each later record, remove the merged
// ones) in the same order, without testing every pair.
void merge_clusters(std::vector<Cluster>& list, const ClusterOptions& options) {
  if (list.size() < 2) return;
  BoxGrid grid(list);
  std::vector<std::uint8_t> alive(list.size(), 1);
  std::vector<std::uint64_t> seen(list.size(), 0);             // scan that queued a record
  std::vector<std::uint64_t> cell_seen(grid.cell_count(), 0);  // scan that visited a cell
  std::uint64_t scan = 0;
  std::vector<std::uint32_t> heap;
  const auto later = std::greater<std::uint32_t>();

  bool merged = true;
  std::uint64_t tests = 0;
  while (merged) {
    merged = false;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      if (!alive[i]) continue;
      // One record may absorb thousands of others: the stop request is
      // looked at every few thousand records tested.
      if (++tests % 4096 == 0) par::check_stop();
      ++scan;
      Cluster& a = list[i];
      const CellRect start = grid.cover(a.bbox);
      std::uint32_t position = i;  // the last record tested
      Reach reach;
      const auto visit = [&](std::uint64_t cell) {
        if (cell_seen[cell] == scan) return;
        cell_seen[cell] = scan;
        for (const std::uint32_t id : grid.at(cell)) {
          if (id <= position || !alive[id] || seen[id] == scan) continue;
          seen[id] = scan;
          heap.push_back(id);
          std::push_heap(heap.begin(), heap.end(), later);
        }
      };
      const auto extend = [&] {
        const Reach now = reach_of(grid, a.bbox, options);
        grid.for_each_new_cell(now.vertical, reach.vertical, visit);
        grid.for_each_new_cell(now.horizontal, reach.horizontal, visit);
        reach = now;
      };
      extend();
      while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        position = heap.back();
        heap.pop_back();
        if (++tests % 4096 == 0) par::check_stop();
        if (!should_merge(a.bbox, list[position].bbox, options)) continue;
        fold_into(a, list[position]);
        alive[position] = 0;
        merged = true;
        extend();
      }
      // The grown record is found in the cells it now covers.
      grid.add(i, grid.cover(a.bbox), start);
    }
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (alive[k]) list[kept++] = list[k];
  }
  list.resize(kept);
}

namespace {

void sort_largest_first(std::vector<Cluster>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Cluster& a, const Cluster& b) {
    return a.pixel_count > b.pixel_count;
  });
}

}  // namespace

Bytes dilate_mask(std::span<const std::uint8_t> mask, std::uint64_t width, std::uint64_t height,
                  std::uint64_t r) {
  const std::uint64_t n = width * height;
  // Both passes write every byte of their output.
  Bytes grown = Bytes::uninitialized(n);
  if (n == 0) return grown;
  if (r <= OR_WINDOW_MAX_RADIUS) {
    dilate_windows(mask.data(), grown.data(), width, height, r);
    return grown;
  }
  Bytes rows = Bytes::uninitialized(n);
  const std::uint64_t reach = std::min(r, std::max(width, height));
  if (reach < std::numeric_limits<std::uint16_t>::max() - 1) {
    dilate_with<std::uint16_t>(mask.data(), rows.data(), grown.data(), width, height, r);
  } else if (reach < std::numeric_limits<std::uint32_t>::max() - 1) {
    dilate_with<std::uint32_t>(mask.data(), rows.data(), grown.data(), width, height, r);
  } else {
    dilate_with<std::uint64_t>(mask.data(), rows.data(), grown.data(), width, height, r);
  }
  return grown;
}

std::uint32_t find_root(std::span<std::uint32_t> parent, std::uint32_t label) {
  std::uint32_t x = label;
  for (;;) {
    const std::uint32_t p = parent[x];
    if (p == x) return x;
    parent[x] = parent[p];
    x = parent[p];
  }
}

namespace {

// Whether the eight labels at p all equal `label`.
inline bool eight_equal(const std::uint32_t* p, std::uint32_t label) {
  bool same = true;
  for (int k = 0; k < 8; ++k) same &= p[k] == label;
  return same;
}

// Labels one row of the raster pass: `in` its mask bytes, `row` its labels
// (written, 0 for background) and `above` the labels of the row above, or
// null for the first row.
void label_row(const std::uint8_t* in, std::uint32_t* row, const std::uint32_t* above,
               std::uint64_t width, std::vector<std::uint32_t>& parent,
               std::vector<std::uint8_t>& rank) {
  std::fill(row, row + width, 0u);
  for (std::uint64_t x = 0; x < width; ++x) {
    if (in[x] != 1) {
      // A run of eight background bytes is passed over at once.
      if (x + 8 <= width && all_zero(in + x, 8)) x += 7;
      continue;
    }
    std::uint32_t current = 0;
    const std::uint32_t up = above != nullptr ? above[x] : 0;
    if (up != 0) {
      // Every other neighbour touches (x, y - 1) and was united with it
      // when the later of the two was labelled: only the minimum is new.
      current = up;
      if (x > 0) current = min_label(min_label(current, above[x - 1]), row[x - 1]);
      if (x + 1 < width) current = min_label(current, above[x + 1]);
    } else {
      // A neighbour already carrying `current` is in its set: uniting
      // would change nothing.
      const auto visit = [&](std::uint32_t neighbour) {
        if (neighbour == 0 || neighbour == current) return;
        if (current == 0) {
          current = neighbour;
          return;
        }
        unite(parent, rank, current, neighbour);
        current = std::min(current, neighbour);
      };
      if (above != nullptr) {
        if (x > 0) visit(above[x - 1]);
        if (x + 1 < width) visit(above[x + 1]);
      }
      if (x > 0) visit(row[x - 1]);
    }
    if (current == 0) {
      if (parent.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
      current = static_cast<std::uint32_t>(parent.size());
      parent.push_back(current);
      rank.push_back(0);
    }
    row[x] = current;
    if (up == 0) continue;
    // Set pixels under a run of the label `up`: each one up to the last
    // but one sees only `up` above and `current` on its left, so it takes
    // `current` too. Dense areas are labelled as a fill.
    std::uint64_t end = x + 1;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    for (std::uint64_t bytes; end + 8 <= width; end += 8) {
      std::memcpy(&bytes, in + end, 8);
      if (bytes != kOnes || !eight_equal(above + end, up)) break;
    }
    while (end < width && in[end] == 1 && above[end] == up) ++end;
    if (end > x + 2) {
      std::fill(row + x + 1, row + end - 1, current);
      x = end - 2;
    }
  }
}

// Adds the runs of one row's labels (row y) to the statistics of their
// labels; `in` is the row's mask, 0 wherever the label is.
void measure_row(const std::uint8_t* in, const std::uint32_t* row, std::uint64_t y,
                 std::uint64_t width, std::vector<RegionStats>& stats) {
  std::uint64_t x = 0;
  while (x < width) {
    const std::uint32_t label = row[x];
    if (label == 0) {
      x += x + 8 <= width && all_zero(in + x, 8) ? 8 : 1;
      continue;
    }
    const std::uint64_t first = x;
    while (x + 8 <= width && eight_equal(row + x, label)) x += 8;
    while (x < width && row[x] == label) ++x;
    const std::uint64_t last = x - 1;
    const std::uint64_t run = x - first;
    RegionStats& s = stats[label];
    s.count += run;
    // first + ... + last, halving whichever factor is even.
    s.sum_x += run % 2 == 0 ? run / 2 * (first + last) : (first + last) / 2 * run;
    s.sum_y += y * run;
    s.min_x = std::min(s.min_x, first);
    s.max_x = std::max(s.max_x, last);
    s.min_y = std::min(s.min_y, y);
    s.max_y = std::max(s.max_y, y);
  }
}

// The statistics of the labelled regions of a mask, indexed by the root
// label of each region (other entries count 0): the labels of
// label_components, kept a row at a time, each label measured on its own
// and then added to its root's. Integer sums, minima and maxima, so the
// totals are those of measuring every pixel under its root. `top` is the
// row number of the mask's first row.
std::vector<RegionStats> measure_regions(std::span<const std::uint8_t> mask, std::uint64_t width,
                                         std::uint64_t height, std::uint64_t top) {
  std::vector<std::uint32_t> parent(1, 0);
  std::vector<std::uint8_t> rank(1, 0);
  std::vector<RegionStats> stats(1);
  auto rows = std::make_unique_for_overwrite<std::uint32_t[]>(2 * width);
  std::uint32_t* row = rows.get();
  std::uint32_t* above = nullptr;
  for (std::uint64_t y = 0; y < height; ++y) {
    par::check_stop();
    const std::uint8_t* in = mask.data() + y * width;
    label_row(in, row, above, width, parent, rank);
    stats.resize(parent.size());
    measure_row(in, row, top + y, width, stats);
    above = row;
    row = row == rows.get() ? rows.get() + width : rows.get();
  }
  for (std::uint32_t label = 1; label < stats.size(); ++label) {
    const std::uint32_t root = find_root(parent, label);
    if (root == label) continue;
    const RegionStats& from = stats[label];
    RegionStats& to = stats[root];
    to.count += from.count;
    to.sum_x += from.sum_x;
    to.sum_y += from.sum_y;
    to.min_x = std::min(to.min_x, from.min_x);
    to.max_x = std::max(to.max_x, from.max_x);
    to.min_y = std::min(to.min_y, from.min_y);
    to.max_y = std::max(to.max_y, from.max_y);
    stats[label] = {};
  }
  return stats;
}

}  // namespace

ComponentLabels label_components(std::span<const std::uint8_t> mask, std::uint64_t width,
                                 std::uint64_t height) {
  ComponentLabels out;
  const std::uint64_t n = width * height;
  out.storage = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  out.labels = {out.storage.get(), n};
  out.parent.assign(1, 0);
  out.rank.assign(1, 0);
  // An empty mask may declare 2^61 rows; none of them has a pixel.
  if (n == 0) return out;
  for (std::uint64_t y = 0; y < height; ++y) {
    par::check_stop();
    std::uint32_t* row = out.labels.data() + y * width;
    label_row(mask.data() + y * width, row, y > 0 ? row - width : nullptr, width, out.parent,
              out.rank);
  }
  return out;
}

Result<ClustersResult> find_clusters(std::span<const std::uint8_t> mask, std::uint64_t width,
                                     std::uint64_t height, const ClusterOptions& options) {
  return find_clusters(mask, width, height, options, 0, height);
}

Result<ClustersResult> find_clusters(std::span<const std::uint8_t> mask, std::uint64_t width,
                                     std::uint64_t height, const ClusterOptions& options,
                                     std::uint64_t rows_begin, std::uint64_t rows_end) {
  const auto n = pixel_count(width, height);
  if (!n) return fail(CompareError::dimensions_overflow());
  if (mask.size() != *n) {
    return fail(CompareError::invalid_buffer_length(*n, mask.size(), width, height));
  }
  ClustersResult result;
  if (*n == 0) return result;

  // Rows farther than the dilation from every set pixel stay empty and
  // take no label: only the rows between are grown and labelled, and the
  // labels come in the same raster order.
  const auto empty_row = [&](std::uint64_t y) { return all_zero(mask.data() + y * width, width); };
  std::uint64_t first = std::min(rows_begin, height), last = std::min(rows_end, height);
  while (first < last && empty_row(first)) ++first;
  if (first >= last) return result;
  while (empty_row(last - 1)) --last;
  const std::uint64_t top = first - std::min(first, options.dilation);
  const std::uint64_t bottom = last + std::min(height - last, options.dilation);
  const std::uint64_t rows = bottom - top;
  const std::span<const std::uint8_t> band = mask.subspan(top * width, rows * width);

  std::vector<RegionStats> stats;
  if (options.dilation == 0) {
    stats = measure_regions(band, width, rows, top);
  } else {
    const Bytes grown = dilate_mask(band, width, rows, options.dilation);
    stats = measure_regions(grown, width, rows, top);
  }

  std::vector<Cluster>& list = result.clusters;
  for (const RegionStats& s : stats) {
    if (s.count == 0 || s.count < options.min_pixels) continue;
    const std::uint64_t w = s.max_x - s.min_x + 1;
    const std::uint64_t h = s.max_y - s.min_y + 1;
    if (options.min_side != 0 && std::min(w, h) < options.min_side) continue;
    list.push_back({.bbox = {s.min_x, s.min_y, w, h},
                    .centroid = {static_cast<double>(s.sum_x) / static_cast<double>(s.count),
                                 static_cast<double>(s.sum_y) / static_cast<double>(s.count)},
                    .pixel_count = s.count,
                    .merged_from = 1});
  }
  result.total_clusters = list.size();
  sort_largest_first(list);

  // Truncation comes before merging: merging sees only the kept records.
  if (options.max_clusters) {
    if (*options.max_clusters <= list.size()) list.resize(*options.max_clusters);
    result.truncated = result.total_clusters > *options.max_clusters;
  }
  if (options.merge_gap != 0 && !list.empty()) {
    merge_clusters(list, options);
    sort_largest_first(list);
  }
  return result;
}

}  // namespace vexmire
