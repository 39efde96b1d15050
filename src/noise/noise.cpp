#include "noise/noise.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/parallel.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {
namespace {

// A colour in the metric's YIQ space.
struct Yiq {
  double y = 0.0, i = 0.0, q = 0.0;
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

Yiq sum(const Yiq& a, const Yiq& b) noexcept { return {a.y + b.y, a.i + b.i, a.q + b.q}; }

// Whether the ink of one run of three pixels became the other's by moving
// at most one pixel, given their masses agree (prefix sums `f` and `t`). The
// ink that crosses each cut between neighbours is the difference of the
// prefix sums there; summed over both cuts it is the ink times the distance
// it moved, which one pixel's worth of the runs' contrast bounds. A stroke
// that jumps from one end of the run to the other moves two pixels and
// crosses both cuts whole.
bool moved_within_a_pixel(const std::array<Yiq, 3>& f, const std::array<Yiq, 3>& t) noexcept {
  const Yiq fp[3] = {f[0], minus(f[1], f[0]), minus(f[2], f[1])};
  const Yiq tp[3] = {t[0], minus(t[1], t[0]), minus(t[2], t[1])};
  double contrast = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Yiq d = minus(fp[i], tp[j]), e = minus(fp[i], fp[j]), g = minus(tp[i], tp[j]);
      contrast = std::max({contrast, weighted_dot(d, d), weighted_dot(e, e), weighted_dot(g, g)});
    }
  }
  const Yiq c0 = minus(f[0], t[0]), c1 = minus(f[1], t[1]);
  return std::sqrt(weighted_dot(c0, c0)) + std::sqrt(weighted_dot(c1, c1)) <= std::sqrt(contrast);
}

// A thin stroke drawn at another sub-pixel offset spreads over two pixels
// (or gathers from two into one), and a stem drawn half a pixel over with
// the rasteriser's contrast spreads over three: no single pixel matches,
// but a run of two or three pixels holding this one, side by side, one above
// the other or diagonal, carries the colour mass of a run of the same length
// along the same line that holds the same pixel in the other image (a run
// of three on the same pixels, its ink moved by at most 1 px). Lighter or
// darker ink changes that mass, and a glyph that changes shape moves it
// further than a run reaches.
bool spread_to_neighbour(const ImageView& from, const ImageView& to, std::uint64_t x,
                         std::uint64_t y, double limit) noexcept {
  const std::int64_t width = static_cast<std::int64_t>(from.width());
  const std::int64_t height = static_cast<std::int64_t>(from.height());
  const std::int64_t px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  auto inside = [&](std::int64_t u, std::int64_t v) {
    return u >= 0 && v >= 0 && u < width && v < height;
  };
  auto at = [&](const ImageView& image, std::int64_t u, std::int64_t v) {
    return to_yiq(image.data() + 4 * (v * width + u));
  };
  constexpr std::array<std::array<int, 2>, 4> AXES = {{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};
  for (int length = 2; length <= 3; ++length) {
    for (const auto& [ex, ey] : AXES) {
      // The runs p - k e .. p - k e + (length - 1) e of each image, for the
      // k that keep them on the canvas: their prefix sums, the last one the
      // run's mass, summed from the run's first pixel on.
      std::array<std::array<Yiq, 3>, 3> from_runs, to_runs;
      int n = 0;
      for (int k = length - 1; k >= 0; --k) {
        const std::int64_t sx = px - k * ex, sy = py - k * ey;
        const std::int64_t lx = sx + (length - 1) * ex, ly = sy + (length - 1) * ey;
        if (!inside(sx, sy) || !inside(lx, ly)) continue;
        from_runs[n][0] = at(from, sx, sy);
        to_runs[n][0] = at(to, sx, sy);
        for (int i = 1; i < length; ++i) {
          from_runs[n][i] = sum(from_runs[n][i - 1], at(from, sx + i * ex, sy + i * ey));
          to_runs[n][i] = sum(to_runs[n][i - 1], at(to, sx + i * ex, sy + i * ey));
        }
        ++n;
      }
      // Pairs may be a pixel apart; runs of three stand on the same pixels,
      // so that the cuts measure the whole way the ink moved.
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          if (length == 3 && a != b) continue;
          const Yiq d = minus(from_runs[a][length - 1], to_runs[b][length - 1]);
          if (weighted_dot(d, d) <= limit &&
              (length == 2 || moved_within_a_pixel(from_runs[a], to_runs[b]))) {
            return true;
          }
        }
      }
    }
  }
  // A corner or a dot drawn at another offset in both directions spreads
  // over a 2 x 2 block: the blocks holding the pixel, compared the same way.
  std::array<Yiq, 4> from_blocks, to_blocks;
  int n = 0;
  for (std::int64_t by = py - 1; by <= py; ++by) {
    for (std::int64_t bx = px - 1; bx <= px; ++bx) {
      if (!inside(bx, by) || !inside(bx + 1, by + 1)) continue;
      from_blocks[n] = sum(sum(at(from, bx, by), at(from, bx + 1, by)),
                           sum(at(from, bx, by + 1), at(from, bx + 1, by + 1)));
      to_blocks[n++] = sum(sum(at(to, bx, by), at(to, bx + 1, by)),
                           sum(at(to, bx, by + 1), at(to, bx + 1, by + 1)));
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

}  // namespace

bool has_counterpart(const ImageView& from, const ImageView& to, std::uint64_t x, std::uint64_t y,
                     std::uint32_t radius, double limit) noexcept {
  const std::uint64_t width = to.width(), height = to.height();
  const Yiq v = to_yiq(from.data() + 4 * (y * from.width() + x));
  const std::uint64_t x0 = x >= radius ? x - radius : 0, y0 = y >= radius ? y - radius : 0;
  const std::uint64_t x1 = std::min<std::uint64_t>(width - 1, x + radius);
  const std::uint64_t y1 = std::min<std::uint64_t>(height - 1, y + radius);
  const std::uint64_t w = x1 - x0 + 1, h = y1 - y0 + 1;

  // The window's colours, tested one by one on the way in: a pixel within
  // the limit is the common answer.
  std::array<Yiq, MAX_SIDE * MAX_SIDE> window;
  for (std::uint64_t j = 0; j < h; ++j) {
    const std::uint8_t* row = to.data() + 4 * ((y0 + j) * width + x0);
    for (std::uint64_t i = 0; i < w; ++i) {
      const Yiq c = to_yiq(row + 4 * i);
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
  return spread_to_neighbour(from, to, x, y, limit);
}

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
  for (const NoiseRegion& r : regions) {
    if (r.x > width || r.width > width - r.x || r.y > height || r.height > height - r.y)
      return fail(CompareError::invalid_argument("noise region lies outside the image"));
  }

  const double limit = delta_limit(options.threshold);
  const std::size_t index = options.radius - 1;
  std::vector<NoiseFinding> findings(regions.size());
  // Pixels of a box beyond the threshold that the mask left out as
  // anti-aliasing are judged too: a changed glyph in light text draws most
  // of its new pixels where the anti-aliasing test sees an edge, and the
  // few it leaves in the mask all lie within a pixel of the old glyph.
  const std::span<const std::uint8_t> baseline = pair.baseline().pixels();
  const std::span<const std::uint8_t> current = pair.current().pixels();
  auto beyond = [&](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t k = 4 * (y * width + x);
    if (std::memcmp(baseline.data() + k, current.data() + k, 4) == 0) return false;
    return std::abs(pixel_delta(baseline, current, k, k, false)) > limit;
  };
  for (std::size_t n = 0; n < regions.size(); ++n) {
    const NoiseRegion& r = regions[n];
    std::atomic<std::uint64_t> differing{0}, gone{0}, added{0};
    par::pixel_chunks(r.width * r.height, r.height, ROW_CHUNK,
                      [&](std::uint64_t begin, std::uint64_t end) {
                        std::uint64_t d = 0, g = 0, a = 0;
                        for (std::uint64_t y = r.y + begin; y < r.y + end; ++y) {
                          const std::uint8_t* row = mask.data() + y * width;
                          for (std::uint64_t x = r.x; x < r.x + r.width; ++x) {
                            if (row[x] != 0) {
                              ++d;
                            } else if (!beyond(x, y)) {
                              continue;
                            }
                            g += !has_counterpart(pair.baseline(), pair.current(), x, y,
                                                  options.radius, limit);
                            a += !has_counterpart(pair.current(), pair.baseline(), x, y,
                                                  options.radius, limit);
                          }
                        }
                        differing += d;
                        gone += g;
                        added += a;
                      });
    NoiseFinding& f = findings[n];
    f.differing = differing;
    f.baseline_unmatched = gone;
    f.current_unmatched = added;
    f.excused = f.baseline_unmatched == 0 && f.current_unmatched == 0;
    f.reason = f.excused                ? EXCUSED[index]
               : f.current_unmatched == 0 ? BASELINE_GONE[index]
               : f.baseline_unmatched == 0 ? CURRENT_NEW[index]
                                          : BOTH[index];
  }
  return findings;
}

std::uint64_t count_unexcused(std::span<std::uint8_t> mask, std::uint64_t width,
                              std::span<const NoiseRegion> regions,
                              std::span<const NoiseFinding> findings) noexcept {
  std::uint64_t total = 0;
  for (const std::uint8_t b : mask) total += b != 0;
  // Pixels of regions that stay are marked first, so that an excused box
  // overlapping them cannot excuse them.
  auto mark = [&](bool excused, std::uint8_t to) {
    std::uint64_t marked = 0;
    for (std::size_t n = 0; n < regions.size() && n < findings.size(); ++n) {
      if (findings[n].excused != excused) continue;
      const NoiseRegion& r = regions[n];
      for (std::uint64_t y = r.y; y < r.y + r.height; ++y) {
        std::uint8_t* row = mask.data() + y * width;
        for (std::uint64_t x = r.x; x < r.x + r.width; ++x) {
          if (row[x] == 1) {
            row[x] = to;
            ++marked;
          }
        }
      }
    }
    return marked;
  };
  mark(false, UNEXCUSED);
  return total - mark(true, EXCUSED_PIXEL);
}

}  // namespace vexmire
