#include "fingerprint/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/siphash.hpp"

namespace vexmire {

namespace {

// Any fixed key serves: fingerprints are only compared with each other.
constexpr std::uint64_t KEY0 = 0x6a09e667f3bcc908ULL;
constexpr std::uint64_t KEY1 = 0xbb67ae8584caa73bULL;

// A place whose pixel is not solid: above every RGBA value.
constexpr std::uint64_t NOT_SOLID = std::uint64_t{1} << 32;

// The most colours, or kinds of change, a cell is expected to hold: more
// are counted by sorting.
constexpr std::size_t FEW = 16;

// Cells of a row examined together where a grid keeps them.
constexpr std::uint64_t CELL_RUN = 16;

// A 64-bit mix of a place (the finaliser of SplitMix64).
std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Side {
 public:
  Side(const FingerprintSide& side, std::uint64_t height) : s_(side), height_(height) {}

  // The row of the region's space, or null where the side has none.
  const std::uint8_t* row(std::int64_t y) const noexcept {
    if (y < 0 || static_cast<std::uint64_t>(y) >= height_) return nullptr;
    const std::int64_t r = s_.row_map.empty() ? y : s_.row_map[static_cast<std::size_t>(y)];
    if (r < 0 || static_cast<std::uint64_t>(r) >= s_.rows) return nullptr;
    return s_.pixels.data() + static_cast<std::uint64_t>(r) * s_.width * 4;
  }

 private:
  const FingerprintSide& s_;
  std::uint64_t height_;
};

std::uint32_t pixel(const std::uint8_t* row, std::uint64_t x) noexcept {
  std::uint32_t v;
  std::memcpy(&v, row + 4 * x, 4);
  return v;
}

// Which pixels count: those with an equal neighbour across and one up or
// down (areas), or, failing any of those that tell the sides apart, those
// between two equal neighbours in a row or a column (one-pixel lines).
enum class Solid : std::uint8_t { area, line };

// The colour of each solid pixel of columns x0 .. x1 - 1 and rows
// y0 .. y1 - 1 whose colour at least MIN_SOLID solid pixels there hold,
// NOT_SOLID for the others, in raster order, into `out`. (Blends that
// happen to equal their neighbours are few and of scattered colours.)
void solid_pixels(const Side& side, Solid kind, std::uint64_t width, std::uint64_t x0,
                  std::uint64_t x1, std::uint64_t y0, std::uint64_t y1,
                  std::vector<std::uint64_t>& out, std::vector<std::uint64_t>& sorted) {
  out.resize((x1 - x0) * (y1 - y0));
  const bool area = kind == Solid::area;
  for (std::uint64_t y = y0; y < y1; ++y) {
    const auto yi = static_cast<std::int64_t>(y);
    std::uint64_t* o = out.data() + (y - y0) * (x1 - x0) - x0;
    const std::uint8_t* mid = side.row(yi);
    if (mid == nullptr) {
      std::fill(o + x0, o + x1, NOT_SOLID);
      continue;
    }
    // Without branches on the pixels: a missing neighbour is read as the
    // pixel itself and its equality masked off.
    const std::uint8_t *above = side.row(yi - 1), *below = side.row(yi + 1);
    const bool has_above = above != nullptr, has_below = below != nullptr;
    if (!has_above) above = mid;
    if (!has_below) below = mid;
    for (std::uint64_t x = x0; x < x1; ++x) {
      const std::uint32_t v = pixel(mid, x);
      const bool has_left = x > 0, has_right = x + 1 < width;
      const bool left = has_left & (pixel(mid, has_left ? x - 1 : x) == v);
      const bool right = has_right & (pixel(mid, has_right ? x + 1 : x) == v);
      const bool up = has_above & (pixel(above, x) == v);
      const bool down = has_below & (pixel(below, x) == v);
      const bool counts = area ? (left | right) & (up | down) : (left & right) | (up & down);
      o[x] = counts ? v : NOT_SOLID;
    }
  }
  // The colours fewer than MIN_SOLID places hold (few, when any), then
  // those places. A cell has few colours: they are counted in a short list
  // (NOT_SOLID among them), and all the places sorted only when there are
  // more.
  struct Tally {
    std::uint64_t colour;
    std::uint64_t count;
  };
  std::array<Tally, FEW> tally;
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < out.size();) {  // a run of one colour at a time
    const std::uint64_t v = out[i];
    const std::size_t run_start = i;
    while (++i < out.size() && out[i] == v) {
    }
    std::size_t k = 0;
    while (k < distinct && tally[k].colour != v) ++k;
    if (k == distinct) {
      if (distinct == FEW) {
        distinct = FEW + 1;
        break;
      }
      tally[distinct++] = {v, 0};
    }
    tally[k].count += i - run_start;
  }
  sorted.clear();
  if (distinct <= FEW) {
    for (std::size_t k = 0; k < distinct; ++k) {
      if (tally[k].colour != NOT_SOLID && tally[k].count < MIN_SOLID)
        sorted.push_back(tally[k].colour);
    }
    std::sort(sorted.begin(), sorted.end());
  } else {
    sorted = out;
    std::sort(sorted.begin(), sorted.end());
    std::size_t rare = 0;
    for (std::size_t i = 0; i < sorted.size() && sorted[i] != NOT_SOLID;) {
      std::size_t k = i;
      while (k < sorted.size() && sorted[k] == sorted[i]) ++k;
      if (k - i < MIN_SOLID) sorted[rare++] = sorted[i];
      i = k;
    }
    sorted.resize(rare);
  }
  if (sorted.empty()) return;
  for (std::uint64_t& v : out) {
    if (v != NOT_SOLID && std::binary_search(sorted.begin(), sorted.end(), v)) v = NOT_SOLID;
  }
}

// Whether a cell and the pixels around it are the same on both sides: then
// so are its solid pixels, and the cell has no change.
bool same_cell(const Side& b, const Side& c, std::uint64_t width, std::uint64_t x0,
               std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) noexcept {
  const std::uint64_t left = x0 == 0 ? 0 : x0 - 1, right = std::min(x1 + 1, width);
  for (std::int64_t y = static_cast<std::int64_t>(y0) - 1; y <= static_cast<std::int64_t>(y1);
       ++y) {
    const std::uint8_t *rb = b.row(y), *rc = c.row(y);
    if ((rb == nullptr) != (rc == nullptr)) return false;
    if (rb != nullptr && std::memcmp(rb + 4 * left, rc + 4 * left, 4 * (right - left)) != 0)
      return false;
  }
  return true;
}

// A change in a cell: the places whose solid colour goes from `before` to
// `after` (either may be NOT_SOLID), how many, and the sum of their mixes.
struct Change {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::uint64_t count = 0;
  std::uint64_t places = 0;
};

// The changes of at least MIN_SOLID places between two cells' solid
// pixels, in colour order, into `out`; `scratch` is working room. The
// kinds of change are few, as the colours are: they are gathered in a
// short list, and the places sorted only when there are more.
void cell_changes(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after,
                  std::vector<Change>& scratch, std::vector<Change>& out) {
  const auto colour_order = [](const Change& a, const Change& b) {
    return a.before != b.before ? a.before < b.before : a.after < b.after;
  };
  scratch.clear();
  out.clear();
  bool few = true;
  for (std::size_t i = 0; i < before.size() && few; ++i) {
    if (before[i] == after[i]) continue;
    auto k = scratch.begin();
    while (k != scratch.end() && (k->before != before[i] || k->after != after[i])) ++k;
    if (k != scratch.end()) {
      ++k->count;
      k->places += mix(i);
    } else if (scratch.size() < FEW) {
      scratch.push_back({before[i], after[i], 1, mix(i)});
    } else {
      few = false;
    }
  }
  if (!few) {
    scratch.clear();
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != after[i]) scratch.push_back({before[i], after[i], 1, mix(i)});
    }
  }
  std::sort(scratch.begin(), scratch.end(), colour_order);
  for (std::size_t i = 0; i < scratch.size();) {
    Change c{scratch[i].before, scratch[i].after, 0, 0};
    for (; i < scratch.size() && scratch[i].before == c.before && scratch[i].after == c.after; ++i) {
      c.count += scratch[i].count;
      c.places += scratch[i].places;
    }
    if (c.count >= MIN_SOLID) out.push_back(c);
  }
}

// The tint of a side's change over its background (the commonest colour
// of its solid area pixels): the direction of the summed difference of
// the pixels at least half as far from the background as the farthest,
// each channel as a multiple of 1/4 of the largest. Blends of one colour
// over the background all point the same way, however much they cover.
// Zero when the side has no background or nothing differs from it.
std::uint64_t tint(const Side& side, std::uint64_t x0, std::uint64_t x1, std::uint64_t y0,
                   std::uint64_t y1, std::uint64_t width, std::vector<std::uint64_t>& solid) {
  std::vector<std::uint64_t> sorted;
  solid_pixels(side, Solid::area, width, x0, x1, y0, y1, solid, sorted);
  std::sort(solid.begin(), solid.end());
  std::uint64_t bg = NOT_SOLID, best = 0;
  for (std::size_t i = 0; i < solid.size() && solid[i] != NOT_SOLID;) {
    std::size_t k = i;
    while (k < solid.size() && solid[k] == solid[i]) ++k;
    if (k - i > best) best = k - i, bg = solid[i];
    i = k;
  }
  if (bg == NOT_SOLID) return 0;
  const auto channel = [](std::uint64_t v, int k) { return static_cast<int>((v >> (8 * k)) & 0xff); };
  const auto distance = [&](std::uint32_t v) {
    int d = 0;
    for (int k = 0; k < 4; ++k) d += std::abs(channel(v, k) - channel(bg, k));
    return d;
  };
  int far = 0;
  for (std::uint64_t y = y0; y < y1; ++y) {
    if (const std::uint8_t* row = side.row(static_cast<std::int64_t>(y)))
      for (std::uint64_t x = x0; x < x1; ++x) far = std::max(far, distance(pixel(row, x)));
  }
  if (far == 0) return 0;
  std::int64_t sum[4] = {0, 0, 0, 0};
  for (std::uint64_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = side.row(static_cast<std::int64_t>(y));
    if (row == nullptr) continue;
    for (std::uint64_t x = x0; x < x1; ++x) {
      const std::uint32_t v = pixel(row, x);
      if (2 * distance(v) < far) continue;
      for (int k = 0; k < 4; ++k) sum[k] += channel(v, k) - channel(bg, k);
    }
  }
  std::int64_t largest = 1;
  for (const std::int64_t v : sum) largest = std::max(largest, v < 0 ? -v : v);
  std::uint64_t out = bg;
  for (int k = 0; k < 4; ++k) {
    // round(4 sum / largest), exactly, in -4 .. 4
    const std::int64_t q = (8 * sum[k] + (sum[k] < 0 ? -largest : largest)) / (2 * largest);
    out |= static_cast<std::uint64_t>(q + 4) << (32 + 8 * k);
  }
  return out;
}

// A cell of a given size and kind of solid pixel.
struct CellKey {
  std::uint64_t cell = 0;
  std::uint64_t at = 0;
  Solid kind = Solid::area;
  bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    return static_cast<std::size_t>(
        mix(k.at ^ (k.cell << 40) ^ (std::uint64_t{static_cast<std::uint8_t>(k.kind)} << 63)));
  }
};

class Hasher {
 public:
  void word(std::uint64_t w) noexcept {
    h_.word(w);
    ++words_;
  }
  std::uint64_t finish() noexcept { return h_.finish(0, 8 * words_); }

 private:
  SipHash<2, 4> h_{KEY0, KEY1};
  std::uint64_t words_ = 0;
};

// A cell's word: UNSEEN before it is examined, NO_CHANGE when its solid
// pixels agree, else CHANGED and the hash of its changes in colour order.
constexpr std::uint64_t UNSEEN = 0, NO_CHANGE = 1, CHANGED = std::uint64_t{1} << 63;

std::uint64_t cell_word(const std::vector<Change>& changes) noexcept {
  if (changes.empty()) return NO_CHANGE;
  Hasher h;
  for (const Change& ch : changes) {
    h.word(ch.before);
    h.word(ch.after);
    h.word(ch.count);
    h.word(ch.places);
  }
  return h.finish() | CHANGED;
}

}  // namespace

// Each cell of a grid once examined: UNSEEN before, its word after.
// Written once (by whichever region gets there first; two that meet write
// the same word) and read without a lock.
struct FingerprintCells::Store {
  struct Grid {
    std::uint64_t size = 0;
    std::unique_ptr<std::atomic<std::uint64_t>[]> cells;
  };
  std::mutex lock;
  std::unordered_map<CellKey, std::unique_ptr<Grid>, CellKeyHash> grids;

  // The grid of `cells` cells of one size and kind (`at` unused), made on
  // first use; none when a region of another space asks.
  Grid* grid(const CellKey& key, std::uint64_t cells) {
    const std::scoped_lock hold(lock);
    std::unique_ptr<Grid>& g = grids[key];
    if (!g) {
      g = std::make_unique<Grid>();
      g->size = cells;
      g->cells = std::make_unique<std::atomic<std::uint64_t>[]>(cells);
      for (std::uint64_t i = 0; i < cells; ++i)
        g->cells[i].store(UNSEEN, std::memory_order_relaxed);
    }
    return g->size == cells ? g.get() : nullptr;
  }
};

FingerprintCells::FingerprintCells() : store_(std::make_unique<Store>()) {}
FingerprintCells::~FingerprintCells() = default;

std::uint64_t change_fingerprint(const BoundingBox& box, std::uint64_t width, std::uint64_t height,
                                 const FingerprintSide& baseline, const FingerprintSide& current,
                                 FingerprintCells* cells) {
  const std::uint64_t x0 = std::min(box.x, width), y0 = std::min(box.y, height);
  const std::uint64_t x1 = std::min(x0 + std::min(box.width, width - x0), width);
  const std::uint64_t y1 = std::min(y0 + std::min(box.height, height - y0), height);
  Hasher h;
  if (x0 < x1 && y0 < y1) {
    std::uint64_t cell = CELL_SIZE;
    while ((x1 - 1) / cell - x0 / cell >= MAX_CELLS_PER_SIDE ||
           (y1 - 1) / cell - y0 / cell >= MAX_CELLS_PER_SIDE) {
      cell *= 2;
    }
    const Side b(baseline, height), c(current, height);
    std::vector<std::uint64_t> before, after, sorted;
    std::vector<Change> scratch, changes;
    const std::uint64_t columns = (width - 1) / cell + 1, rows = (height - 1) / cell + 1;
    for (const Solid kind : {Solid::area, Solid::line}) {
      h.word(cell | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32));
      // The changed cells that meet the box, and every changed cell joined
      // to them through changed cells: the change however its box was cut.
      std::vector<std::uint64_t> todo;
      // Cells of the grid: not yet met, met, found changed.
      constexpr std::uint8_t MET = 1, FOUND = 2;
      std::vector<std::uint8_t> seen;
      const bool bounded = columns * rows <= (std::uint64_t{1} << 24);
      if (bounded) seen.assign(columns * rows, 0);
      for (std::uint64_t cy = y0 / cell; cy <= (y1 - 1) / cell; ++cy) {
        for (std::uint64_t cx = x0 / cell; cx <= (x1 - 1) / cell; ++cx) {
          todo.push_back(cy * columns + cx);
          if (bounded) seen[cy * columns + cx] = MET;
        }
      }
      FingerprintCells::Store::Grid* grid =
          cells != nullptr && bounded ? cells->store().grid({cell, 0, kind}, columns * rows) : nullptr;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // (cell, its word)
      const auto examine = [&](std::uint64_t at) {
        const std::uint64_t cx = at % columns, cy = at / columns;
        const std::uint64_t left = cx * cell, right = std::min(left + cell, width);
        const std::uint64_t top = cy * cell, bottom = std::min(top + cell, height);
        changes.clear();
        if (!same_cell(b, c, width, left, right, top, bottom)) {
          solid_pixels(b, kind, width, left, right, top, bottom, before, sorted);
          solid_pixels(c, kind, width, left, right, top, bottom, after, sorted);
          cell_changes(before, after, scratch, changes);
        }
        return cell_word(changes);
      };
      while (!todo.empty()) {
        const std::uint64_t at = todo.back();
        todo.pop_back();
        std::uint64_t word =
            grid != nullptr ? grid->cells[at].load(std::memory_order_relaxed) : UNSEEN;
        if (word == UNSEEN && grid == nullptr) {
          word = examine(at);
        } else if (word == UNSEEN) {
          // The run of CELL_RUN cells of its row that holds it, those not
          // yet examined: neighbours read the same rows of pixels, and a
          // large change reaches them anyway.
          const std::uint64_t row_start = at - at % columns;
          const std::uint64_t from = row_start + (at - row_start) / CELL_RUN * CELL_RUN;
          const std::uint64_t to = std::min(from + CELL_RUN, row_start + columns);
          for (std::uint64_t k = from; k < to; ++k) {
            if (grid->cells[k].load(std::memory_order_relaxed) == UNSEEN)
              grid->cells[k].store(examine(k), std::memory_order_relaxed);
          }
          word = grid->cells[at].load(std::memory_order_relaxed);
        }
        if (word == NO_CHANGE) continue;
        found.emplace_back(at, word);
        if (bounded) seen[at] = FOUND;
        if (!bounded || found.size() >= MAX_CELLS_PER_SIDE * MAX_CELLS_PER_SIDE) continue;
        const std::uint64_t cx = at % columns, cy = at / columns;
        for (std::uint64_t ny = cy - std::min(cy, REACH); ny <= std::min(cy + REACH, rows - 1); ++ny) {
          for (std::uint64_t nx = cx - std::min(cx, REACH); nx <= std::min(cx + REACH, columns - 1);
               ++nx) {
            if (seen[ny * columns + nx] == 0) {
              seen[ny * columns + nx] = MET;
              todo.push_back(ny * columns + nx);
            }
          }
        }
      }
      if (found.empty()) continue;
      if (grid != nullptr) {
        // Raster order from the grid, which holds every word found: a scan
        // of the cells between the first and the last costs less than a sort.
        std::uint64_t first = found.front().first, last = first;
        for (const auto& [at, word] : found) first = std::min(first, at), last = std::max(last, at);
        found.clear();
        for (std::uint64_t at = first; at <= last; ++at) {
          if (seen[at] == FOUND)
            found.emplace_back(at, grid->cells[at].load(std::memory_order_relaxed));
        }
      } else {
        std::sort(found.begin(), found.end());
      }
      for (const auto& [at, word] : found) {
        h.word((at % columns) | ((at / columns) << 32));
        h.word(word);
      }
      return h.finish();
    }
    const std::uint64_t tb = tint(b, x0, x1, y0, y1, width, before),
                        tc = tint(c, x0, x1, y0, y1, width, after);
    if (tb != tc) {
      h.word(tb);
      h.word(tc);
      return h.finish();
    }
  }
  h.word(~std::uint64_t{0});  // nothing tells the sides apart: the box alone
  for (const std::uint64_t v : {x0, y0, x1, y1}) h.word((v + BOX_QUANTUM / 2) / BOX_QUANTUM);
  return h.finish();
}

}  // namespace vexmire
