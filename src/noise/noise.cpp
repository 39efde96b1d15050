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

// A thin stroke drawn at another sub-pixel offset spreads over two pixels
// (or gathers from two into one): no single pixel matches, but a pair of
// pixels holding this one, side by side, one above the other or diagonal,
// carries the colour mass of a pair along the same line that holds the same
// pixel in the other image. Drawn half a pixel over with the rasteriser's
// contrast, a stem spreads over three pixels in one image and two in the
// other, and text placed at a fraction of a pixel may also land a whole
// pixel over: a run of three to five pixels holding this one carries the
// mass of the run `shift` away in the other image, its ink moved by at most
// one pixel within it. Lighter or darker ink changes the mass, and a glyph
// that changes shape moves its ink further than a run allows.
bool spread_to_neighbour(const ImageView& from, const ImageView& to, std::uint64_t x,
                         std::uint64_t y, double limit, Shift shift) noexcept {
  const std::int64_t width = static_cast<std::int64_t>(from.width());
  const std::int64_t height = static_cast<std::int64_t>(from.height());
  const std::int64_t px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  auto inside = [&](std::int64_t u, std::int64_t v) {
    return u >= 0 && v >= 0 && u < width && v < height;
  };
  auto at = [&](const ImageView& image, std::int64_t u, std::int64_t v) {
    return to_yiq(image.data() + 4 * (v * width + u));
  };
  const Yiq f = at(from, px, py), t = at(to, px, py);
  constexpr std::array<std::array<int, 2>, 4> AXES = {{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};
  for (const auto& [ex, ey] : AXES) {
    const bool before = inside(px - ex, py - ey), after = inside(px + ex, py + ey);
    if (!before && !after) continue;
    // The pairs (p - e, p) and (p, p + e) of each image, where they exist.
    std::array<Yiq, 2> from_pairs, to_pairs;
    int n = 0;
    if (before) {
      from_pairs[n] = sum(f, at(from, px - ex, py - ey));
      to_pairs[n++] = sum(t, at(to, px - ex, py - ey));
    }
    if (after) {
      from_pairs[n] = sum(f, at(from, px + ex, py + ey));
      to_pairs[n++] = sum(t, at(to, px + ex, py + ey));
    }
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const Yiq d = minus(from_pairs[a], to_pairs[b]);
        if (weighted_dot(d, d) <= limit) return true;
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
  for (int length = MIN_RUN; length <= MAX_RUN; ++length) {
    for (const auto& [ex, ey] : AXES) {
      // Every run of `length` along the axis that holds p, and the run of the
      // other image `shift` away; their masses summed from the first pixel on.
      for (int k = length - 1; k >= 0; --k) {
        const std::int64_t sx = px - k * ex, sy = py - k * ey;
        const std::int64_t tx = sx + shift.dx, ty = sy + shift.dy;
        // A shift with a part along the run already moves the ink a pixel
        // that way: within the run it may then move three quarters of one,
        // so that a stroke two pixels over stays refused.
        const bool along = (ex != 0 && shift.dx != 0) || (ey != 0 && shift.dy != 0);
        const std::int64_t last = length - 1;
        if (!inside(sx, sy) || !inside(sx + last * ex, sy + last * ey) || !inside(tx, ty) ||
            !inside(tx + last * ex, ty + last * ey)) {
          continue;
        }
        std::array<Yiq, MAX_RUN> from_run, to_run;
        Yiq from_mass{}, to_mass{};
        for (int i = 0; i < length; ++i) {
          from_run[i] = at(from, sx + i * ex, sy + i * ey);
          to_run[i] = at(to, tx + i * ex, ty + i * ey);
          from_mass = sum(from_mass, from_run[i]);
          to_mass = sum(to_mass, to_run[i]);
        }
        const Yiq d = minus(from_mass, to_mass);
        if (weighted_dot(d, d) <= limit &&
            moved_within_a_pixel(from_run.data(), to_run.data(), length, along ? 0.75 : 1.0)) {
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
  return spread_to_neighbour(from, to, x, y, limit, shift);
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
  // The whole region is judged with one shift for its runs: no shift first,
  // then the eight of one pixel. Text placed at a fraction of a pixel moves
  // as one, so a single shift explains all of it; a changed glyph needs its
  // parts explained by different shifts and finds no single one.
  constexpr std::array<Shift, 9> SHIFTS = {
      {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
  for (std::size_t n = 0; n < regions.size(); ++n) {
    const NoiseRegion& r = regions[n];
    NoiseFinding& f = findings[n];
    for (const Shift shift : SHIFTS) {
      // The unshifted pass counts for the finding; a shifted one only asks
      // whether every pixel is explained, and stops at the first that is not
      // (which pixel that is may vary, the answer does not).
      const bool counting = shift.dx == 0 && shift.dy == 0;
      const Shift back{-shift.dx, -shift.dy};
      std::atomic<std::uint64_t> differing{0}, gone{0}, added{0};
      std::atomic<bool> failed{false};
      par::pixel_chunks(
          r.width * r.height, r.height, ROW_CHUNK, [&](std::uint64_t begin, std::uint64_t end) {
            std::uint64_t d = 0, g = 0, a = 0;
            for (std::uint64_t y = r.y + begin; y < r.y + end; ++y) {
              if (!counting && failed.load(std::memory_order_relaxed)) return;
              const std::uint8_t* row = mask.data() + y * width;
              for (std::uint64_t x = r.x; x < r.x + r.width; ++x) {
                if (row[x] != 0) {
                  ++d;
                } else if (!beyond(x, y)) {
                  continue;
                }
                g += !has_counterpart(pair.baseline(), pair.current(), x, y, options.radius,
                                      limit, shift);
                a += !has_counterpart(pair.current(), pair.baseline(), x, y, options.radius,
                                      limit, back);
                if (!counting && g + a != 0) {
                  failed.store(true, std::memory_order_relaxed);
                  return;
                }
              }
            }
            differing += d;
            gone += g;
            added += a;
          });
      if (counting) {
        f.differing = differing;
        f.baseline_unmatched = gone;
        f.current_unmatched = added;
        if (gone == 0 && added == 0) break;
      } else if (!failed) {
        // Explained with this shift; the finding keeps the unshifted count of
        // differing pixels.
        f.baseline_unmatched = 0;
        f.current_unmatched = 0;
        break;
      }
    }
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
