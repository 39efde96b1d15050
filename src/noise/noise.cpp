#include "noise/noise.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {
namespace {

// A colour in the metric's YIQ space. Left uninitialised unless braced
// (Yiq{} is zero): the arrays of them are filled before they are read.
struct Yiq {
  double y, i, q;
};

// The weights of the metric's squared sum.
constexpr double WY = 0.5053, WI = 0.299, WQ = 0.1957;

Yiq to_yiq(const std::uint8_t* p) noexcept {
  double r = p[0], g = p[1], b = p[2];
  if (p[3] != 255) {
    // Blended on white, so that a fading edge reads as a lighter colour.
    const double a = p[3] / 255.0;
    r = 255.0 + (r - 255.0) * a;
    g = 255.0 + (g - 255.0) * a;
    b = 255.0 + (b - 255.0) * a;
  }
  return {yiq_brightness(r, g, b), (r * 0.59597799 - g * 0.2741761) - b * 0.32180189,
          (r * 0.21147017 - g * 0.52261711) + b * 0.31114694};
}

double weighted_dot(const Yiq& a, const Yiq& b) noexcept {
  return ((WY * a.y) * b.y + (WI * a.i) * b.i) + (WQ * a.q) * b.q;
}

Yiq minus(const Yiq& a, const Yiq& b) noexcept { return {a.y - b.y, a.i - b.i, a.q - b.q}; }

// The metric's squared distance from v to the segment between a and b:
// the colours an edge shows while it slides between two pixels.
double segment_distance(const Yiq& v, const Yiq& a, const Yiq& b) noexcept {
  const Yiq u = minus(b, a), w = minus(v, a);
  const double uu = weighted_dot(u, u);
  double t = uu > 0.0 ? weighted_dot(w, u) / uu : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const Yiq d{w.y - t * u.y, w.i - t * u.i, w.q - t * u.q};
  return weighted_dot(d, d);
}

constexpr std::uint32_t MAX_RADIUS = 2;
constexpr std::uint32_t MAX_SIDE = 2 * MAX_RADIUS + 1;

// Findings' reasons, indexed by radius - 1.
constexpr std::array<std::string_view, 2> EXCUSED = {
    "edges moved by at most 1 px", "edges moved by at most 2 px"};
constexpr std::array<std::string_view, 2> CURRENT_NEW = {
    "content of the current image is not in the baseline within 1 px",
    "content of the current image is not in the baseline within 2 px"};
constexpr std::array<std::string_view, 2> BASELINE_GONE = {
    "content of the baseline is not in the current image within 1 px",
    "content of the baseline is not in the current image within 2 px"};
constexpr std::array<std::string_view, 2> BOTH = {
    "content differs in both images beyond 1 px", "content differs in both images beyond 2 px"};

// Rows of a region per task when it spreads over the pool.
constexpr std::uint64_t ROW_CHUNK = 16;

// Rows of the mask per task of count_unexcused, in pixels.
constexpr std::uint64_t MARK_CHUNK_PIXELS = 262144;

// Pixels of a task's rows without a counterpart that are tested against
// every shift, to refuse the region without its shifted passes. A real
// edit shows such a pixel among its first; rendering noise shows none, and
// each test costs it eight readings of runs.
constexpr int HOPELESS_TRIES = 4;

Yiq sum(const Yiq& a, const Yiq& b) noexcept { return {a.y + b.y, a.i + b.i, a.q + b.q}; }

// Runs of pixels compared by their ink: from three pixels (a stem spread
// over three columns) to five (a stroke with its anti-aliased neighbours).
constexpr int MIN_RUN = 3, MAX_RUN = 5;

// Whether the ink of run `f` became that of run `t` (n pixels each, masses
// within the limit) by moving at most `share` of a pixel. The ink that
// crosses the cut between pixels i and i + 1 is the difference of the two
// runs' sums up to i; summed over the cuts it is the ink times the distance
// it moved, which that share of the runs' contrast (the largest distance
// between two of their pixels) bounds. A stroke that jumps two pixels
// crosses two cuts whole; a glyph that changes shape moves its ink further
// still.
bool moved_within_a_pixel(const Yiq* f, const Yiq* t, int n, double share) noexcept {
  double contrast = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const Yiq d = minus(f[i], t[j]), e = minus(f[i], f[j]), g = minus(t[i], t[j]);
      contrast = std::max({contrast, weighted_dot(d, d), weighted_dot(e, e), weighted_dot(g, g)});
    }
  }
  // Summed in pixel order, so that the last bit does not depend on anything else.
  Yiq cut{};
  double moved = 0.0;
  for (int i = 0; i + 1 < n; ++i) {
    cut = sum(cut, minus(f[i], t[i]));
    moved += std::sqrt(weighted_dot(cut, cut));
  }
  return moved * moved <= (share * share) * contrast;
}

// Where the tests read an image's colours: converted on each reading...
class Converted {
 public:
  explicit Converted(const ImageView& image) noexcept : image_(image) {}
  const ImageView& image() const noexcept { return image_; }
  Yiq at(std::uint64_t u, std::uint64_t v) const noexcept {
    return to_yiq(image_.data() + 4 * (v * image_.width() + u));
  }

 private:
  const ImageView& image_;
};

// ... or from a rectangle of it, each pixel converted the first time it is
// read: the pixels around a differing one are read again for each of its
// differing neighbours. Same colours to the bit.
class Tile {
 public:
  // Columns x0 .. x0 + width - 1 and rows y0 .. y0 + height - 1.
  Tile(const ImageView& image, std::uint64_t x0, std::uint64_t y0, std::uint64_t width,
       std::uint64_t height)
      : image_(image),
        x0_(x0),
        y0_(y0),
        width_(width),
        colours_(new Yiq[width * height]),
        converted_(width * height, 0) {}
  const ImageView& image() const noexcept { return image_; }
  Yiq at(std::uint64_t u, std::uint64_t v) const noexcept {
    const std::uint64_t k = (v - y0_) * width_ + (u - x0_);
    if (converted_[k] == 0) {
      colours_[k] = to_yiq(image_.data() + 4 * (v * image_.width() + u));
      converted_[k] = 1;
    }
    return colours_[k];
  }

 private:
  const ImageView& image_;
  std::uint64_t x0_, y0_, width_;
  std::unique_ptr<Yiq[]> colours_;  // left uninitialised: read once converted
  mutable std::vector<std::uint8_t> converted_;
};

// The colours of the 3 x 3 pixels around p in one image, converted where
// they lie inside it.
struct Neighbours {
  std::array<Yiq, 9> at;
  std::array<bool, 9> inside{};
  const Yiq& operator()(int dx, int dy) const noexcept { return at[(dy + 1) * 3 + dx + 1]; }
  bool has(int dx, int dy) const noexcept { return inside[(dy + 1) * 3 + dx + 1]; }
};

// The axes along which pairs and runs of pixels lie.
constexpr std::array<std::array<int, 2>, 4> AXES = {{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};

// A thin stroke drawn at another sub-pixel offset spreads over two pixels
// (or gathers from two into one): no single pixel matches, but a pair of
// pixels holding this one, side by side, one above the other or diagonal,
// carries the colour mass of a pair along the same line that holds the same
// pixel in the other image. A corner or a dot drawn at another offset in
// both directions spreads over a 2 x 2 block: the blocks holding the pixel,
// compared the same way. Lighter or darker ink changes the mass.
bool spread_in_place(const Neighbours& f, const Neighbours& t, double limit) noexcept {
  for (const auto& [ex, ey] : AXES) {
    const bool before = f.has(-ex, -ey), after = f.has(ex, ey);
    if (!before && !after) continue;
    // The pairs (p - e, p) and (p, p + e) of each image, where they exist.
    std::array<Yiq, 2> from_pairs, to_pairs;
    int n = 0;
    if (before) {
      from_pairs[n] = sum(f(0, 0), f(-ex, -ey));
      to_pairs[n++] = sum(t(0, 0), t(-ex, -ey));
    }
    if (after) {
      from_pairs[n] = sum(f(0, 0), f(ex, ey));
      to_pairs[n++] = sum(t(0, 0), t(ex, ey));
    }
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const Yiq d = minus(from_pairs[a], to_pairs[b]);
        if (weighted_dot(d, d) <= limit) return true;
      }
    }
  }
  std::array<Yiq, 4> from_blocks, to_blocks;
  int n = 0;
  for (int by = -1; by <= 0; ++by) {
    for (int bx = -1; bx <= 0; ++bx) {
      if (!f.has(bx, by) || !f.has(bx + 1, by + 1)) continue;
      from_blocks[n] = sum(sum(f(bx, by), f(bx + 1, by)), sum(f(bx, by + 1), f(bx + 1, by + 1)));
      to_blocks[n++] = sum(sum(t(bx, by), t(bx + 1, by)), sum(t(bx, by + 1), t(bx + 1, by + 1)));
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const Yiq d = minus(from_blocks[a], to_blocks[b]);
      if (weighted_dot(d, d) <= limit) return true;
    }
  }
  return false;
}

// Whether a counterpart of the pixel at (x, y) of `from` lies in `to`
// without a run: a pixel of the window, an edge between two of its pixels,
// or the mass of a pair or block. None of it depends on the shift of the
// runs.
template <class Colours>
bool matched_in_place(const Colours& from, const Colours& to, std::uint64_t x, std::uint64_t y,
                      std::uint32_t radius, double limit) noexcept {
  const std::uint64_t width = to.image().width(), height = to.image().height();
  const std::uint64_t x0 = x >= radius ? x - radius : 0, y0 = y >= radius ? y - radius : 0;
  const std::uint64_t x1 = std::min<std::uint64_t>(width - 1, x + radius);
  const std::uint64_t y1 = std::min<std::uint64_t>(height - 1, y + radius);
  const std::uint64_t w = x1 - x0 + 1, h = y1 - y0 + 1;

  // A pixel of the window with the same bytes is at distance 0: the common
  // answer for content moved by whole pixels, found without converting.
  if (limit >= 0.0) {
    const std::uint8_t* p = from.image().data() + 4 * (y * width + x);
    for (std::uint64_t j = 0; j < h; ++j) {
      const std::uint8_t* row = to.image().data() + 4 * ((y0 + j) * width + x0);
      for (std::uint64_t i = 0; i < w; ++i) {
        if (std::memcmp(row + 4 * i, p, 4) == 0) return true;
      }
    }
  }
  // The window's colours, tested one by one on the way in: a pixel within
  // the limit is the common answer.
  const Yiq v = from.at(x, y);
  std::array<Yiq, MAX_SIDE * MAX_SIDE> window;
  for (std::uint64_t j = 0; j < h; ++j) {
    for (std::uint64_t i = 0; i < w; ++i) {
      const Yiq c = to.at(x0 + i, y0 + j);
      const Yiq d = minus(v, c);
      if (weighted_dot(d, d) <= limit) return true;
      window[j * w + i] = c;
    }
  }
  // An edge between two pixels, side by side, one above the other or
  // diagonal: the colour it takes at a sub-pixel offset.
  for (std::uint64_t j = 0; j < h; ++j) {
    for (std::uint64_t i = 0; i < w; ++i) {
      const Yiq& a = window[j * w + i];
      if (i + 1 < w && segment_distance(v, a, window[j * w + i + 1]) <= limit) return true;
      if (j + 1 < h) {
        if (segment_distance(v, a, window[(j + 1) * w + i]) <= limit) return true;
        if (i + 1 < w && segment_distance(v, a, window[(j + 1) * w + i + 1]) <= limit) return true;
        if (i > 0 && segment_distance(v, a, window[(j + 1) * w + i - 1]) <= limit) return true;
      }
    }
  }
  // The 3 x 3 pixels around p: those of `to` are in the window already.
  Neighbours f, t;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const std::int64_t u = static_cast<std::int64_t>(x) + dx;
      const std::int64_t s = static_cast<std::int64_t>(y) + dy;
      if (u < 0 || s < 0 || u >= static_cast<std::int64_t>(width) ||
          s >= static_cast<std::int64_t>(height)) {
        continue;
      }
      const auto pu = static_cast<std::uint64_t>(u), ps = static_cast<std::uint64_t>(s);
      const int k = (dy + 1) * 3 + dx + 1;
      f.inside[k] = t.inside[k] = true;
      f.at[k] = k == 4 ? v : from.at(pu, ps);
      t.at[k] = window[(ps - y0) * w + (pu - x0)];
    }
  }
  return spread_in_place(f, t, limit);
}

// Drawn half a pixel over with the rasteriser's contrast, a stem spreads
// over three pixels in one image and two in the other, and text placed at a
// fraction of a pixel may also land a whole pixel over: a run of three to
// five pixels holding this one carries the mass of the run `shift` away in
// the other image, its ink moved by at most one pixel within it. A glyph
// that changes shape moves its ink further than a run allows.
template <class Colours>
bool explained_by_a_run(const Colours& from, const Colours& to, std::uint64_t x, std::uint64_t y,
                        double limit, Shift shift) noexcept {
  const std::int64_t width = static_cast<std::int64_t>(from.image().width());
  const std::int64_t height = static_cast<std::int64_t>(from.image().height());
  const std::int64_t px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  auto inside = [&](std::int64_t u, std::int64_t v) {
    return u >= 0 && v >= 0 && u < width && v < height;
  };
  auto at = [](const Colours& image, std::int64_t u, std::int64_t v) {
    return image.at(static_cast<std::uint64_t>(u), static_cast<std::uint64_t>(v));
  };
  constexpr int REACH = MAX_RUN - 1;
  for (const auto& [ex, ey] : AXES) {
    // The line of pixels p + j e (j = -REACH .. REACH) of `from`, and the same
    // line `shift` away in `to`, converted once for every run along it.
    std::array<Yiq, 2 * REACH + 1> from_line, to_line;
    std::array<bool, 2 * REACH + 1> from_in{}, to_in{};
    for (int j = -REACH; j <= REACH; ++j) {
      const std::int64_t u = px + j * ex, v = py + j * ey;
      if ((from_in[j + REACH] = inside(u, v))) from_line[j + REACH] = at(from, u, v);
      if ((to_in[j + REACH] = inside(u + shift.dx, v + shift.dy)))
        to_line[j + REACH] = at(to, u + shift.dx, v + shift.dy);
    }
    // A shift with a part along the run already moves the ink a pixel that
    // way: within the run it may then move three quarters of one, so that a
    // stroke two pixels over stays refused.
    const bool along = (ex != 0 && shift.dx != 0) || (ey != 0 && shift.dy != 0);
    // Every run along the axis that holds p, and the run of the other image
    // `shift` away; their masses summed from the first pixel on, so that the
    // runs from one first pixel share their sums. The pixels of a line
    // inside both images are consecutive.
    for (int first = REACH - (MAX_RUN - 1); first <= REACH; ++first) {
      Yiq from_mass{}, to_mass{};
      for (int last = first; last < first + MAX_RUN; ++last) {
        if (!from_in[last] || !to_in[last]) break;
        from_mass = sum(from_mass, from_line[last]);
        to_mass = sum(to_mass, to_line[last]);
        const int length = last - first + 1;
        if (length < MIN_RUN || last < REACH) continue;
        const Yiq d = minus(from_mass, to_mass);
        if (weighted_dot(d, d) <= limit &&
            moved_within_a_pixel(&from_line[first], &to_line[first], length,
                                 along ? 0.75 : 1.0)) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

bool has_counterpart(const ImageView& from, const ImageView& to, std::uint64_t x, std::uint64_t y,
                     std::uint32_t radius, double limit, Shift shift) noexcept {
  const Converted f(from), t(to);
  return matched_in_place(f, t, x, y, radius, limit) ||
         explained_by_a_run(f, t, x, y, limit, shift);
}

namespace {

// The pixels of a region that no pixel, edge, pair or block explains, in
// either image, kept from the unshifted pass: the only ones a shifted pass
// needs to test again, with its runs alone. Held on the stack up to a
// bound; a region with more is judged again in full for each shift.
class RunOnly {
 public:
  static constexpr std::size_t CAPACITY = 2048;

  // The pixel at `index` (y * width + x) of the baseline, or of the current
  // image, has only its runs left. Any thread.
  void add(std::uint64_t index, bool current) noexcept {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed);
    if (n < CAPACITY) pixels_[n] = 2 * index + (current ? 1 : 0);
  }
  bool complete() const noexcept { return count_.load(std::memory_order_relaxed) <= CAPACITY; }
  std::span<const std::uint64_t> pixels() const noexcept {
    const std::uint64_t n = count_.load(std::memory_order_relaxed);
    return {pixels_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, CAPACITY))};
  }

 private:
  std::array<std::uint64_t, CAPACITY> pixels_;
  std::atomic<std::uint64_t> count_{0};
};

// The whole region is judged with one shift for its runs: no shift first,
// then the eight of one pixel. Text placed at a fraction of a pixel moves
// as one, so a single shift explains all of it; a changed glyph needs its
// parts explained by different shifts and finds no single one.
constexpr std::array<Shift, 9> SHIFTS = {
    {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};

// The work of judging a region, in pixels of a plain count for the pool's
// decision: a pixel that differs costs from some ten to a few hundred times
// the count's test, one that does not about as much.
std::uint64_t work(const NoiseRegion& r) noexcept {
  constexpr std::uint64_t WEIGHT = 16, MOST = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t area = r.width * r.height;
  return area > MOST / WEIGHT ? MOST : area * WEIGHT;
}

// How far from a pixel the unshifted tests read: the runs through it.
constexpr std::uint64_t MARGIN = MAX_RUN - 1;
static_assert(MAX_RADIUS <= MARGIN);

class RegionJudge {
 public:
  RegionJudge(const ImagePair& pair, std::span<const std::uint8_t> mask, std::uint32_t radius,
              double limit) noexcept
      : pair_(pair), mask_(mask), width_(pair.width()), radius_(radius), limit_(limit) {}

  NoiseFinding judge(const NoiseRegion& r) const {
    NoiseFinding f;
    RunOnly run_only;
    const ImageView &baseline = pair_.baseline(), &current = pair_.current();
    std::atomic<std::uint64_t> differing{0};
    // What the pass has found so far, on any thread: pixels of either
    // image without a counterpart, and one that no shift explains either,
    // which refuses the region whatever the shifted passes would find.
    std::atomic<bool> gone{false}, added{false}, hopeless{false};
    const auto settled = [&] {
      return hopeless.load(std::memory_order_relaxed) && gone.load(std::memory_order_relaxed) &&
             added.load(std::memory_order_relaxed);
    };
    par::pixel_chunks(
        work(r), r.height, ROW_CHUNK, [&](std::uint64_t begin, std::uint64_t end) {
          std::uint64_t d = 0;
          // The colours these rows' tests read, made on the first pixel judged.
          std::optional<std::pair<Tile, Tile>> tiles;
          int tries = 0;  // pixels of these rows tested against every shift
          const auto unmatched = [&](bool of_current, std::uint64_t x, std::uint64_t y) {
            (of_current ? added : gone).store(true, std::memory_order_relaxed);
            if (tries < HOPELESS_TRIES && !hopeless.load(std::memory_order_relaxed)) {
              ++tries;
              if (no_shift_explains(of_current, x, y))
                hopeless.store(true, std::memory_order_relaxed);
            }
          };
          for_each_judged(r, begin, end, [&](std::uint64_t x, std::uint64_t y, bool in_mask) {
            if (settled()) return false;
            d += in_mask;
            if (!tiles) {
              const std::uint64_t x0 = r.x >= MARGIN ? r.x - MARGIN : 0;
              const std::uint64_t y0 = r.y + begin >= MARGIN ? r.y + begin - MARGIN : 0;
              const std::uint64_t x1 = std::min(width_, r.x + r.width + MARGIN);
              const std::uint64_t y1 = std::min(pair_.height(), r.y + end + MARGIN);
              tiles.emplace(std::piecewise_construct,
                            std::forward_as_tuple(baseline, x0, y0, x1 - x0, y1 - y0),
                            std::forward_as_tuple(current, x0, y0, x1 - x0, y1 - y0));
            }
            const Tile &b = tiles->first, &c = tiles->second;
            const std::uint64_t index = y * width_ + x;
            if (!matched_in_place(b, c, x, y, radius_, limit_)) {
              run_only.add(index, false);
              if (!explained_by_a_run(b, c, x, y, limit_, {})) unmatched(false, x, y);
            }
            if (!matched_in_place(c, b, x, y, radius_, limit_)) {
              run_only.add(index, true);
              if (!explained_by_a_run(c, b, x, y, limit_, {})) unmatched(true, x, y);
            }
            return true;
          });
          differing += d;
        });
    f.baseline_unmatched = gone;
    f.current_unmatched = added;
    if (settled()) {
      // The pass stopped early: the count is taken from the mask.
      f.differing = mask_count(r);
      return f;
    }
    f.differing = differing;
    if (hopeless || (!gone && !added)) return f;
    for (const Shift shift : std::span(SHIFTS).subspan(1)) {
      // A shifted pass only asks whether every pixel is explained; the
      // finding keeps the unshifted count of differing pixels.
      const Shift back{-shift.dx, -shift.dy};
      if (run_only.complete() ? runs_explain(run_only.pixels(), shift, back)
                              : all_explained(r, shift, back)) {
        f.baseline_unmatched = false;
        f.current_unmatched = false;
        break;
      }
    }
    return f;
  }

 private:
  // Calls fn(x, y, in_mask) for the pixels of rows r.y + begin .. r.y + end
  // of the region that the mask holds or that differ beyond the limit,
  // until fn returns false. Eight pixels out of the mask with equal bytes
  // in both images are passed over at once.
  template <class F>
  void for_each_judged(const NoiseRegion& r, std::uint64_t begin, std::uint64_t end,
                       F&& fn) const {
    const std::uint8_t* baseline = pair_.baseline().data();
    const std::uint8_t* current = pair_.current().data();
    const std::span<const std::uint8_t> b = pair_.baseline().pixels();
    const std::span<const std::uint8_t> c = pair_.current().pixels();
    const std::uint64_t stop = r.x + r.width;
    for (std::uint64_t y = r.y + begin; y < r.y + end; ++y) {
      const std::uint8_t* row = mask_.data() + y * width_;
      const std::uint64_t k0 = 4 * y * width_;
      for (std::uint64_t x = r.x; x < stop;) {
        if (stop - x >= 8) {
          std::uint64_t held;
          std::memcpy(&held, row + x, 8);
          if (held == 0 &&
              std::memcmp(baseline + k0 + 4 * x, current + k0 + 4 * x, 32) == 0) {
            x += 8;
            continue;
          }
        }
        for (const std::uint64_t next = std::min(stop, x + 8); x < next; ++x) {
          const std::uint64_t k = k0 + 4 * x;
          if (row[x] == 0) {
            // Out of the mask: judged when beyond the limit (anti-aliasing
            // the mask left out).
            if (std::memcmp(baseline + k, current + k, 4) == 0) continue;
            if (!(std::abs(pixel_delta(b, c, k, k, false)) > limit_)) continue;
          }
          if (!fn(x, y, row[x] != 0)) return;
        }
      }
    }
  }

  // Whether no shift of the runs explains the pixel at (x, y) of one image,
  // which no pixel, edge, pair or block explains: a shifted pass would then
  // fail on it, whatever the shift.
  bool no_shift_explains(bool of_current, std::uint64_t x, std::uint64_t y) const {
    const Converted baseline(pair_.baseline()), current(pair_.current());
    for (const Shift shift : std::span(SHIFTS).subspan(1)) {
      const bool explained =
          of_current ? explained_by_a_run(current, baseline, x, y, limit_, {-shift.dx, -shift.dy})
                     : explained_by_a_run(baseline, current, x, y, limit_, shift);
      if (explained) return false;
    }
    return true;
  }

  // The set bytes of the mask in the region.
  std::uint64_t mask_count(const NoiseRegion& r) const {
    std::uint64_t n = 0;
    for (std::uint64_t y = r.y; y < r.y + r.height; ++y) {
      const std::uint8_t* row = mask_.data() + y * width_;
      for (std::uint64_t x = r.x; x < r.x + r.width; ++x) n += row[x] != 0;
    }
    return n;
  }

  // Whether the runs `shift` away explain every pixel that only a run could.
  bool runs_explain(std::span<const std::uint64_t> pixels, Shift shift, Shift back) const {
    const Converted baseline(pair_.baseline()), current(pair_.current());
    for (const std::uint64_t p : pixels) {
      const std::uint64_t index = p / 2, x = index % width_, y = index / width_;
      const bool explained = p % 2 == 0
                                 ? explained_by_a_run(baseline, current, x, y, limit_, shift)
                                 : explained_by_a_run(current, baseline, x, y, limit_, back);
      if (!explained) return false;
    }
    return true;
  }

  // Whether every pixel of the region has a counterpart in both directions,
  // its runs `shift` away; stops at the first that has not (which pixel
  // that is may vary, the answer does not).
  bool all_explained(const NoiseRegion& r, Shift shift, Shift back) const {
    const ImageView &baseline = pair_.baseline(), &current = pair_.current();
    std::atomic<bool> failed{false};
    par::pixel_chunks(
        work(r), r.height, ROW_CHUNK, [&](std::uint64_t begin, std::uint64_t end) {
          for_each_judged(r, begin, end, [&](std::uint64_t x, std::uint64_t y, bool) {
            if (failed.load(std::memory_order_relaxed)) return false;
            if (!has_counterpart(baseline, current, x, y, radius_, limit_, shift) ||
                !has_counterpart(current, baseline, x, y, radius_, limit_, back)) {
              failed.store(true, std::memory_order_relaxed);
              return false;
            }
            return true;
          });
        });
    return !failed;
  }

  const ImagePair& pair_;
  std::span<const std::uint8_t> mask_;
  std::uint64_t width_;
  std::uint32_t radius_;
  double limit_;
};

// Regions per task when the regions spread over the pool.
constexpr std::uint64_t REGION_CHUNK = 8;

}  // namespace

Result<std::vector<NoiseFinding>> judge_noise(const ImagePair& pair,
                                              std::span<const std::uint8_t> mask,
                                              std::span<const NoiseRegion> regions,
                                              const NoiseOptions& options) {
  if (!(options.threshold >= 0.0 && options.threshold <= 1.0))
    return fail(CompareError::invalid_argument("threshold must be in the range [0.0, 1.0]"));
  if (options.radius < 1 || options.radius > MAX_RADIUS)
    return fail(CompareError::invalid_argument("noise radius must be 1 or 2"));
  const std::uint64_t width = pair.width(), height = pair.height();
  if (mask.size() != pair.pixel_count())
    return fail(CompareError::invalid_argument("noise mask must hold one byte per pixel"));
  std::uint64_t total = 0;
  for (const NoiseRegion& r : regions) {
    if (r.x > width || r.width > width - r.x || r.y > height || r.height > height - r.y)
      return fail(CompareError::invalid_argument("noise region lies outside the image"));
    const std::uint64_t more = work(r), most = std::numeric_limits<std::uint64_t>::max();
    total = more > most - total ? most : total + more;
  }

  // Pixels of a box beyond the threshold that the mask left out as
  // anti-aliasing are judged too: a changed glyph in light text draws most
  // of its new pixels where the anti-aliasing test sees an edge, and the
  // few it leaves in the mask all lie within a pixel of the old glyph.
  const RegionJudge judge(pair, mask, options.radius, delta_limit(options.threshold));
  const std::size_t index = options.radius - 1;
  std::vector<NoiseFinding> findings(regions.size());
  // Regions are judged apart, each on as many threads as its size is worth,
  // in the order they lie on the page: neighbouring boxes (the words of a
  // line) share rows, which are then still in the cache.
  std::vector<std::size_t> order(regions.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(regions[a].y, regions[a].x) < std::pair(regions[b].y, regions[b].x);
  });
  par::pixel_chunks(total, regions.size(), REGION_CHUNK,
                    [&](std::uint64_t begin, std::uint64_t end) {
                      for (std::uint64_t k = begin; k < end; ++k) {
                        const std::size_t n = order[k];
                        NoiseFinding& f = findings[n];
                        f = judge.judge(regions[n]);
                        f.excused = !f.baseline_unmatched && !f.current_unmatched;
                        f.reason = f.excused                ? EXCUSED[index]
                                   : !f.current_unmatched  ? BASELINE_GONE[index]
                                   : !f.baseline_unmatched ? CURRENT_NEW[index]
                                                           : BOTH[index];
                      }
                    });
  return findings;
}

std::uint64_t count_unexcused(std::span<std::uint8_t> mask, std::uint64_t width,
                              std::uint64_t differing, std::span<const NoiseRegion> regions,
                              std::span<const NoiseFinding> findings) {
  const std::size_t count = std::min(regions.size(), findings.size());
  if (width == 0 || count == 0) return differing;
  const std::uint64_t height = mask.size() / width;
  // Bands of rows are marked apart, each by the regions that reach it.
  const std::uint64_t band = std::max<std::uint64_t>(1, MARK_CHUNK_PIXELS / width);
  std::vector<std::vector<std::uint32_t>> reaching((height + band - 1) / band);
  std::uint64_t area = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const NoiseRegion& r = regions[n];
    if (r.width == 0 || r.height == 0) continue;
    area += r.width * r.height;
    for (std::uint64_t k = r.y / band; k <= (r.y + r.height - 1) / band; ++k)
      reaching[k].push_back(static_cast<std::uint32_t>(n));
  }
  const std::uint64_t excused = par::pixel_sum(
      area, reaching.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t marked = 0;
        for (std::uint64_t k = begin; k < end; ++k) {
          const std::uint64_t top = k * band, bottom = std::min(height, top + band);
          // Pixels of regions that stay are marked first, so that an excused
          // box overlapping them cannot excuse them.
          const auto mark = [&](bool excused, std::uint8_t to) {
            std::uint64_t changed = 0;
            for (const std::uint32_t n : reaching[k]) {
              if (findings[n].excused != excused) continue;
              const NoiseRegion& r = regions[n];
              const std::uint64_t y1 = std::min(bottom, r.y + r.height);
              for (std::uint64_t y = std::max(top, r.y); y < y1; ++y) {
                std::uint8_t* row = mask.data() + y * width;
                for (std::uint64_t x = r.x; x < r.x + r.width; ++x) {
                  if (row[x] == 1) {
                    row[x] = to;
                    ++changed;
                  }
                }
              }
            }
            return changed;
          };
          mark(false, UNEXCUSED);
          marked += mark(true, EXCUSED_PIXEL);
        }
        return marked;
      });
  return differing - excused;
}

}  // namespace vexmire
