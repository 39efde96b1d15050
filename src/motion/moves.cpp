// Moved blocks: clusters of what still differs, searched for translations
// through hashes of 8 x 8 patches.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <unordered_map>

#include "common/parallel.hpp"
#include "motion/detail.hpp"

namespace vexmire::motion_detail {
namespace {

constexpr std::uint64_t PATCH = 8;
// Differing pixels this close (Chebyshev) belong to one cluster.
constexpr std::uint64_t GROW = 2;
// The lines of one block lie apart by rows that do not differ there: grown
// pixels at most this many rows apart in one column join one cluster, so
// that differing pixels less than MIN_MOVE_SIDE apart vertically are
// searched as one block.
constexpr std::uint64_t LINE_GAP = 12;
// Pixels around a cluster's box that its anchors may use.
constexpr std::uint64_t MARGIN = 4;
// Each tile of a cluster's region gives at most one anchor of each kind.
constexpr std::uint64_t TILE = 32;
// The least width and height of the pixels one translation explains.
constexpr std::uint64_t MIN_MOVE_SIDE = 16;
// Hits kept per cluster, then translations tried per round, most voted first.
constexpr std::size_t HITS_PER_CLUSTER = 64;
constexpr std::size_t TRIES_PER_ROUND = 8;
constexpr std::size_t VOTES_PER_CLUSTER = 1024;
// Translations a cluster may be split into.
constexpr int ROUNDS = 4;
constexpr std::uint64_t SCAN_CHUNK_ROWS = 64;

constexpr std::uint64_t HASH_P = 0x100000001b3ULL;
constexpr std::uint64_t HASH_Q = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint32_t w) noexcept { return (w + 0x632be59bd9b4e019ULL) * 0xff51afd7ed558ccdULL; }

constexpr std::uint64_t power(std::uint64_t base, std::uint64_t e) {
  std::uint64_t r = 1;
  while (e-- > 0) r *= base;
  return r;
}
constexpr std::uint64_t P_TOP = power(HASH_P, PATCH - 1);
constexpr std::uint64_t Q_TOP = power(HASH_Q, PATCH - 1);

// The two images in current coordinates: the current one, and the aligned
// baseline (each current position's paired baseline pixel, or none).
struct Frames {
  const PairView& view;
  std::span<const std::int64_t> base_row;
  std::span<const std::int64_t> row_dx;
  std::uint64_t width, height;

  // Byte offset of the aligned baseline pixel, or -1.
  std::int64_t aligned_offset(std::int64_t x, std::int64_t y) const noexcept {
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) ||
        y >= static_cast<std::int64_t>(height))
      return -1;
    const std::int64_t yb = base_row[static_cast<std::size_t>(y)];
    const std::int64_t xb = x - row_dx[static_cast<std::size_t>(y)];
    if (yb < 0 || xb < 0 || xb >= static_cast<std::int64_t>(view.baseline_width)) return -1;
    return (yb * static_cast<std::int64_t>(width) + xb) * 4;
  }
  std::int64_t current_offset(std::int64_t x, std::int64_t y) const noexcept {
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) ||
        y >= static_cast<std::int64_t>(height))
      return -1;
    return (y * static_cast<std::int64_t>(width) + x) * 4;
  }
  std::uint32_t word(bool aligned, std::int64_t x, std::int64_t y) const noexcept {
    const std::int64_t k = aligned ? aligned_offset(x, y) : current_offset(x, y);
    if (k < 0) return NO_PIXEL;
    return word_at((aligned ? view.baseline : view.current).data() + k);
  }
  // The words of row y of one image, NO_PIXEL where it has none.
  void row_words(bool aligned, std::uint64_t y, std::uint32_t* out) const noexcept {
    if (!aligned) {
      const std::uint8_t* row = view.current.data() + y * width * 4;
      for (std::uint64_t x = 0; x < width; ++x) out[x] = word_at(row + 4 * x);
      return;
    }
    std::fill(out, out + width, NO_PIXEL);
    const std::int64_t yb = base_row[y];
    if (yb < 0) return;
    const Overlap o = overlap_of(row_dx[y], view.baseline_width, width);
    const std::uint8_t* row = view.baseline.data() + static_cast<std::uint64_t>(yb) * width * 4;
    for (std::int64_t x = o.lo; x < o.hi; ++x) out[x] = word_at(row + 4 * (x - row_dx[y]));
  }
};

// Fills each column's gaps of at most LINE_GAP rows between set bytes.
void close_columns(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t rows) {
  std::vector<std::uint64_t> last(width, UINT64_MAX);  // the column's last set row
  for (std::uint64_t y = 0; y < rows; ++y) {
    std::uint8_t* row = mask.data() + y * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      if (row[x] == 0) continue;
      const std::uint64_t l = last[x];
      if (l != UINT64_MAX && y - l > 1 && y - l - 1 <= LINE_GAP)
        for (std::uint64_t k = l + 1; k < y; ++k) mask[k * width + x] = 1;
      last[x] = y;
    }
  }
}

struct ClusterBox {
  std::int64_t x0, y0, x1, y1;  // inclusive
  std::uint64_t first = 0, count = 0;  // its pixels in the pixel list
};

// An anchor patch of a cluster, taken from the current image (its content
// is looked up in the aligned baseline: "where did this come from") or from
// the aligned baseline (looked up in the current image: "where did it go").
struct Anchor {
  std::uint64_t hash;
  std::int64_t x, y;
  std::uint32_t cluster;
};

struct Hit {
  std::uint32_t cluster;
  std::int64_t dx, dy;
  bool from_current;
};

std::uint64_t patch_hash(const Frames& f, bool aligned, std::int64_t x0, std::int64_t y0) {
  std::uint64_t h = 0;
  for (std::uint64_t j = 0; j < PATCH; ++j) {
    std::uint64_t row = 0;
    for (std::uint64_t i = 0; i < PATCH; ++i)
      row = row * HASH_P + mix(f.word(aligned, x0 + static_cast<std::int64_t>(i),
                                      y0 + static_cast<std::int64_t>(j)));
    h = h * HASH_Q + row;
  }
  return h;
}

// Edges inside the patch (0 unless there are some on both axes), or -1 when
// part of it has no pixel.
int patch_edges(const Frames& f, bool aligned, std::int64_t x0, std::int64_t y0) {
  std::uint32_t w[PATCH][PATCH];
  for (std::uint64_t j = 0; j < PATCH; ++j)
    for (std::uint64_t i = 0; i < PATCH; ++i) {
      w[j][i] = f.word(aligned, x0 + static_cast<std::int64_t>(i), y0 + static_cast<std::int64_t>(j));
      if (w[j][i] == NO_PIXEL) return -1;
    }
  int across = 0, down = 0;
  for (std::uint64_t j = 0; j < PATCH; ++j)
    for (std::uint64_t i = 0; i < PATCH; ++i) {
      if (i + 1 < PATCH) across += w[j][i] != w[j][i + 1];
      if (j + 1 < PATCH) down += w[j][i] != w[j + 1][i];
    }
  // A patch the same along one axis (a straight border) matches all along it.
  return across == 0 || down == 0 ? 0 : across + down;
}

// The most detailed patch of each tile of the region (top-left corners on
// a grid of step 4), skipping tiles of one colour.
void add_anchors(const Frames& f, bool aligned, std::uint32_t cluster, std::int64_t rx0,
                 std::int64_t ry0, std::int64_t rx1, std::int64_t ry1, std::vector<Anchor>& out) {
  const auto P = static_cast<std::int64_t>(PATCH), T = static_cast<std::int64_t>(TILE);
  const std::int64_t last_x = rx1 - P + 1, last_y = ry1 - P + 1;
  for (std::int64_t ty = ry0; ty <= last_y; ty += T)
    for (std::int64_t tx = rx0; tx <= last_x; tx += T) {
      int best = 0;
      std::int64_t bx = 0, by = 0;
      for (std::int64_t y = ty; y < std::min(ty + T, last_y + 1); y += 4)
        for (std::int64_t x = tx; x < std::min(tx + T, last_x + 1); x += 4) {
          const int e = patch_edges(f, aligned, x, y);
          if (e > best) best = e, bx = x, by = y;
        }
      if (best > 0) out.push_back({patch_hash(f, aligned, bx, by), bx, by, cluster});
    }
}

class AnchorTable {
 public:
  explicit AnchorTable(std::vector<Anchor> anchors) : anchors_(std::move(anchors)) {
    std::sort(anchors_.begin(), anchors_.end(), [](const Anchor& a, const Anchor& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    bloom_.assign(BLOOM_WORDS, 0);
    for (const Anchor& a : anchors_) set(a.hash);
  }
  [[nodiscard]] bool empty() const noexcept { return anchors_.empty(); }
  [[nodiscard]] bool maybe(std::uint64_t h) const noexcept {
    const std::uint64_t bit = h >> (64 - BLOOM_BITS_LOG2);
    return (bloom_[bit >> 6] >> (bit & 63)) & 1;
  }
  // Anchors of hash h with y in [y0, y1].
  template <class F>
  void each(std::uint64_t h, std::int64_t y0, std::int64_t y1, F&& f) const {
    auto it = std::lower_bound(anchors_.begin(), anchors_.end(), std::pair{h, y0},
                               [](const Anchor& a, const std::pair<std::uint64_t, std::int64_t>& k) {
                                 return a.hash != k.first ? a.hash < k.first : a.y < k.second;
                               });
    for (; it != anchors_.end() && it->hash == h && it->y <= y1; ++it) f(*it);
  }
  [[nodiscard]] const std::vector<Anchor>& anchors() const noexcept { return anchors_; }

 private:
  static constexpr std::uint64_t BLOOM_BITS_LOG2 = 20;
  static constexpr std::size_t BLOOM_WORDS = std::size_t{1} << (BLOOM_BITS_LOG2 - 6);
  void set(std::uint64_t h) {
    const std::uint64_t bit = h >> (64 - BLOOM_BITS_LOG2);
    bloom_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  std::vector<Anchor> anchors_;
  std::vector<std::uint64_t> bloom_;
};

// Looks the anchors up at every patch of the scanned image whose top row is
// marked in `rows`; hits in row order, at most HITS_PER_CLUSTER per cluster.
void scan(const Frames& f, bool scan_aligned, const AnchorTable& table,
          const std::vector<std::uint8_t>& rows, const MoveOptions& mo, std::size_t clusters,
          std::span<const std::pair<std::uint64_t, std::uint64_t>> chunk_cols,
          std::vector<std::vector<Hit>>& hits, std::vector<std::uint32_t>& distinct) {
  if (table.empty() || f.width < PATCH || f.height < PATCH) return;
  const std::uint64_t top_rows = f.height - PATCH + 1;
  const std::uint64_t cols = f.width - PATCH + 1;
  const auto max_dx = static_cast<std::int64_t>(mo.max_dx);
  const auto max_dy = static_cast<std::int64_t>(mo.max_dy);
  const bool from_current = scan_aligned;  // anchors of the current image look in the baseline
  const std::uint64_t chunks = par::chunk_count(top_rows, SCAN_CHUNK_ROWS);
  std::vector<std::vector<Hit>> found(chunks);
  par::pixel_chunks(f.width * f.height, top_rows, SCAN_CHUNK_ROWS,
                    [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<Hit>& out = found[begin / SCAN_CHUNK_ROWS];
    // Patch columns [lo, hi) that some anchor of a cluster near these rows
    // can reach.
    const auto [lo, hi] = chunk_cols[begin / SCAN_CHUNK_ROWS];
    if (lo >= hi) return;
    std::unordered_map<std::uint32_t, std::size_t> per_cluster;
    std::vector<std::uint32_t> words(f.width);
    std::vector<std::vector<std::uint64_t>> ring(PATCH, std::vector<std::uint64_t>(cols));
    std::vector<std::uint64_t> column(cols);
    auto horizontal = [&](std::uint64_t y, std::vector<std::uint64_t>& h1) {
      f.row_words(scan_aligned, y, words.data());
      std::uint64_t h = 0;
      for (std::uint64_t i = 0; i < PATCH; ++i) h = h * HASH_P + mix(words[lo + i]);
      h1[lo] = h;
      for (std::uint64_t x = lo + 1; x < hi; ++x) {
        h = (h - mix(words[x - 1]) * P_TOP) * HASH_P + mix(words[x + PATCH - 1]);
        h1[x] = h;
      }
    };
    bool primed = false;
    for (std::uint64_t y = begin; y < end; ++y) {
      if (!rows[y]) {
        primed = false;
        continue;
      }
      if (!primed) {
        for (std::uint64_t j = 0; j < PATCH; ++j) horizontal(y + j, ring[(y + j) % PATCH]);
        std::fill(column.begin(), column.end(), 0);
        for (std::uint64_t j = 0; j < PATCH; ++j) {
          const auto& h1 = ring[(y + j) % PATCH];
          for (std::uint64_t x = lo; x < hi; ++x) column[x] = column[x] * HASH_Q + h1[x];
        }
        primed = true;
      } else {
        // Row y - 1 leaves the patch, row y + PATCH - 1 enters it.
        auto& h1 = ring[(y - 1) % PATCH];
        for (std::uint64_t x = lo; x < hi; ++x) column[x] -= h1[x] * Q_TOP;
        horizontal(y + PATCH - 1, h1);
        for (std::uint64_t x = lo; x < hi; ++x) column[x] = column[x] * HASH_Q + h1[x];
      }
      const auto qy = static_cast<std::int64_t>(y);
      for (std::uint64_t x = lo; x < hi; ++x) {
        const std::uint64_t h = column[x];
        if (!table.maybe(h)) continue;
        const auto qx = static_cast<std::int64_t>(x);
        table.each(h, qy - max_dy, qy + max_dy, [&](const Anchor& a) {
          const std::int64_t dx = from_current ? a.x - qx : qx - a.x;
          const std::int64_t dy = from_current ? a.y - qy : qy - a.y;
          if (std::llabs(dx) > max_dx || (dx == 0 && dy == 0)) return;
          std::size_t& n = per_cluster[a.cluster];
          if (n >= HITS_PER_CLUSTER) return;
          ++n;
          out.push_back({a.cluster, dx, dy, from_current});
        });
      }
    }
  });
  // Up to HITS_PER_CLUSTER distinct translations per cluster, each with all
  // its votes (at most VOTES_PER_CLUSTER in all), so that the first part of
  // a block does not crowd out a second translation of its last rows.
  for (const auto& chunk : found)
    for (const Hit& h : chunk) {
      std::vector<Hit>& list = hits[h.cluster];
      if (list.size() >= VOTES_PER_CLUSTER) continue;
      const bool seen = std::any_of(list.begin(), list.end(), [&](const Hit& u) {
        return u.dx == h.dx && u.dy == h.dy && u.from_current == h.from_current;
      });
      if (seen || distinct[h.cluster] < HITS_PER_CLUSTER) {
        distinct[h.cluster] += !seen;
        list.push_back(h);
      }
    }
  (void)clusters;
}

struct Decision {
  Hit translation;
  std::vector<std::uint64_t> pixels;  // explained, indices into the mask
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // their box, inclusive
};

// Two boxes (inclusive) that lie within `gap` of each other on both axes.
bool near(const Decision& a, const Decision& b, std::int64_t gap) noexcept {
  return a.x0 <= b.x1 + gap && b.x0 <= a.x1 + gap && a.y0 <= b.y1 + gap && b.y0 <= a.y1 + gap;
}

}  // namespace

void find_moves(const PairView& view, std::span<const std::int64_t> base_row,
                const DiffOptions& options, const MoveOptions& move_options,
                MotionResult& result) {
  const std::uint64_t width = result.width, height = result.height;
  if (result.residual_count == 0 || width < PATCH || height < PATCH) return;
  const Frames f{view, base_row, result.row_dx, width, height};
  std::span<std::uint8_t> mask = result.mask.span();

  // Rows holding differing pixels lie in replace segments.
  std::vector<std::uint64_t> changed_rows;
  for (const RowSegment& s : result.segments) {
    if (s.kind != SegmentKind::Replace) continue;
    for (std::uint64_t y = s.current_start; y < s.current_start + s.len; ++y)
      if (std::memchr(mask.data() + y * width, MOTION_CHANGED, width) != nullptr)
        changed_rows.push_back(y);
  }
  if (changed_rows.empty()) return;
  std::sort(changed_rows.begin(), changed_rows.end());

  // Clusters: 8-connected regions of the differing pixels grown by GROW (and
  // closed by LINE_GAP), found in stretches of rows that no cluster can
  // bridge, top to bottom: the clusters in raster order of their first pixel.
  std::vector<ClusterBox> boxes;
  std::vector<std::uint32_t> owner;  // per differing pixel, in raster order
  std::vector<std::uint64_t> where;
  for (std::size_t k = 0; k < changed_rows.size();) {
    std::size_t j = k + 1;
    while (j < changed_rows.size() && changed_rows[j] - changed_rows[j - 1] - 1 <= 2 * GROW + LINE_GAP)
      ++j;
    const std::uint64_t first_row = changed_rows[k], last_row = changed_rows[j - 1];
    k = j;
    const std::uint64_t span_top = first_row > GROW ? first_row - GROW : 0;
    const std::uint64_t span_rows = std::min(height, last_row + GROW + 1) - span_top;
    const auto span = mask.subspan(span_top * width, span_rows * width);
    ComponentLabels labels;
    {
      Bytes grown = dilate_mask(span, width, span_rows, GROW);
      close_columns(grown.span(), width, span_rows);
      labels = label_components(grown, width, span_rows);
    }
    std::vector<std::uint32_t> index_of(labels.parent.size(), UINT32_MAX);
    for (std::uint64_t i = 0; i < span.size(); ++i) {
      if (span[i] != MOTION_CHANGED) continue;
      const std::uint32_t root = find_root(labels.parent, labels.labels[i]);
      if (index_of[root] == UINT32_MAX) {
        index_of[root] = static_cast<std::uint32_t>(boxes.size());
        boxes.push_back({INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, 0, 0});
      }
      const std::uint32_t c = index_of[root];
      const auto x = static_cast<std::int64_t>(i % width);
      const auto y = static_cast<std::int64_t>(span_top + i / width);
      ClusterBox& b = boxes[c];
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
      b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
      ++b.count;
      owner.push_back(c);
      where.push_back(span_top * width + i);
    }
  }
  // Pixels grouped by cluster, raster order within each.
  std::vector<std::uint64_t> pixels(where.size());
  {
    std::uint64_t at = 0;
    for (ClusterBox& b : boxes) b.first = at, at += b.count;
    std::vector<std::uint64_t> next(boxes.size());
    for (std::size_t c = 0; c < boxes.size(); ++c) next[c] = boxes[c].first;
    for (std::size_t k = 0; k < where.size(); ++k) pixels[next[owner[k]]++] = where[k];
  }
  owner = {};
  where = {};

  // Anchors of every cluster region, and the rows to scan for them.
  const auto W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  const auto P = static_cast<std::int64_t>(PATCH);
  std::vector<Anchor> from_current, from_aligned;
  std::vector<std::int64_t> cover(height + 1, 0);
  const std::uint64_t patch_cols = width - PATCH + 1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_cols(
      par::chunk_count(height - PATCH + 1, SCAN_CHUNK_ROWS), {patch_cols, 0});
  for (std::size_t c = 0; c < boxes.size(); ++c) {
    const ClusterBox& b = boxes[c];
    std::int64_t rx0 = std::max<std::int64_t>(0, b.x0 - MARGIN), rx1 = std::min(W - 1, b.x1 + static_cast<std::int64_t>(MARGIN));
    std::int64_t ry0 = std::max<std::int64_t>(0, b.y0 - MARGIN), ry1 = std::min(H - 1, b.y1 + static_cast<std::int64_t>(MARGIN));
    if (rx1 - rx0 + 1 < P) rx0 = std::max<std::int64_t>(0, std::min(rx0, W - P)), rx1 = rx0 + P - 1;
    if (ry1 - ry0 + 1 < P) ry0 = std::max<std::int64_t>(0, std::min(ry0, H - P)), ry1 = ry0 + P - 1;
    const std::size_t before = from_current.size() + from_aligned.size();
    add_anchors(f, false, static_cast<std::uint32_t>(c), rx0, ry0, rx1, ry1, from_current);
    add_anchors(f, true, static_cast<std::uint32_t>(c), rx0, ry0, rx1, ry1, from_aligned);
    if (from_current.size() + from_aligned.size() == before) continue;
    const std::int64_t lo = std::max<std::int64_t>(0, ry0 - static_cast<std::int64_t>(move_options.max_dy));
    const std::int64_t hi = std::min(H - P, ry1 - P + 1 + static_cast<std::int64_t>(move_options.max_dy));
    if (lo > hi) continue;
    ++cover[static_cast<std::size_t>(lo)];
    --cover[static_cast<std::size_t>(hi + 1)];
    const auto reach = static_cast<std::int64_t>(move_options.max_dx);
    const auto col_lo = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rx0 - reach));
    const auto col_hi = static_cast<std::uint64_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(patch_cols), rx1 - P + 2 + reach));
    for (auto k = static_cast<std::uint64_t>(lo) / SCAN_CHUNK_ROWS;
         k <= static_cast<std::uint64_t>(hi) / SCAN_CHUNK_ROWS; ++k) {
      chunk_cols[k].first = std::min(chunk_cols[k].first, col_lo);
      chunk_cols[k].second = std::max(chunk_cols[k].second, col_hi);
    }
  }
  std::vector<std::uint8_t> rows(height, 0);
  for (std::uint64_t y = 0, depth = 0; y < height; ++y) {
    depth += static_cast<std::uint64_t>(cover[y]);
    rows[y] = depth != 0;
  }
  std::vector<std::vector<Hit>> hits(boxes.size());
  std::vector<std::uint32_t> distinct(boxes.size(), 0);
  scan(f, true, AnchorTable(std::move(from_current)), rows, move_options, boxes.size(),
       chunk_cols, hits, distinct);
  scan(f, false, AnchorTable(std::move(from_aligned)), rows, move_options, boxes.size(),
       chunk_cols, hits, distinct);

  // Each cluster: the translation explaining most of its pixels, up to
  // ROUNDS times on what remains.
  const double limit = delta_limit(options.threshold);
  auto similar = [&](std::int64_t kc, std::int64_t kb) {
    if (word_at(view.current.data() + kc) == word_at(view.baseline.data() + kb)) return true;
    return std::abs(pixel_delta(view.baseline, view.current, static_cast<std::uint64_t>(kb),
                                static_cast<std::uint64_t>(kc), false)) <= limit;
  };
  // Whether translation t explains pixel p: the current pixel came from the
  // aligned baseline at p - t, or the aligned baseline pixel went to p + t
  // where the current image now differs.
  auto explains = [&](const Hit& t, std::uint64_t p) {
    const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
    if (t.from_current) {
      const std::int64_t kb = f.aligned_offset(x - t.dx, y - t.dy);
      return kb >= 0 && similar(static_cast<std::int64_t>(p) * 4, kb);
    }
    const std::int64_t kc = f.current_offset(x + t.dx, y + t.dy);
    const std::int64_t kb = f.aligned_offset(x, y);
    return kc >= 0 && kb >= 0 && mask[static_cast<std::uint64_t>(kc / 4)] == MOTION_CHANGED &&
           similar(kc, kb);
  };
  std::vector<std::vector<Decision>> decisions(boxes.size());
  // Translations of a cluster too small to stand alone, and what its
  // translations left of it.
  std::vector<std::vector<Decision>> small(boxes.size());
  std::vector<std::vector<std::uint64_t>> unexplained(boxes.size());
  par::parallel_chunks(boxes.size(), 16, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t c = begin; c < end; ++c) {
      std::vector<Hit>& h = hits[c];
      if (h.empty()) continue;
      // Distinct translations by votes, then the smaller, then the first seen.
      std::vector<std::pair<Hit, std::uint32_t>> tries;
      for (const Hit& t : h) {
        auto it = std::find_if(tries.begin(), tries.end(), [&](const auto& u) {
          return u.first.dx == t.dx && u.first.dy == t.dy && u.first.from_current == t.from_current;
        });
        if (it == tries.end()) tries.push_back({t, 1});
        else ++it->second;
      }
      std::stable_sort(tries.begin(), tries.end(), [](const auto& u, const auto& v) {
        if (u.second != v.second) return u.second > v.second;
        return std::llabs(u.first.dx) + std::llabs(u.first.dy) <
               std::llabs(v.first.dx) + std::llabs(v.first.dy);
      });
      const ClusterBox& b = boxes[c];
      std::vector<std::uint64_t> left(pixels.begin() + static_cast<std::ptrdiff_t>(b.first),
                                      pixels.begin() + static_cast<std::ptrdiff_t>(b.first + b.count));
      std::vector<bool> used(tries.size(), false);
      for (int round = 0; round < ROUNDS && !left.empty(); ++round) {
        std::size_t best = SIZE_MAX, best_count = 0;
        for (std::size_t k = 0, tried = 0; k < tries.size() && tried < TRIES_PER_ROUND; ++k) {
          if (used[k]) continue;
          ++tried;
          std::size_t n = 0;
          for (std::uint64_t p : left) n += explains(tries[k].first, p);
          // On a tie, where the current content came from describes the
          // cluster (two swapped blocks: each place shows the other block).
          const bool tie_from_current = n == best_count && best != SIZE_MAX &&
                                        tries[k].first.from_current &&
                                        !tries[best].first.from_current;
          if (n > best_count || (n != 0 && tie_from_current)) best = k, best_count = n;
        }
        // A translation must explain a quarter of what is left of the cluster
        // at least (a block split across row bands moves by one translation
        // relative to each band).
        if (best == SIZE_MAX || best_count * 4 < left.size()) break;
        used[best] = true;
        Decision d{tries[best].first, {}};
        std::vector<std::uint64_t> rest;
        for (std::uint64_t p : left) (explains(d.translation, p) ? d.pixels : rest).push_back(p);
        left = std::move(rest);
        if (!d.translation.from_current && !left.empty()) {
          // Where the block went, some pixels landed on their own colour and do
          // not differ there: inside the box of the block's explained pixels,
          // a pixel whose content shows at its translated place is moved too.
          std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
          for (std::uint64_t p : d.pixels) {
            const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
          }
          rest.clear();
          for (std::uint64_t p : left) {
            const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
            bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
            if (inside) {
              const std::int64_t kc = f.current_offset(x + d.translation.dx, y + d.translation.dy);
              const std::int64_t kb = f.aligned_offset(x, y);
              inside = kc >= 0 && kb >= 0 && similar(kc, kb);
            }
            (inside ? d.pixels : rest).push_back(p);
          }
          left = std::move(rest);
        }
        // A glyph matched elsewhere is no moved block: what a translation
        // explains must span MIN_MOVE_SIDE px on both axes.
        std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (std::uint64_t p : d.pixels) {
          const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        d.x0 = x0, d.y0 = y0, d.x1 = x1, d.y1 = y1;
        std::sort(d.pixels.begin(), d.pixels.end());
        const auto side = static_cast<std::int64_t>(MIN_MOVE_SIDE);
        if (x1 - x0 + 1 < side || y1 - y0 + 1 < side) {
          std::vector<std::uint64_t> back(left.size() + d.pixels.size());
          std::merge(left.begin(), left.end(), d.pixels.begin(), d.pixels.end(), back.begin());
          left = std::move(back);
          small[c].push_back(std::move(d));
          continue;
        }
        decisions[c].push_back(std::move(d));
      }
      if (!small[c].empty()) unexplained[c] = std::move(left);
    }
  });

  // A piece too small to stand alone (the end of a text line past the lines
  // around it) is part of a block when it moves by the block's translation
  // and lies within MIN_MOVE_SIDE of it; pieces so taken let further pieces
  // join, until none does.
  {
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<const Decision*>> taken;
    for (const auto& list : decisions)
      for (const Decision& d : list) taken[{d.translation.dx, d.translation.dy}].push_back(&d);
    const auto gap = static_cast<std::int64_t>(MIN_MOVE_SIDE);
    for (bool grew = !taken.empty(); grew;) {
      std::vector<std::pair<std::size_t, Decision>> joined;
      for (std::size_t c = 0; c < boxes.size(); ++c)
        for (Decision& piece : small[c]) {
          if (piece.pixels.empty()) continue;
          const auto it = taken.find({piece.translation.dx, piece.translation.dy});
          if (it == taken.end() ||
              std::none_of(it->second.begin(), it->second.end(),
                           [&](const Decision* d) { return near(*d, piece, gap); }))
            continue;
          // Only what no translation of the cluster explained meanwhile.
          std::vector<std::uint64_t>& left = unexplained[c];
          std::vector<std::uint64_t> mine, rest;
          std::set_intersection(piece.pixels.begin(), piece.pixels.end(), left.begin(),
                                left.end(), std::back_inserter(mine));
          std::set_difference(left.begin(), left.end(), mine.begin(), mine.end(),
                              std::back_inserter(rest));
          left = std::move(rest);
          piece.pixels = std::move(mine);
          if (!piece.pixels.empty()) joined.emplace_back(c, std::move(piece));
          piece.pixels.clear();
        }
      grew = !joined.empty();
      for (auto& [c, d] : joined) decisions[c].push_back(std::move(d));
      if (grew) {
        taken.clear();
        for (const auto& list : decisions)
          for (const Decision& d : list) taken[{d.translation.dx, d.translation.dy}].push_back(&d);
      }
    }
  }

  // Moves, marked in the mask once every cluster has been decided. Each
  // first records the box of the pixels it explains, where they lie.
  auto box = [](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return BoundingBox{static_cast<std::uint64_t>(x0), static_cast<std::uint64_t>(y0),
                       static_cast<std::uint64_t>(x1 - x0 + 1), static_cast<std::uint64_t>(y1 - y0 + 1)};
  };
  std::vector<Move> moves;
  for (std::size_t c = 0; c < boxes.size(); ++c) {
    std::uint64_t explained = 0;
    for (const Decision& d : decisions[c]) explained += d.pixels.size();
    for (std::size_t k = 0; k < decisions[c].size(); ++k) {
      const Decision& d = decisions[c][k];
      std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
      for (std::uint64_t p : d.pixels) {
        const auto x = static_cast<std::int64_t>(p % width), y = static_cast<std::int64_t>(p / width);
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
      // What the cluster's translations leave unexplained goes to its first.
      const std::uint64_t changed = k == 0 ? boxes[c].count - explained : 0;
      moves.push_back({{}, box(x0, y0, x1, y1), d.translation.dx, d.translation.dy,
                       d.pixels.size(), changed, false});
    }
  }
  for (const auto& list : decisions)
    for (const Decision& d : list)
      for (std::uint64_t p : d.pixels) mask[p] = MOTION_MOVED;
  for (const auto& list : decisions)
    for (const Decision& d : list) {
      result.residual_count -= d.pixels.size();
      result.moved_count += d.pixels.size();
    }

  // One block seen from both ends (where it went and where it came from)
  // gives two records of one translation whose destinations meet: one move.
  auto meets = [](const BoundingBox& a, const BoundingBox& b) {
    return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height &&
           b.y <= a.y + a.height;
  };
  auto moved_by = [](BoundingBox a, std::int64_t dx, std::int64_t dy) {
    a.x = static_cast<std::uint64_t>(static_cast<std::int64_t>(a.x) + dx);
    a.y = static_cast<std::uint64_t>(static_cast<std::int64_t>(a.y) + dy);
    return a;
  };
  auto unite = [](BoundingBox& a, const BoundingBox& b) {
    const std::uint64_t x1 = std::max(a.x + a.width, b.x + b.width);
    const std::uint64_t y1 = std::max(a.y + a.height, b.y + b.height);
    a.x = std::min(a.x, b.x), a.y = std::min(a.y, b.y);
    a.width = x1 - a.x, a.height = y1 - a.y;
  };
  std::stable_sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
    if (a.dx != b.dx) return a.dx < b.dx;
    if (a.dy != b.dy) return a.dy < b.dy;
    return a.destination.y != b.destination.y ? a.destination.y < b.destination.y
                                              : a.destination.x < b.destination.x;
  });
  for (const Move& m : moves) {
    if (!result.moves.empty()) {
      Move& last = result.moves.back();
      if (last.dx == m.dx && last.dy == m.dy &&
          (meets(last.destination, m.destination) ||
           meets(moved_by(last.destination, m.dx, m.dy), m.destination) ||
           meets(last.destination, moved_by(m.destination, m.dx, m.dy)))) {
        unite(last.destination, m.destination);
        last.pixels += m.pixels;
        last.changed += m.changed;
        continue;
      }
    }
    result.moves.push_back(m);
  }
  // The evidence of a block of w x h moved by (dx, dy) covers both of its
  // places: (w + |dx|) x (h + |dy|). The destination is its far end, the
  // source its near end, taken back to baseline coordinates.
  for (Move& m : result.moves) {
    m.exact = m.changed == 0;
    const BoundingBox u = m.destination;
    const std::uint64_t ax = static_cast<std::uint64_t>(std::llabs(m.dx));
    const std::uint64_t ay = static_cast<std::uint64_t>(std::llabs(m.dy));
    BoundingBox dest = u, src = u;
    if (u.width > ax && u.height > ay) {
      dest = {u.x + (m.dx > 0 ? ax : 0), u.y + (m.dy > 0 ? ay : 0), u.width - ax, u.height - ay};
      src = {u.x + (m.dx < 0 ? ax : 0), u.y + (m.dy < 0 ? ay : 0), u.width - ax, u.height - ay};
    } else {
      src = moved_by(u, -m.dx, -m.dy);
    }
    m.destination = dest;
    const std::int64_t k = f.aligned_offset(static_cast<std::int64_t>(src.x),
                                            static_cast<std::int64_t>(src.y));
    if (k >= 0) {
      src.x = static_cast<std::uint64_t>((k / 4) % W);
      src.y = static_cast<std::uint64_t>((k / 4) / W);
    }
    m.source = src;
  }
  std::stable_sort(result.moves.begin(), result.moves.end(), [](const Move& a, const Move& b) {
    return a.destination.y != b.destination.y ? a.destination.y < b.destination.y
                                              : a.destination.x < b.destination.x;
  });
}

}  // namespace vexmire::motion_detail
