// Horizontal offsets of matched rows, their bands and the residual under
// them; the entry point of the motion analysis.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "motion/detail.hpp"

namespace vexmire {
namespace motion_detail {

// Parts of a row whose first edge is looked up, in each image.
constexpr std::uint64_t ROW_ANCHORS = 8;
// Offsets scored per row, the most often seen first.
constexpr std::size_t ROW_CANDIDATES = 4;
// Hits collected per row before the votes are counted.
constexpr std::size_t ROW_HITS = 64;
// Rows per task of the offset search.
constexpr std::uint64_t OFFSET_CHUNK_ROWS = 16;

// Pixels of the overlap whose words differ under offset dx, stopping once
// above `stop`.
std::uint64_t disagreement(const std::uint8_t* b, const std::uint8_t* c, std::int64_t dx,
                           const Overlap& o, std::uint64_t stop) {
  std::uint64_t count = 0;
  for (std::int64_t x = o.lo; x < o.hi; ++x) {
    count += word_at(c + 4 * x) != word_at(b + 4 * (x - dx));
    if (count > stop) return count;
  }
  return count;
}

// Words compared on each side of an edge.
constexpr std::uint64_t EDGE_SIDE = 8;

// Words mixed into an edge's key on each side of it.
constexpr std::uint64_t KEY_SIDE = 4;

// Whether the edge at x of a row of `width` words has a key.
constexpr bool keyed(std::uint64_t x, std::uint64_t width) noexcept {
  return x >= KEY_SIDE && x + KEY_SIDE <= width;
}

// A row's words, and its edges: the columns x >= 1 whose word differs from
// the word at x - 1, ascending, each with its key: a mix of the KEY_SIDE
// words on each side of it (x - 4 .. x + 3; 0 within 4 words of a border).
// Loaded without branches on the content, so that the loops vectorise.
struct RowWords {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> edges;
  std::vector<std::uint32_t> keys;
  void load(const std::uint8_t* row, std::uint64_t width) {
    words.resize(width);
    edges.resize(width + 8);  // room for a whole vector of edges past the last
    const std::uint64_t n =
#if VX_X86_SIMD
        simd::has_avx2_fma() ? load_avx2(row, width, words.data(), edges.data()) :
#endif
                             load_plain(row, width, words.data(), edges.data());
    edges.resize(n);
    keys.resize(n);
    const std::uint32_t* w = words.data();
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t x = edges[k];
      keys[k] = keyed(x, width) ? edge_key(w + x) : 0;
    }
  }
  // Fills w with the row's words and edges with its edges; their number.
  static std::uint64_t load_plain(const std::uint8_t* row, std::uint64_t width, std::uint32_t* w,
                                  std::uint32_t* edges) {
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint32_t v;
      std::memcpy(&v, row + 4 * x, 4);
      w[x] = alpha_of(v) == 0 ? 0 : v;
    }
    std::uint64_t n = 0, x = 1;
    // Stretches of one word (margins, backgrounds) skipped four words at a time.
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    for (; x + 4 <= width; x += 4) {
      Lanes now, before;
      std::memcpy(&now, w + x, 16);
      std::memcpy(&before, w + x - 1, 16);
      const Lanes differ = now != before;
      std::uint64_t halves[2];
      std::memcpy(halves, &differ, 16);
      if ((halves[0] | halves[1]) == 0) continue;
      for (std::uint64_t i = x; i < x + 4; ++i) {
        edges[n] = static_cast<std::uint32_t>(i);
        n += w[i] != w[i - 1];
      }
    }
    for (; x < width; ++x) {
      edges[n] = static_cast<std::uint32_t>(x);
      n += w[x] != w[x - 1];
    }
    return n;
  }
#if VX_X86_SIMD
  // load_plain eight words at a time: the columns of each eight that start
  // an edge are packed to the front by one permutation.
  VX_AVX2_FMA static std::uint64_t load_avx2(const std::uint8_t* row, std::uint64_t width,
                                             std::uint32_t* w, std::uint32_t* edges) {
    std::uint64_t x = 0;
    for (; x + 8 <= width; x += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x));
      const __m256i clear = _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 24), _mm256_setzero_si256());
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + x), _mm256_andnot_si256(clear, v));
    }
    for (; x < width; ++x) {
      std::uint32_t v;
      std::memcpy(&v, row + 4 * x, 4);
      w[x] = alpha_of(v) == 0 ? 0 : v;
    }
    std::uint64_t n = 0;
    x = 1;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; x + 8 <= width; x += 8) {
      const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + x));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + x - 1));
      const auto same = static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(now, before))));
      const unsigned lanes = ~same & 0xffu;
      if (lanes == 0) continue;
      const __m256i order = _mm256_cvtepu8_epi32(
          _mm_cvtsi64_si128(static_cast<long long>(PACK_LANES[lanes])));
      const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), iota);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(edges + n),
                          _mm256_permutevar8x32_epi32(columns, order));
      n += static_cast<std::uint64_t>(std::popcount(lanes));
    }
    for (; x < width; ++x) {
      edges[n] = static_cast<std::uint32_t>(x);
      n += w[x] != w[x - 1];
    }
    return n;
  }
  // For each set of eight lanes, their indices in ascending order, a byte
  // each, packed to the front.
  static constexpr std::array<std::uint64_t, 256> PACK_LANES = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned lane = 0; lane < 8; ++lane)
        if (m >> lane & 1) table[m] |= std::uint64_t{lane} << (8 * k++);
    }
    return table;
  }();
#endif
  // The key of the edge at p (p[-4] .. p[3] readable). Equal words give
  // equal keys; unequal ones rarely do, and are compared in full anyway.
  // 32 bits, so that eight keys compare in two vector instructions.
  static std::uint32_t edge_key(const std::uint32_t* p) noexcept {
    auto pair = [p](int i) { return std::uint64_t{p[i]} << 32 | p[i + 1]; };
    std::uint64_t h = pair(-4) * 0x9e3779b97f4a7c15ULL ^ pair(-2);
    h = h * 0xbf58476d1ce4e5b9ULL ^ pair(0);
    h = h * 0x94d049bb133111ebULL ^ pair(2);
    return static_cast<std::uint32_t>(h ^ h >> 32);
  }
  // The alpha byte of a word loaded from memory.
  static std::uint32_t alpha_of(std::uint32_t w) noexcept {
    return std::endian::native == std::endian::little ? w >> 24 : w & 0xff;
  }
};

// disagreement on loaded words, counted in blocks so that the loop
// vectorises.
std::uint64_t word_disagreement(const RowWords& b, const RowWords& c, std::int64_t dx,
                                const Overlap& o, std::uint64_t stop) {
  constexpr std::int64_t BLOCK = 256;
  std::uint64_t count = 0;
  const std::uint32_t* bw = b.words.data() - dx;  // bw[x] is the baseline word under x
  const std::uint32_t* cw = c.words.data();
  for (std::int64_t x0 = o.lo; x0 < o.hi; x0 += BLOCK) {
    const std::int64_t x1 = std::min(o.hi, x0 + BLOCK);
    std::uint32_t n = 0;
    for (std::int64_t x = x0; x < x1; ++x) n += cw[x] != bw[x];
    count += n;
    if (count > stop) return count;
  }
  return count;
}

// The first k in [k, stop) with keys[k] == key, else stop; eight keys at a
// time in two vector compares, the hit picked from their lane mask.
std::size_t next_key(const std::uint32_t* keys, std::size_t k, std::size_t stop,
                     std::uint32_t key) noexcept {
#if VX_X86_SIMD
  const __m128i want = _mm_set1_epi32(static_cast<int>(key));
  for (; k + 8 <= stop; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + k + 4));
    const unsigned lanes =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, want)))) |
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, want)))) << 4;
    if (lanes != 0) return k + static_cast<std::size_t>(std::countr_zero(lanes));
  }
#else
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  const Lanes want = {key, key, key, key};
  for (; k + 8 <= stop; k += 8) {
    Lanes a, b;
    std::memcpy(&a, keys + k, 16);
    std::memcpy(&b, keys + k + 4, 16);
    const Lanes hit = (a == want) | (b == want);
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    if ((halves[0] | halves[1]) != 0) break;
  }
#endif
  while (k < stop && keys[k] != key) ++k;
  return k;
}

// The first edge index in [first, last) whose column is >= x (last when
// none), without branches on the columns, which are no better than coin
// tosses to a predictor.
std::size_t first_edge_from(const std::vector<std::uint32_t>& edges, std::size_t first,
                            std::size_t last, std::uint64_t x) noexcept {
  const std::uint32_t* e = edges.data() + first;
  std::size_t len = last - first;
  while (len > 1) {
    const std::size_t half = len / 2;
    e = e[half - 1] < x ? e + half : e;
    len -= half;
  }
  e += len == 1 && *e < x;
  return static_cast<std::size_t>(e - edges.data());
}

// Votes for the offsets dx (current - baseline) under which an edge of row
// `from` meets an edge of row `to` with the same EDGE_SIDE words on each
// side, or one of its borders with the same words on the inner side. The
// first edge of each ROW_ANCHORS-th of the row is looked up.
void edge_votes(const RowWords& from, const RowWords& to, bool from_current, std::uint64_t max_dx,
                std::vector<std::pair<std::int64_t, std::uint32_t>>& votes) {
  const std::uint64_t fw = from.words.size(), tw = to.words.size();
  const std::uint32_t* f = from.words.data();
  const std::uint32_t* t = to.words.data();
  auto try_at = [&](std::uint64_t x, std::uint64_t xt, std::uint64_t left, std::uint64_t right) {
    if (xt == x) return;
    const bool border = xt == 0 || xt == tw;
    const std::uint64_t l = std::min(left, xt), r = std::min(right, tw - xt);
    if (l + r < EDGE_SIDE) return;
    for (std::uint64_t i = 1; i <= l; ++i)
      if (t[xt - i] != f[x - i]) return;
    for (std::uint64_t i = 0; i < r; ++i)
      if (t[xt + i] != f[x + i]) return;
    const std::uint32_t weight = border ? 1 : 1024;
    const std::int64_t dx = from_current
                                ? static_cast<std::int64_t>(x) - static_cast<std::int64_t>(xt)
                                : static_cast<std::int64_t>(xt) - static_cast<std::int64_t>(x);
    auto it = std::find_if(votes.begin(), votes.end(), [dx](auto& v) { return v.first == dx; });
    if (it == votes.end())
      votes.push_back({dx, weight});
    else
      it->second += weight;
  };
  std::uint64_t last_edge = 0;
  for (std::uint64_t q = 0; q < ROW_ANCHORS && votes.size() < ROW_HITS; ++q) {
    const std::uint64_t start = std::max<std::uint64_t>({1, last_edge + 1, q * fw / ROW_ANCHORS});
    const std::uint64_t end = (q + 1) * fw / ROW_ANCHORS;
    const std::size_t e = first_edge_from(from.edges, 0, from.edges.size(), start);
    if (e == from.edges.size() || from.edges[e] >= end) continue;
    const std::uint64_t x = from.edges[e];
    last_edge = x;
    const std::uint64_t left = std::min(EDGE_SIDE, x), right = std::min(EDGE_SIDE, fw - x);
    const std::uint64_t lo = x > max_dx ? x - max_dx : 0, hi = std::min(tw, x + max_dx);
    // The candidates in ascending order: the left border, the edges, the right border.
    if (lo == 0) try_at(x, 0, left, right);
    std::size_t eb = first_edge_from(to.edges, 0, to.edges.size(), std::max<std::uint64_t>(lo, 1));
    std::size_t ee = first_edge_from(to.edges, eb, to.edges.size(), hi + 1);
    if (!keyed(x, fw)) {
      for (; eb < ee && votes.size() < ROW_HITS; ++eb) try_at(x, to.edges[eb], left, right);
    } else {
      // Away from the borders an edge can match only where the KEY_SIDE
      // words on each side do (both sides compare that many at least): the
      // keys pick the few edges worth comparing further, in the same order.
      // The edges within KEY_SIDE words of a border have no key.
      for (; eb < ee && to.edges[eb] < KEY_SIDE && votes.size() < ROW_HITS; ++eb)
        try_at(x, to.edges[eb], left, right);
      std::size_t unkeyed = ee;  // the edges near the right border
      while (unkeyed > eb && !keyed(to.edges[unkeyed - 1], tw)) --unkeyed;
      const std::uint32_t key = RowWords::edge_key(f + x);
      const std::uint32_t* keys = to.keys.data();
      for (auto k = next_key(keys, eb, unkeyed, key); k < unkeyed && votes.size() < ROW_HITS;
           k = next_key(keys, k + 1, unkeyed, key))
        try_at(x, to.edges[k], left, right);
      for (std::size_t k = unkeyed; k < ee && votes.size() < ROW_HITS; ++k)
        try_at(x, to.edges[k], left, right);
    }
    if (hi == tw && votes.size() < ROW_HITS) try_at(x, tw, left, right);
  }
}

// `bwords` and `cwords` are scratch for the two rows' words.
RowChoice choose_offset(const std::uint8_t* b, const std::uint8_t* c, std::uint64_t bw,
                        std::uint64_t cw, std::uint64_t max_dx, RowWords& bwords,
                        RowWords& cwords) {
  if (bw == 0 || cw == 0) return {0, true};
  if (bw == cw && std::memcmp(b, c, 4 * bw) == 0) {
    // The same row in both images: one colour (any offset fits) or nothing
    // to shift, without loading it.
    const std::uint32_t first = word_at(b);
    std::uint32_t other = 0;
    for (std::uint64_t x = 0; x < bw; ++x) {
      std::uint32_t v;
      std::memcpy(&v, b + 4 * x, 4);
      other |= (RowWords::alpha_of(v) == 0 ? 0 : v) ^ first;
    }
    return other == 0 ? RowChoice{0, true} : RowChoice{0, false, false, false, 0};
  }
  bwords.load(b, bw);
  cwords.load(c, cw);
  if (bwords.edges.empty() && cwords.edges.empty() && bwords.words[0] == cwords.words[0])
    return {0, true};

  const Overlap plain = overlap_of(0, bw, cw);
  const std::uint64_t plain_score = word_disagreement(bwords, cwords, 0, plain, UINT64_MAX);
  if (plain_score == 0 || max_dx == 0) return {0, false, false, false, plain_score};

  std::vector<std::pair<std::int64_t, std::uint32_t>> votes;
  edge_votes(cwords, bwords, true, max_dx, votes);
  edge_votes(bwords, cwords, false, max_dx, votes);
  std::stable_sort(votes.begin(), votes.end(), [](const auto& u, const auto& v) {
    if (u.second != v.second) return u.second > v.second;
    const auto au = std::llabs(u.first), av = std::llabs(v.first);
    return au != av ? au < av : u.first < v.first;
  });
  if (votes.size() > ROW_CANDIDATES) votes.resize(ROW_CANDIDATES);

  // A shift must remove three quarters of the disagreement at least, so
  // that one block moving inside a row leaves the row alone; ties go to the
  // smaller offset, then the leftward one.
  std::int64_t best_dx = 0;
  std::uint64_t best = plain_score / 4;
  bool found = false;
  for (const auto& [dx, n] : votes) {
    (void)n;
    const std::uint64_t s = word_disagreement(bwords, cwords, dx, overlap_of(dx, bw, cw), best);
    const bool better = !found ? s <= best
                               : s < best || (s == best && (std::llabs(dx) < std::llabs(best_dx) ||
                                                            (std::llabs(dx) == std::llabs(best_dx) &&
                                                             dx < best_dx)));
    if (better) {
      best_dx = dx;
      best = s;
      found = true;
    }
  }
  if (!found) return {0, false, false, true, plain_score};
  const auto vote = std::find_if(votes.begin(), votes.end(),
                                 [best_dx](auto& v) { return v.first == best_dx; });
  if (vote->second < 1024) return {0, false, true, false, plain_score};
  return {best_dx, false, false, false, plain_score};
}

RowChoice row_offset(const std::uint8_t* b, const std::uint8_t* c, std::uint64_t bw,
                     std::uint64_t cw, std::uint64_t max_dx) {
  RowWords bwords, cwords;
  return choose_offset(b, c, bw, cw, max_dx, bwords, cwords);
}

// Unsettled and weak rows between rows that decided one offset d != 0 take
// d where it leaves fewer differing pixels than no offset: an edit on a row
// of a shifted band keeps the row in its band, so that only the edit counts.
void settle_between(const PairView& view, const Run& run, std::vector<RowChoice>& choices) {
  auto decided = [](const RowChoice& c) { return !c.flexible && !c.weak && !c.unsettled; };
  const std::uint64_t row_bytes = view.canvas_width * 4;
  std::optional<std::int64_t> above;
  for (std::uint64_t i = 0; i < choices.size();) {
    if (decided(choices[i])) above = choices[i].dx;
    if (!choices[i].weak && !choices[i].unsettled) {
      ++i;
      continue;
    }
    std::uint64_t j = i;
    while (j < choices.size() && !decided(choices[j])) ++j;
    if (above && *above != 0 && j < choices.size() && choices[j].dx == *above) {
      const std::int64_t d = *above;
      const Overlap o = overlap_of(d, view.baseline_width, view.current_width);
      for (std::uint64_t r = i; r < j; ++r) {
        RowChoice& c = choices[r];
        if (!c.weak && !c.unsettled) continue;
        const std::uint8_t* b = view.baseline.data() + (run.baseline_start + r) * row_bytes;
        const std::uint8_t* cr = view.current.data() + (run.current_start + r) * row_bytes;
        if (disagreement(b, cr, d, o, c.plain_score - 1) < c.plain_score)
          c = {d, false, false, false, c.plain_score};
      }
    }
    i = j;
  }
}

bool plain_run(const PairView& view, const Run& run, std::span<const std::int64_t> row_dx) {
  if (view.baseline_width != view.current_width) return false;
  for (std::uint64_t i = 0; i < run.len; ++i)
    if (row_dx[run.current_start + i] != 0) return false;
  return true;
}

ShiftedWindow shifted_window(const PairView& view, const Run& run,
                             std::span<const std::int64_t> row_dx) {
  const RunWindow window = run_window(view, run);
  const std::uint64_t width = view.canvas_width, row_bytes = width * 4;
  ShiftedWindow out{Bytes::uninitialized(window.rows * row_bytes), window.current, window.rows,
                    window.top};
  auto fill = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t r = begin; r < end; ++r) {
      // Context rows take the offset of the run row next to them.
      const std::uint64_t own = std::clamp<std::uint64_t>(r, window.top, window.top + run.len - 1);
      const std::int64_t dx = row_dx[run.current_start + own - window.top];
      const std::uint8_t* b = window.baseline.data() + r * row_bytes;
      const std::uint8_t* c = window.current.data() + r * row_bytes;
      std::uint8_t* o = out.baseline.data() + r * row_bytes;
      const Overlap ov = overlap_of(dx, view.baseline_width, view.current_width);
      if (ov.size() == 0) {
        std::memcpy(o, c, row_bytes);
        continue;
      }
      // Each byte written once: current pixels where no baseline column lands.
      const auto lo = static_cast<std::uint64_t>(ov.lo), hi = static_cast<std::uint64_t>(ov.hi);
      std::memcpy(o, c, 4 * lo);
      std::memcpy(o + 4 * lo, b + 4 * (ov.lo - dx), 4 * (hi - lo));
      std::memcpy(o + 4 * hi, c + 4 * hi, row_bytes - 4 * hi);
    }
  };
  par::pixel_chunks(width * window.rows, window.rows, 64, fill);
  return out;
}

// The mask, residual count and band offsets of the replaced rows under
// result.row_dx, the motion's moves not yet searched.
Result<void> residual_under_offsets(const PairView& view, const DiffOptions& options,
                                    MotionResult& result) {
  const std::uint64_t width = view.canvas_width;
  result.mask = Bytes::zeroed(width * view.current_height);
  result.residual_count = 0;
  result.band_offsets.clear();
  for (const RowSegment& s : result.segments) {
    if (s.kind != SegmentKind::Replace || width == 0) continue;
    const Run run{s.baseline_start, s.current_start, s.len};
    Bytes rows;
    if (plain_run(view, run, result.row_dx)) {
      VX_ASSIGN(rows, run_residual_mask(view, run, options));
    } else {
      const ShiftedWindow w = shifted_window(view, run, result.row_dx);
      VX_ASSIGN(DiffMask m, build_mask(w.baseline, w.current, width, w.rows, options));
      rows = std::move(m.mask);
      if (w.top != 0 || w.rows != run.len)
        rows = Bytes::copy_of(rows.span().subspan(w.top * width, run.len * width));
    }
    for (std::uint8_t b : rows) result.residual_count += b;
    if (rows.size() == result.mask.size())
      result.mask = std::move(rows);  // the run is the whole image
    else
      std::memcpy(result.mask.data() + s.current_start * width, rows.data(), rows.size());

    // Bands: consecutive rows of one offset.
    for (std::uint64_t i = 0; i < s.len;) {
      const std::int64_t dx = result.row_dx[s.current_start + i];
      std::uint64_t j = i + 1;
      while (j < s.len && result.row_dx[s.current_start + j] == dx) ++j;
      const std::uint64_t overlap =
          overlap_of(dx, view.baseline_width, view.current_width).size();
      if (dx != 0 || view.baseline_width != view.current_width)
        result.band_offsets.push_back({s.current_start + i, j - i, dx,
                                       view.current_width - overlap,
                                       view.baseline_width - overlap});
      i = j;
    }
  }
  return ok();
}

// Whether what differs in the band's rows under its offset is all the same
// in both images where it is: content that stayed beside a block which
// moved sideways alone in its rows, and nothing else.
bool only_still_content_differs(const PairView& view, std::span<const std::int64_t> base_row,
                                const BandOffset& band, const MotionResult& result) {
  const std::uint64_t width = view.canvas_width;
  const std::uint64_t both = std::min(view.baseline_width, view.current_width);
  bool some = false;
  for (std::uint64_t y = band.y; y < band.y + band.rows; ++y) {
    const std::int64_t yb = base_row[y];
    if (yb < 0) return false;  // bands lie in matched rows
    const std::uint8_t* m = result.mask.data() + y * width;
    const std::uint8_t* b = view.baseline.data() + static_cast<std::uint64_t>(yb) * width * 4;
    const std::uint8_t* c = view.current.data() + y * width * 4;
    for (std::uint64_t x = 0; x < width; ++x) {
      if (m[x] != MOTION_CHANGED) continue;
      if (x >= both || word_at(b + 4 * x) != word_at(c + 4 * x)) return false;
      some = true;
    }
  }
  return some;
}

}  // namespace motion_detail

using namespace motion_detail;

Result<void> validate_move_options(const MoveOptions& options) {
  auto range = [](const char* name) {
    return CompareError::invalid_argument(std::string(name) + " must be in the range [0, " +
                                          std::to_string(MAX_MOVE_WINDOW) + "]");
  };
  if (options.max_dx > MAX_MOVE_WINDOW) return fail(range("max_dx"));
  if (options.max_dy > MAX_MOVE_WINDOW) return fail(range("max_dy"));
  return ok();
}

Result<MotionResult> analyse_motion(const PairView& view, const RowAlignment* alignment,
                                    const DiffOptions& options, const MoveOptions& move_options) {
  VX_TRY(validate_options(options));
  VX_TRY(validate_move_options(move_options));
  if (alignment != nullptr && (alignment->width != view.canvas_width ||
                               alignment->baseline_height != view.baseline_height ||
                               alignment->current_height != view.current_height))
    return fail(CompareError::foreign_alignment());

  MotionResult result;
  result.width = view.canvas_width;
  result.height = view.current_height;
  if (alignment != nullptr && alignment->aligned) {
    result.segments = alignment->segments;
    result.row_bands = alignment->bands;
  } else if (view.baseline_height == view.current_height) {
    if (view.current_height != 0)
      result.segments.push_back({SegmentKind::Replace, 0, 0, view.current_height});
  } else {
    return result;
  }
  result.aligned = true;

  const std::uint64_t width = view.canvas_width, height = view.current_height;
  const auto pixels = pixel_count(width, height);
  if (!pixels) throw std::bad_alloc();
  result.row_dx.assign(height, 0);
  std::vector<std::int64_t> base_row(height, -1);
  const std::uint64_t row_bytes = width * 4;

  for (const RowSegment& s : result.segments) {
    if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
    for (std::uint64_t i = 0; i < s.len; ++i)
      base_row[s.current_start + i] = static_cast<std::int64_t>(s.baseline_start + i);
    if (s.kind != SegmentKind::Replace || width == 0) continue;

    const Run run{s.baseline_start, s.current_start, s.len};
    std::vector<RowChoice> choices(s.len);
    par::pixel_chunks(width * s.len, s.len, OFFSET_CHUNK_ROWS,
                      [&](std::uint64_t begin, std::uint64_t end) {
                        RowWords bwords, cwords;
                        for (std::uint64_t i = begin; i < end; ++i)
                          choices[i] = choose_offset(
                              view.baseline.data() + (s.baseline_start + i) * row_bytes,
                              view.current.data() + (s.current_start + i) * row_bytes,
                              view.baseline_width, view.current_width, move_options.max_dx,
                              bwords, cwords);
                      });
    settle_between(view, run, choices);
    // Rows of one colour follow the row above (the first decided row when
    // they open the run); weak rows too, where that offset removes three
    // quarters of their disagreement.
    std::optional<std::int64_t> previous;
    for (const RowChoice& c : choices)
      if (!c.flexible && !c.weak) {
        previous = c.dx;
        break;
      }
    for (std::uint64_t i = 0; i < s.len; ++i) {
      const RowChoice& c = choices[i];
      std::int64_t dx = c.dx;
      if (c.flexible) {
        dx = previous.value_or(0);
      } else if (c.weak) {
        dx = 0;
        if (previous && *previous != 0) {
          const std::uint8_t* b = view.baseline.data() + (s.baseline_start + i) * row_bytes;
          const std::uint8_t* cr = view.current.data() + (s.current_start + i) * row_bytes;
          const Overlap o = overlap_of(*previous, view.baseline_width, view.current_width);
          if (disagreement(b, cr, *previous, o, c.plain_score / 4) * 4 <= c.plain_score)
            dx = *previous;
        }
      }
      if (!c.flexible && !c.weak) previous = dx;
      result.row_dx[s.current_start + i] = dx;
    }

  }

  VX_TRY(residual_under_offsets(view, options, result));
  // find_moves moves pixels from residual_count to moved_count.
  find_moves(view, base_row, options, move_options, result);

  // A block moved sideways alone in its rows reads as a shifted band, and
  // what stayed beside it then differs. The bands where only such still
  // content differs are read once more, all together, without their
  // offsets, their blocks left to the move search: the reading that leaves
  // fewer changed pixels holds. One more reading at most, so that the cost
  // stays within twice the analysis.
  if (result.residual_count != 0) {
    std::vector<std::int64_t> row_dx = result.row_dx;
    bool any = false;
    for (const BandOffset& band : result.band_offsets) {
      if (band.dx == 0 || !only_still_content_differs(view, base_row, band, result)) continue;
      std::fill_n(row_dx.begin() + static_cast<std::ptrdiff_t>(band.y), band.rows, 0);
      any = true;
    }
    if (any) {
      MotionResult trial;
      trial.aligned = true;
      trial.segments = result.segments;
      trial.row_bands = result.row_bands;
      trial.width = result.width;
      trial.height = result.height;
      trial.row_dx = std::move(row_dx);
      VX_TRY(residual_under_offsets(view, options, trial));
      find_moves(view, base_row, options, move_options, trial);
      if (trial.residual_count < result.residual_count) result = std::move(trial);
    }
  }
  return result;
}

}  // namespace vexmire
