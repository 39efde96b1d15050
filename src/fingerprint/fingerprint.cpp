#include "fingerprint/fingerprint.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/siphash.hpp"

namespace vexmire {

namespace {

// Any fixed key serves: fingerprints are only compared with each other.
constexpr std::uint64_t KEY0 = 0x6a09e667f3bcc908ULL;
constexpr std::uint64_t KEY1 = 0xbb67ae8584caa73bULL;

// A colour of a cell: its RGBA value, how many solid pixels hold it, and
// the sum of a hash of their places in the cell (which pixels they are).
struct Held {
  std::uint32_t colour = 0;
  std::uint32_t count = 0;
  std::uint64_t places = 0;
  friend bool operator==(const Held&, const Held&) = default;
};
using Colours = std::vector<Held>;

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

// The colours of at least MIN_SOLID solid pixels in columns x0 .. x1 - 1
// and rows y0 .. y1 - 1, in colour order, into `out`.
void cell_colours(const Side& side, Solid kind, std::uint64_t width, std::uint64_t x0,
                  std::uint64_t x1, std::uint64_t y0, std::uint64_t y1,
                  std::vector<std::uint64_t>& solid, Colours& out) {
  solid.clear();
  out.clear();
  for (std::uint64_t y = y0; y < y1; ++y) {
    const auto yi = static_cast<std::int64_t>(y);
    const std::uint8_t* mid = side.row(yi);
    if (mid == nullptr) continue;
    const std::uint8_t *above = side.row(yi - 1), *below = side.row(yi + 1);
    for (std::uint64_t x = x0; x < x1; ++x) {
      const std::uint32_t v = pixel(mid, x);
      const bool left = x > 0 && pixel(mid, x - 1) == v;
      const bool right = x + 1 < width && pixel(mid, x + 1) == v;
      const bool up = above != nullptr && pixel(above, x) == v;
      const bool down = below != nullptr && pixel(below, x) == v;
      const bool counts =
          kind == Solid::area ? (left || right) && (up || down) : (left && right) || (up && down);
      if (counts) solid.push_back((std::uint64_t{v} << 32) | ((y - y0) * (x1 - x0) + (x - x0)));
    }
  }
  std::sort(solid.begin(), solid.end());
  for (std::size_t i = 0; i < solid.size();) {
    const auto colour = static_cast<std::uint32_t>(solid[i] >> 32);
    Held held{colour, 0, 0};
    for (; i < solid.size() && solid[i] >> 32 == colour; ++i) {
      ++held.count;
      held.places += mix(solid[i] & 0xffffffffULL);
    }
    if (held.count >= MIN_SOLID) out.push_back(held);
  }
}

// The tint of a side's change over its background (the commonest colour
// of its solid area pixels): the direction of the summed difference of
// the pixels at least half as far from the background as the farthest,
// each channel as a multiple of 1/8 of the largest. Blends of one colour
// over the background all point the same way, however much they cover.
// Zero when the side has no background or nothing differs from it.
std::uint64_t tint(const Side& side, std::uint64_t x0, std::uint64_t x1, std::uint64_t y0,
                   std::uint64_t y1, std::uint64_t width, std::vector<std::uint64_t>& solid) {
  Colours colours;
  cell_colours(side, Solid::area, width, x0, x1, y0, y1, solid, colours);
  if (colours.empty()) return 0;
  const std::uint32_t bg =
      std::max_element(colours.begin(), colours.end(), [](const Held& a, const Held& b) {
        return a.count < b.count;
      })->colour;
  const auto channel = [](std::uint32_t v, int k) { return static_cast<int>((v >> (8 * k)) & 0xff); };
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
    // round(8 sum / largest), exactly, in -8 .. 8
    const std::int64_t q = (16 * sum[k] + (sum[k] < 0 ? -largest : largest)) / (2 * largest);
    out |= static_cast<std::uint64_t>(q + 8) << (32 + 8 * k);
  }
  return out;
}

class Hasher {
 public:
  void word(std::uint64_t w) noexcept {
    h_.word(w);
    ++words_;
  }
  // The colours whose solid pixels differ between the sides, each with its
  // count and places on both: what the two sides share in the cell (an
  // unchanged neighbour) leaves no trace.
  void changes(const Colours& before, const Colours& after) noexcept {
    std::size_t i = 0, k = 0;
    while (i < before.size() || k < after.size()) {
      const bool take_b = k == after.size() || (i < before.size() && before[i].colour <= after[k].colour);
      const bool take_c = i == before.size() || (k < after.size() && after[k].colour <= before[i].colour);
      const Held b = take_b ? before[i++] : Held{after[k].colour, 0, 0};
      const Held c = take_c ? after[k++] : Held{b.colour, 0, 0};
      if (b == c) continue;
      word(b.colour | (std::uint64_t{b.count} << 32));
      word(b.places);
      word(c.count);
      word(c.places);
    }
  }
  std::uint64_t finish() noexcept { return h_.finish(0, 8 * words_); }

 private:
  SipHash<2, 4> h_{KEY0, KEY1};
  std::uint64_t words_ = 0;
};

}  // namespace

std::uint64_t change_fingerprint(const BoundingBox& box, std::uint64_t width, std::uint64_t height,
                                 const FingerprintSide& baseline, const FingerprintSide& current) {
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
    std::vector<std::uint64_t> solid;
    Colours before, after;
    for (const Solid kind : {Solid::area, Solid::line}) {
      h.word(cell | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32));
      bool changed = false;
      for (std::uint64_t cy = y0 / cell; cy <= (y1 - 1) / cell; ++cy) {
        const std::uint64_t top = cy * cell, bottom = std::min(top + cell, height);
        for (std::uint64_t cx = x0 / cell; cx <= (x1 - 1) / cell; ++cx) {
          const std::uint64_t left = cx * cell, right = std::min(left + cell, width);
          cell_colours(b, kind, width, left, right, top, bottom, solid, before);
          cell_colours(c, kind, width, left, right, top, bottom, solid, after);
          if (before == after) continue;
          changed = true;
          h.word(cx | (cy << 32));
          h.changes(before, after);
        }
      }
      if (changed) return h.finish();
    }
    const std::uint64_t tb = tint(b, x0, x1, y0, y1, width, solid),
                        tc = tint(c, x0, x1, y0, y1, width, solid);
    if (tb != tc) {
      h.word(tb);
      h.word(tc);
      return h.finish();
    }
  }
  h.word(~std::uint64_t{0});  // no cell tells the sides apart: the box alone
  for (const std::uint64_t v : {x0, y0, x1, y1}) h.word((v + BOX_QUANTUM / 2) / BOX_QUANTUM);
  return h.finish();
}

}  // namespace vexmire
