#include "ssim/ssim.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "common/checked.hpp"
#include "common/image.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "ssim/detail.hpp"

#if VX_X86_SIMD
#include <immintrin.h>
#endif

namespace vexmire {
namespace {

constexpr std::uint64_t PAD = SSIM_WINDOW / 2;
constexpr double WINDOW_AREA = static_cast<double>(SSIM_WINDOW * SSIM_WINDOW);

// Reflects c about the edge pixels of [0, n) without repeating them
// (-1 -> 1, n -> n - 2), as often as a wide window needs.
std::uint64_t mirror(std::int64_t c, std::int64_t n) {
  if (n == 1) return 0;
  while (c < 0 || c >= n) c = c < 0 ? -c : 2 * n - 2 - c;
  return static_cast<std::uint64_t>(c);
}

// Source index of every padded index along one axis.
std::unique_ptr<std::uint64_t[]> mirror_table(std::uint64_t n, std::uint64_t pad) {
  auto table = std::make_unique_for_overwrite<std::uint64_t[]>(n + 2 * pad);
  for (std::uint64_t k = 0; k < n + 2 * pad; ++k) {
    table[k] = mirror(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(pad),
                      static_cast<std::int64_t>(n));
  }
  return table;
}

double luma_of(const std::uint8_t* p) {
  return (static_cast<double>(p[0]) * 0.299 + static_cast<double>(p[1]) * 0.587) +
         static_cast<double>(p[2]) * 0.114;
}

// The luma of n RGBA pixels. The AVX2 build converts several pixels per
// instruction; each value is the same double.
VX_AVX2_CLONES void luma_run(const std::uint8_t* rgba, std::uint64_t n, double* out) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = luma_of(rgba + 4 * i);
}

// The luma of both images over the columns [begin, end) of one row, from
// RGBA bytes, from rows of RGBA bytes anywhere, or from luma planes; the
// streaming passes ask for it row by row.
struct RgbaLuma {
  const std::uint8_t* a;
  const std::uint8_t* b;
  std::uint64_t width;
  void operator()(std::uint64_t row, std::uint64_t begin, std::uint64_t end, double* x,
                  double* y) const {
    const std::uint64_t at = (row * width + begin) * 4;
    luma_run(a + at, end - begin, x);
    luma_run(b + at, end - begin, y);
  }
};

struct RowsLuma {
  const std::uint8_t* const* a;
  const std::uint8_t* const* b;
  void operator()(std::uint64_t row, std::uint64_t begin, std::uint64_t end, double* x,
                  double* y) const {
    luma_run(a[row] + begin * 4, end - begin, x);
    luma_run(b[row] + begin * 4, end - begin, y);
  }
};

// Row r of the stack is row r - starts[i] of block i, starts[i] <= r <
// starts[i + 1]; a search among the few blocks finds it.
struct BlocksLuma {
  const RowBlock* blocks;
  const std::uint64_t* starts;  // block count + 1 entries
  std::size_t count;
  std::uint64_t width;
  void operator()(std::uint64_t row, std::uint64_t begin, std::uint64_t end, double* x,
                  double* y) const {
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(starts, starts + count + 1, row) - starts) - 1;
    const std::uint64_t at = ((row - starts[i]) * width + begin) * 4;
    luma_run(blocks[i].baseline + at, end - begin, x);
    luma_run(blocks[i].current + at, end - begin, y);
  }
};

struct PlaneLuma {
  const double* a;
  const double* b;
  std::uint64_t width;
  void operator()(std::uint64_t row, std::uint64_t begin, std::uint64_t end, double* x,
                  double* y) const {
    std::memcpy(x, a + row * width + begin, (end - begin) * sizeof(double));
    std::memcpy(y, b + row * width + begin, (end - begin) * sizeof(double));
  }
};

// The moments of one table row: the summed-area rows of x, y, x*x, y*y and
// x*y, each `stride` doubles, one after the other.
constexpr std::uint64_t MAPS = 5;

// Four doubles, as GCC's portable vectors: each lane runs the same IEEE
// operations as the scalar code, so the lanes give the scalar bits. (No
// function takes or returns them, so that the plain build's calling
// convention is not involved.)
using Lanes = double __attribute__((vector_size(32)));
using LaneMask = std::int64_t __attribute__((vector_size(32)));

// x / 121 as the divider gives it, for a machine with FMA: q = x * r with
// r = RN(1/121) is within two ulps of x / 121, so its remainder x - q * 121
// is a small multiple of ulp(q) and exact in one FMA, and q + e * r (one
// more FMA, one rounding) lies within 2^-51 ulps of x / 121. That quotient
// is never nearer than ulp / 242 to a midpoint between two doubles (x is an
// even number of the quotient's half-ulps, 121 times a midpoint an odd
// number), so both round to the same double. Zero stays zero (its
// sign may change, which no later step can see: every later sum adds a
// positive constant).
struct Divide {
  void operator()(Lanes& x) const { x = x / WINDOW_AREA; }
};
#if VX_X86_SIMD
struct DivideByFma {
  __attribute__((target("avx2,fma"))) void operator()(Lanes& x) const {
    constexpr double r = 1.0 / WINDOW_AREA;
    const __m256d q = _mm256_mul_pd(x, _mm256_set1_pd(r));
    const __m256d e = _mm256_fnmadd_pd(q, _mm256_set1_pd(WINDOW_AREA), x);
    x = _mm256_fmadd_pd(e, _mm256_set1_pd(r), q);
  }
};
#endif

// Local SSIM values of one output row from the table rows S[y] (top) and
// S[y + 11] (bottom), four pixels at a time, then one at a time; `mean`
// divides four window sums by the window's area.
template <class Mean>
[[gnu::always_inline]] inline void local_values(const double* top, const double* bottom,
                                                std::uint64_t stride, double* out,
                                                std::uint64_t width, Mean mean) {
  constexpr std::uint64_t w = SSIM_WINDOW;
  const double* t[MAPS];
  const double* b[MAPS];
  for (std::uint64_t k = 0; k < MAPS; ++k) {
    t[k] = top + k * stride;
    b[k] = bottom + k * stride;
  }
  std::uint64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    Lanes m[MAPS];
    for (std::uint64_t k = 0; k < MAPS; ++k) {
      Lanes bw, tw, b0, t0;
      std::memcpy(&bw, b[k] + x + w, sizeof bw);
      std::memcpy(&tw, t[k] + x + w, sizeof tw);
      std::memcpy(&b0, b[k] + x, sizeof b0);
      std::memcpy(&t0, t[k] + x, sizeof t0);
      m[k] = ((bw - tw) - b0) + t0;
      mean(m[k]);
    }
    const Lanes mx = m[0], my = m[1];
    const Lanes vx = m[2] - mx * mx;
    const Lanes vy = m[3] - my * my;
    const Lanes cxy = m[4] - mx * my;
    const Lanes den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
    const Lanes num = ((2.0 * (mx * my)) + SSIM_C1) * ((2.0 * cxy) + SSIM_C2);
    // Lanes whose den is 0 divide by 1.0 and take 1.0 instead.
    const Lanes one = {1.0, 1.0, 1.0, 1.0};
    const LaneMask zero = den == 0.0;
    const Lanes q = num / (zero ? one : den);
    const Lanes v = zero ? one : q;
    std::memcpy(out + x, &v, sizeof v);
  }
  for (; x < width; ++x) {
    double m[MAPS];
    for (std::uint64_t k = 0; k < MAPS; ++k) {
      m[k] = (((b[k][x + w] - t[k][x + w]) - b[k][x]) + t[k][x]) / WINDOW_AREA;
    }
    const double mx = m[0], my = m[1];
    const double vx = m[2] - mx * mx;
    const double vy = m[3] - my * my;
    const double cxy = m[4] - mx * my;
    const double den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
    out[x] = den == 0.0 ? 1.0 : ((2.0 * (mx * my)) + SSIM_C1) * ((2.0 * cxy) + SSIM_C2) / den;
  }
}

VX_AVX2_CLONES void local_row_divide(const double* top, const double* bottom, std::uint64_t stride,
                                     double* out, std::uint64_t width) {
  local_values(top, bottom, stride, out, width, Divide{});
}

#if VX_X86_SIMD
__attribute__((target("avx2,fma"))) void local_row_fma(const double* top, const double* bottom,
                                                       std::uint64_t stride, double* out,
                                                       std::uint64_t width) {
  local_values(top, bottom, stride, out, width, DivideByFma{});
}

__attribute__((target("avx2,fma"))) void means_fma(const double* sums, double* means,
                                                   std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    Lanes v;
    std::memcpy(&v, sums + i, sizeof v);
    DivideByFma{}(v);
    std::memcpy(means + i, &v, sizeof v);
  }
}
#endif

// The divider is the bottleneck of the local values; a machine with FMA
// does without it for the means.
using LocalRow = void (*)(const double*, const double*, std::uint64_t, double*, std::uint64_t);
const LocalRow local_row = [] {
#if VX_X86_SIMD
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &local_row_fma;
#endif
  return &local_row_divide;
}();

// S[i] += S[i - 1] over the doubles [begin, end) of a table row.
VX_AVX2_CLONES void add_row(const double* __restrict above, double* __restrict row,
                            std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t e = begin; e < end; ++e) row[e] = above[e] + row[e];
}

// Table rows made per step: enough to keep the pool's tasks coarse, few
// enough that the ring stays near the cache.
constexpr std::uint64_t BAND_ROWS = 16;
// Rows per task of the row passes, doubles per task of the column pass.
constexpr std::uint64_t ROWS_PER_TASK = 2;
constexpr std::uint64_t COLUMNS_PER_TASK = 1024;
// Below this many pixels the pool is not worth its hand-offs.
constexpr std::uint64_t POOL_MIN_PIXELS = 1 << 16;

// The windowed score, streamed. The summed-area table of each moment map is
// built row by row exactly as defined (row prefix sums, then S[j + 1] =
// S[j] + prefix), but only the table rows still needed by an output row are
// kept, in a ring of two bands and 11 rows; each output row's local values
// are pooled into the one running sum as soon as its window is complete.
//
// Bands of table rows run as a pipeline of two steps per band, each a
// fork-join on the pool: (1) the local values of band b (independent per
// output row) together with the row prefix sums of band b + 1 (independent
// per row); (2) the pooling of band b's values, in pixel order on one thread,
// beside the accumulation of band b + 1 down the columns (independent per
// column). Every value is computed by the same operations in the same order
// whatever runs it.
template <class Luma>
double windowed_ssim(const Luma& luma, std::uint64_t width, std::uint64_t height, bool pool) {
  const std::uint64_t pw = width + 2 * PAD, ph = height + 2 * PAD;
  const std::uint64_t stride = pw + 1;  // one map's table row; column 0 is 0
  const std::uint64_t slot = MAPS * stride;
  const std::uint64_t band = BAND_ROWS;
  const std::uint64_t ring = 2 * band + SSIM_WINDOW;
  const auto cols = mirror_table(width, PAD);
  const auto rows = mirror_table(height, PAD);
  const auto table = std::make_unique_for_overwrite<double[]>(ring * slot);
  std::fill_n(table.get(), slot, 0.0);  // S[0]
  const auto local = std::make_unique_for_overwrite<double[]>(band * width);
  auto table_row = [&](std::uint64_t i) { return table.get() + (i % ring) * slot; };

  auto split = [pool](std::uint64_t n, std::uint64_t chunk, auto&& body) {
    if (pool) {
      par::parallel_chunks(n, chunk, body);
    } else {
      body(std::uint64_t{0}, n);
    }
  };

  // Row prefix sums of padded rows [j0, j1) into table rows j0 + 1 ... j1.
  // The luma of padded row j into px and py (pw values each); the borders
  // mirror into the row itself (width >= 11 > PAD).
  auto padded_row = [&](std::uint64_t j, double* px, double* py) {
    luma(rows[j], 0, width, px + PAD, py + PAD);
    for (std::uint64_t k = 0; k < PAD; ++k) {
      px[k] = px[PAD + cols[k]];
      py[k] = py[PAD + cols[k]];
    }
    for (std::uint64_t k = PAD + width; k < pw; ++k) {
      px[k] = px[PAD + cols[k]];
      py[k] = py[PAD + cols[k]];
    }
  };
  // Row prefix sums of padded rows [j0, j1) into table rows j0 + 1 ... j1,
  // two rows at a time so that their ten running sums overlap.
  auto prefix_rows = [&](std::uint64_t j0, std::uint64_t j1) {
    const auto padded = std::make_unique_for_overwrite<double[]>(4 * pw);
    double *px = padded.get(), *py = px + pw, *qx = py + pw, *qy = qx + pw;
    for (std::uint64_t j = j0; j < j1; j += 2) {
      const bool pair = j + 1 < j1;
      padded_row(j, px, py);
      if (pair) padded_row(j + 1, qx, qy);
      double* s[2][MAPS];
      for (std::uint64_t h = 0; h < 2; ++h) {
        for (std::uint64_t m = 0; m < MAPS; ++m) {
          s[h][m] = table_row(j + 1 + h) + m * stride;
          if (h == 0 || pair) s[h][m][0] = 0.0;
        }
      }
      double rx = 0.0, ry = 0.0, rxx = 0.0, ryy = 0.0, rxy = 0.0;
      if (pair) {
        double ux = 0.0, uy = 0.0, uxx = 0.0, uyy = 0.0, uxy = 0.0;
        for (std::uint64_t k = 0; k < pw; ++k) {
          const double x = px[k], y = py[k], x2 = qx[k], y2 = qy[k];
          rx += x;
          ry += y;
          rxx += x * x;
          ryy += y * y;
          rxy += x * y;
          ux += x2;
          uy += y2;
          uxx += x2 * x2;
          uyy += y2 * y2;
          uxy += x2 * y2;
          s[0][0][k + 1] = rx;
          s[0][1][k + 1] = ry;
          s[0][2][k + 1] = rxx;
          s[0][3][k + 1] = ryy;
          s[0][4][k + 1] = rxy;
          s[1][0][k + 1] = ux;
          s[1][1][k + 1] = uy;
          s[1][2][k + 1] = uxx;
          s[1][3][k + 1] = uyy;
          s[1][4][k + 1] = uxy;
        }
      } else {
        for (std::uint64_t k = 0; k < pw; ++k) {
          const double x = px[k], y = py[k];
          rx += x;
          ry += y;
          rxx += x * x;
          ryy += y * y;
          rxy += x * y;
          s[0][0][k + 1] = rx;
          s[0][1][k + 1] = ry;
          s[0][2][k + 1] = rxx;
          s[0][3][k + 1] = ryy;
          s[0][4][k + 1] = rxy;
        }
      }
    }
  };

  // Band b holds table rows (first(b), first(b + 1)] and the output rows
  // whose window closes in it.
  const std::uint64_t bands = par::chunk_count(ph, band);
  auto first = [&](std::uint64_t b) { return std::min(ph, b * band); };
  auto first_output = [&](std::uint64_t b) {
    const std::uint64_t i = first(b);
    return std::min(height, i > SSIM_WINDOW - 1 ? i - (SSIM_WINDOW - 1) : 0);
  };
  auto accumulate = [&](std::uint64_t b) {
    split(slot, COLUMNS_PER_TASK, [&](std::uint64_t e0, std::uint64_t e1) {
      for (std::uint64_t i = first(b) + 1; i <= first(b + 1); ++i) {
        add_row(table_row(i - 1), table_row(i), e0, e1);
      }
    });
  };
  // Step 1 of band b: output rows [0, n_local) of the band, then the rows of
  // band b + 1, as one range of items.
  auto step_rows = [&](std::uint64_t b) {
    const std::uint64_t y0 = first_output(b);
    const std::uint64_t n_local = first_output(b + 1) - y0;
    const std::uint64_t j0 = first(b + 1);
    const std::uint64_t n_prefix = first(b + 2) - j0;
    split(n_local + n_prefix, ROWS_PER_TASK, [&](std::uint64_t a, std::uint64_t c) {
      for (std::uint64_t y = y0 + a; y < y0 + std::min(c, n_local); ++y) {
        local_row(table_row(y), table_row(y + SSIM_WINDOW), stride, local.get() + (y - y0) * width,
                  width);
      }
      if (c > n_local) prefix_rows(j0 + std::max(a, n_local) - n_local, j0 + c - n_local);
    });
    return n_local * width;
  };

  // One running sum in pixel order: the score must not depend on threads.
  double sum = 0.0;
  auto pool_values = [&](std::uint64_t count) {
    const double* values = local.get();
    for (std::uint64_t i = 0; i < count; ++i) sum += values[i];
  };

  split(first(1), ROWS_PER_TASK, [&](std::uint64_t a, std::uint64_t c) { prefix_rows(a, c); });
  accumulate(0);
  for (std::uint64_t b = 0; b < bands; ++b) {
    par::check_stop();
    const std::uint64_t count = step_rows(b);
    if (pool) {
      par::fork_join([&] { pool_values(count); }, [&] { accumulate(b + 1); });
    } else {
      pool_values(count);
      accumulate(b + 1);
    }
  }
  return sum / static_cast<double>(width * height);
}

// Pixels per step of the global path.
constexpr std::uint64_t GLOBAL_CHUNK = 4096;

// Calls body(x, y, n) over the luma of all pixels in index order, in runs of
// at most GLOBAL_CHUNK.
template <class Luma, class Body>
void for_each_run(const Luma& luma, std::uint64_t width, std::uint64_t height, double* x, double* y,
                  Body&& body) {
  for (std::uint64_t r = 0; r < height; ++r) {
    for (std::uint64_t begin = 0; begin < width; begin += GLOBAL_CHUNK) {
      par::check_stop();
      const std::uint64_t end = std::min(width, begin + GLOBAL_CHUNK);
      luma(r, begin, end, x, y);
      body(end - begin);
    }
  }
}

// One window over the whole image, in two passes over the pixels: the
// means, then the centred second moments. Each sum runs in index order.
template <class Luma>
double global_ssim(const Luma& luma, std::uint64_t width, std::uint64_t height) {
  const auto buffer = std::make_unique_for_overwrite<double[]>(2 * GLOBAL_CHUNK);
  double* x = buffer.get();
  double* y = x + GLOBAL_CHUNK;
  const double count = static_cast<double>(width * height);
  double sx = 0.0, sy = 0.0;
  for_each_run(luma, width, height, x, y, [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      sx += x[i];
      sy += y[i];
    }
  });
  const double mx = sx / count, my = sy / count;
  double vx = 0.0, vy = 0.0, cxy = 0.0;
  for_each_run(luma, width, height, x, y, [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const double dx = x[i] - mx, dy = y[i] - my;
      vx += dx * dx;
      vy += dy * dy;
      cxy += dx * dy;
    }
  });
  vx /= count;
  vy /= count;
  cxy /= count;
  const double den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
  if (den == 0.0) return 1.0;
  return ((2.0 * mx) * my + SSIM_C1) * ((2.0 * cxy) + SSIM_C2) / den;
}

template <class Luma>
double score(const Luma& luma, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return 1.0;
  const bool pool = width * height >= POOL_MIN_PIXELS;
  const double raw = width >= SSIM_WINDOW && height >= SSIM_WINDOW
                         ? windowed_ssim(luma, width, height, pool)
                         : global_ssim(luma, width, height);
  if (!std::isfinite(raw)) return 0.0;
  if (raw < 0.0) return 0.0;
  if (raw > 1.0) return 1.0;
  return raw;
}

// A map of width x height doubles that is written in full before it is read.
using Plane = std::unique_ptr<double[]>;

// box_mean over the plane whose value at flat index i is cell(i). Products
// of two planes are formed here as each padded row is filled, so the
// product planes never exist whole; every cell is the same double either way.
template <class Cell>
Plane box_mean_of(Cell cell, std::uint64_t width, std::uint64_t height, std::uint64_t window) {
  const std::uint64_t pad = window / 2;
  const std::uint64_t pw = width + 2 * pad, ph = height + 2 * pad;
  const std::uint64_t sw = pw + 1;
  const auto cols = mirror_table(width, pad);
  const auto rows = mirror_table(height, pad);

  // The summed-area table S of the mirrored plane, built row by row in the
  // fixed order below so that the maps are bit-reproducible. Output row y
  // reads only S[y] and S[y + window], so a ring of window + 1 table rows
  // stands in for the whole table, and padded cells are read as they are
  // summed instead of being stored.
  const std::uint64_t ring = window + 1;
  auto table = std::make_unique<double[]>(sw * ring);  // S[0] = 0
  Plane out = std::make_unique_for_overwrite<double[]>(width * height);
  const double area = static_cast<double>(window * window);
  for (std::uint64_t j = 0; j < ph; ++j) {
    par::check_stop();
    const std::uint64_t base = rows[j] * width;
    const double* above = table.get() + (j % ring) * sw;
    double* row = table.get() + ((j + 1) % ring) * sw;
    row[0] = 0.0;
    double running = 0.0;
    for (std::uint64_t k = 0; k < pw; ++k) {
      running += cell(base + cols[k]);
      row[k + 1] = above[k + 1] + running;
    }
    if (j + 1 < window || j + 1 - window >= height) continue;
    const std::uint64_t y = j + 1 - window;
    const double* top = table.get() + (y % ring) * sw;
    const double* bottom = row;
    double* dst = out.get() + y * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      dst[x] = (((bottom[x + window] - top[x + window]) - bottom[x]) + top[x]) / area;
    }
  }
  return out;
}

}  // namespace

bool ssim_detail::means_without_divider(const double* sums, double* means, std::size_t n) {
#if VX_X86_SIMD
  if (local_row == &local_row_fma) {
    means_fma(sums, means, n);
    return true;
  }
#endif
  (void)sums, (void)means, (void)n;
  return false;
}

std::vector<double> luma_plane(std::span<const std::uint8_t> rgba) {
  std::vector<double> out(rgba.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = luma_of(rgba.data() + 4 * i);
  return out;
}

std::vector<double> box_mean(std::span<const double> plane, std::uint64_t width,
                             std::uint64_t height, std::uint64_t window) {
  const double* p = plane.data();
  const Plane out = box_mean_of([p](std::uint64_t i) { return p[i]; }, width, height, window);
  return std::vector<double>(out.get(), out.get() + width * height);
}

double luma_ssim(std::span<const double> x, std::span<const double> y, std::uint64_t width,
                 std::uint64_t height) {
  return score(PlaneLuma{x.data(), y.data(), width}, width, height);
}

Result<double> ssim_score(std::span<const std::uint8_t> baseline,
                          std::span<const std::uint8_t> current, std::uint64_t width,
                          std::uint64_t height) {
  VX_ASSIGN(const ImagePair pair, ImagePair::make(baseline, current, width, height));
  return score(RgbaLuma{pair.baseline().data(), pair.current().data(), width}, width, height);
}

Result<double> ssim_of_rows(std::span<const std::uint8_t* const> baseline_rows,
                            std::span<const std::uint8_t* const> current_rows,
                            std::uint64_t width) {
  if (!pixel_count(width, baseline_rows.size())) {
    return fail(CompareError::dimensions_overflow());
  }
  if (current_rows.size() != baseline_rows.size()) {
    return fail(CompareError::invalid_buffer_length(baseline_rows.size() * width * 4,
                                                    current_rows.size() * width * 4, width,
                                                    baseline_rows.size()));
  }
  return score(RowsLuma{baseline_rows.data(), current_rows.data()}, width, baseline_rows.size());
}

Result<double> ssim_of_blocks(std::span<const RowBlock> blocks, std::uint64_t width) {
  // Blocks without rows are dropped, so that every search lands on a block
  // that holds the row.
  std::vector<RowBlock> kept;
  std::vector<std::uint64_t> starts{0};
  for (const RowBlock& b : blocks) {
    if (b.rows == 0) continue;
    const auto end = checked_add(starts.back(), b.rows);
    if (!end) return fail(CompareError::dimensions_overflow());
    kept.push_back(b);
    starts.push_back(*end);
  }
  if (!pixel_count(width, starts.back())) return fail(CompareError::dimensions_overflow());
  return score(BlocksLuma{kept.data(), starts.data(), kept.size(), width}, width, starts.back());
}

}  // namespace vexmire
