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

// Asks for the cache lines of n bytes from p ahead of their use: a strip
// reads a short piece of each row, too short for the processor to see the
// stream in time.
void prefetch(const void* p, std::uint64_t n) {
  const auto* bytes = static_cast<const char*>(p);
  for (std::uint64_t i = 0; i < n; i += 64) __builtin_prefetch(bytes + i);
  if (n != 0) __builtin_prefetch(bytes + n - 1);
}

// The luma of both images over the columns [begin, end) of one row, from
// RGBA bytes, from rows of RGBA bytes anywhere, or from luma planes; the
// streaming passes ask for it row by row, and call `ahead` a few rows
// before.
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
  void ahead(std::uint64_t row, std::uint64_t begin, std::uint64_t end) const {
    const std::uint64_t at = (row * width + begin) * 4;
    prefetch(a + at, (end - begin) * 4);
    prefetch(b + at, (end - begin) * 4);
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
  void ahead(std::uint64_t row, std::uint64_t begin, std::uint64_t end) const {
    prefetch(a[row] + begin * 4, (end - begin) * 4);
    prefetch(b[row] + begin * 4, (end - begin) * 4);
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
  void ahead(std::uint64_t row, std::uint64_t begin, std::uint64_t end) const {
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(starts, starts + count + 1, row) - starts) - 1;
    const std::uint64_t at = ((row - starts[i]) * width + begin) * 4;
    prefetch(blocks[i].baseline + at, (end - begin) * 4);
    prefetch(blocks[i].current + at, (end - begin) * 4);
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
  void ahead(std::uint64_t, std::uint64_t, std::uint64_t) const {}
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
  VX_AVX2_FMA void operator()(Lanes& x) const {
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
VX_AVX2_FMA void local_row_fma(const double* top, const double* bottom,
                                                       std::uint64_t stride, double* out,
                                                       std::uint64_t width) {
  local_values(top, bottom, stride, out, width, DivideByFma{});
}

VX_AVX2_FMA void means_fma(const double* sums, double* means,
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
  if (simd::has_avx2_fma()) return &local_row_fma;
#endif
  return &local_row_divide;
}();

// Padded rows per tile, and the widest strip. A strip's table rows (13 x 5
// x ~1930 doubles) stay in a 2 MiB L2; narrower strips measured slower on
// one thread (more, shorter pieces of rows to fetch), so an image is cut
// into as few strips as the pool needs, at least two.
constexpr std::uint64_t TILE_ROWS = 32;
constexpr std::uint64_t STRIP_COLUMNS = 1920;
constexpr std::uint64_t MIN_STRIPS = 2;
// Table rows a strip keeps: S[y] ... S[y + 11] and one more, as rows are
// made two at a time.
constexpr std::uint64_t RING = SSIM_WINDOW + 2;
// How many rows ahead a tile asks for its pixels.
constexpr std::uint64_t LUMA_AHEAD = 8;

// The windowed score, streamed in tiles. The summed-area table of each
// moment map is built exactly as defined (running sums along each padded
// row, then S[j + 1] = S[j] + running sum), but the columns are cut into
// strips and the rows into tiles. A strip keeps only its own last table
// rows; its running sums start from the sums the strip to its left reached
// at its edge (the carries), and it runs them 10 columns past its own edge,
// the same additions the next strip makes, so that its last windows close.
// Each output row's local values are written as soon as its window closes.
//
// Tile (k, s) needs tile (k, s - 1) (the carries) and tile (k - 1, s) (the
// table rows above), so the tiles run by anti-diagonals k + s = d, each a
// step on the pool; the same step sums the local values of the tile row
// that the previous step completed, in pixel order on one thread. Every
// value is computed by the same operations in the same order whatever runs
// it, so the score does not depend on the threads.
template <class Luma>
double windowed_ssim(const Luma& luma, std::uint64_t width, std::uint64_t height,
                     std::uint64_t strip_columns, std::uint64_t tile_rows) {
  const std::uint64_t ph = height + 2 * PAD;
  const auto cols = mirror_table(width, PAD);
  const auto rows = mirror_table(height, PAD);
  const std::uint64_t strips =
      std::min(width, std::max(MIN_STRIPS, par::chunk_count(width, strip_columns)));
  const std::uint64_t tiles = par::chunk_count(ph, tile_rows);
  // Strip s holds output columns [edge(s), edge(s + 1)).
  auto edge = [&](std::uint64_t s) { return s * width / strips; };

  // Strip s's ring: RING table rows of MAPS runs of (columns + 11) doubles,
  // table columns edge(s) ... edge(s + 1) + 10; S[0] is 0.
  const std::uint64_t ring_doubles = RING * MAPS * (width + SSIM_WINDOW * strips);
  const auto rings = std::make_unique_for_overwrite<double[]>(ring_doubles);
  auto ring_of = [&](std::uint64_t s) {
    return rings.get() + RING * MAPS * (edge(s) + SSIM_WINDOW * s);
  };
  for (std::uint64_t s = 0; s < strips; ++s) {
    std::fill_n(ring_of(s), MAPS * (edge(s + 1) - edge(s) + SSIM_WINDOW), 0.0);
  }
  // The carries into strip s of the tile rows of k: [k % 2][s][row][map].
  const std::uint64_t carry_doubles = strips * tile_rows * MAPS;
  const auto carries = std::make_unique_for_overwrite<double[]>(2 * carry_doubles);
  auto carry_of = [&](std::uint64_t k, std::uint64_t s) {
    return carries.get() + (k % 2) * carry_doubles + s * tile_rows * MAPS;
  };
  // The local values of the output rows whose windows close in the padded
  // rows of k, one slot per tile row in flight: the last tile of row k
  // runs strips - 1 steps after its first one, and its sum one step later.
  const std::uint64_t slot_doubles = tile_rows * width;
  const auto local = std::make_unique_for_overwrite<double[]>((strips + 1) * slot_doubles);
  auto local_of = [&](std::uint64_t k) { return local.get() + (k % (strips + 1)) * slot_doubles; };

  auto tile = [&](std::uint64_t k, std::uint64_t s) {
    const std::uint64_t x0 = edge(s), x1 = edge(s + 1);
    const std::uint64_t n = x1 - x0;          // output columns
    const std::uint64_t m = n + 2 * PAD;      // padded columns summed: x0 ... x1 + 9
    const std::uint64_t span = n + SSIM_WINDOW;  // one map's table row
    double* const ring = ring_of(s);
    auto table_row = [&](std::uint64_t t) { return ring + (t % RING) * MAPS * span; };
    const double* carry_in = s > 0 ? carry_of(k, s) : nullptr;
    double* carry_out = s + 1 < strips ? carry_of(k, s + 1) : nullptr;
    double* const out = local_of(k);

    // The luma of padded row j, columns x0 ... x1 + 9, into px and py: the
    // image's columns, then the mirrored ones, which lie among them.
    const std::uint64_t inner0 = std::max(x0, PAD), inner1 = std::min(x1 + 2 * PAD, width + PAD);
    auto padded_row = [&](std::uint64_t j, double* px, double* py) {
      luma(rows[j], inner0 - PAD, inner1 - PAD, px + (inner0 - x0), py + (inner0 - x0));
      for (std::uint64_t c = x0; c < std::min(PAD, x1 + 2 * PAD); ++c) {
        px[c - x0] = px[cols[c] + PAD - x0];
        py[c - x0] = py[cols[c] + PAD - x0];
      }
      for (std::uint64_t c = std::max(x0, width + PAD); c < x1 + 2 * PAD; ++c) {
        px[c - x0] = px[cols[c] + PAD - x0];
        py[c - x0] = py[cols[c] + PAD - x0];
      }
    };
    const auto padded = std::make_unique_for_overwrite<double[]>(4 * m);
    double *px = padded.get(), *py = px + m, *qx = py + m, *qy = qx + m;

    const std::uint64_t j0 = k * tile_rows, j1 = std::min(ph, j0 + tile_rows);
    for (std::uint64_t j = j0; j < j1; j += 2) {
      const bool pair = j + 1 < j1;
      for (std::uint64_t f = j + LUMA_AHEAD; f < std::min(j + LUMA_AHEAD + 2, j1); ++f) {
        luma.ahead(rows[f], inner0 - PAD, inner1 - PAD);
      }
      padded_row(j, px, py);
      if (pair) padded_row(j + 1, qx, qy);
      const double* a = table_row(j);  // S[j]; S[j + 1] into p, S[j + 2] into q
      double* p = table_row(j + 1);
      double* q = table_row(j + 2);
      const double* a0 = a;
      const double* a1 = a + span;
      const double* a2 = a + 2 * span;
      const double* a3 = a + 3 * span;
      const double* a4 = a + 4 * span;
      double *p0 = p, *p1 = p + span, *p2 = p + 2 * span, *p3 = p + 3 * span, *p4 = p + 4 * span;
      double *q0 = q, *q1 = q + span, *q2 = q + 2 * span, *q3 = q + 3 * span, *q4 = q + 4 * span;
      const std::uint64_t r = j - j0;
      double rx = 0.0, ry = 0.0, rxx = 0.0, ryy = 0.0, rxy = 0.0;
      double ux = 0.0, uy = 0.0, uxx = 0.0, uyy = 0.0, uxy = 0.0;
      if (carry_in != nullptr) {
        const double* c = carry_in + r * MAPS;
        rx = c[0], ry = c[1], rxx = c[2], ryy = c[3], rxy = c[4];
        if (pair) {
          ux = c[5], uy = c[6], uxx = c[7], uyy = c[8], uxy = c[9];
        }
      }
      // Table column x0 adds the running sums up to padded column x0 - 1.
      p0[0] = a0[0] + rx, p1[0] = a1[0] + ry, p2[0] = a2[0] + rxx;
      p3[0] = a3[0] + ryy, p4[0] = a4[0] + rxy;
      if (pair) {
        // Two rows at a time, so that their ten running sums overlap.
        auto run = [&](std::uint64_t c0, std::uint64_t c1) {
          for (std::uint64_t c = c0; c < c1; ++c) {
            const double x = px[c], y = py[c], x2 = qx[c], y2 = qy[c];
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
            p0[c + 1] = a0[c + 1] + rx;
            p1[c + 1] = a1[c + 1] + ry;
            p2[c + 1] = a2[c + 1] + rxx;
            p3[c + 1] = a3[c + 1] + ryy;
            p4[c + 1] = a4[c + 1] + rxy;
            q0[c + 1] = p0[c + 1] + ux;
            q1[c + 1] = p1[c + 1] + uy;
            q2[c + 1] = p2[c + 1] + uxx;
            q3[c + 1] = p3[c + 1] + uyy;
            q4[c + 1] = p4[c + 1] + uxy;
          }
        };
        q0[0] = p0[0] + ux, q1[0] = p1[0] + uy, q2[0] = p2[0] + uxx;
        q3[0] = p3[0] + uyy, q4[0] = p4[0] + uxy;
        run(0, n);
        if (carry_out != nullptr) {
          double* c = carry_out + r * MAPS;
          c[0] = rx, c[1] = ry, c[2] = rxx, c[3] = ryy, c[4] = rxy;
          c[5] = ux, c[6] = uy, c[7] = uxx, c[8] = uyy, c[9] = uxy;
        }
        run(n, m);
      } else {
        auto run = [&](std::uint64_t c0, std::uint64_t c1) {
          for (std::uint64_t c = c0; c < c1; ++c) {
            const double x = px[c], y = py[c];
            rx += x;
            ry += y;
            rxx += x * x;
            ryy += y * y;
            rxy += x * y;
            p0[c + 1] = a0[c + 1] + rx;
            p1[c + 1] = a1[c + 1] + ry;
            p2[c + 1] = a2[c + 1] + rxx;
            p3[c + 1] = a3[c + 1] + ryy;
            p4[c + 1] = a4[c + 1] + rxy;
          }
        };
        run(0, n);
        if (carry_out != nullptr) {
          double* c = carry_out + r * MAPS;
          c[0] = rx, c[1] = ry, c[2] = rxx, c[3] = ryy, c[4] = rxy;
        }
        run(n, m);
      }
      // Output row t - 11 closes with table row t.
      for (std::uint64_t t = j + 1; t <= j + (pair ? 2 : 1); ++t) {
        if (t < SSIM_WINDOW || t - SSIM_WINDOW >= height) continue;
        local_row(table_row(t - SSIM_WINDOW), table_row(t), span, out + (t - 1 - j0) * width + x0,
                  n);
      }
    }
  };

  // One running sum in pixel order: the score must not depend on threads.
  double sum = 0.0;
  auto sum_tile_row = [&](std::uint64_t k) {
    const std::uint64_t j0 = k * tile_rows, j1 = std::min(ph, j0 + tile_rows);
    const double* values = local_of(k);
    // Padded row j closes output row j - 10.
    const std::uint64_t first = std::max(j0, SSIM_WINDOW - 1);
    const std::uint64_t last = std::min(j1, height + SSIM_WINDOW - 1);
    for (std::uint64_t j = first; j < last; ++j) {
      const double* row = values + (j - j0) * width;
      for (std::uint64_t x = 0; x < width; ++x) sum += row[x];
    }
  };

  for (std::uint64_t d = 0; d < tiles + strips; ++d) {
    par::check_stop();
    const std::uint64_t s_first = d >= tiles ? d - tiles + 1 : 0;
    const std::uint64_t s_end = std::min(d + 1, strips);
    const bool sums = d >= strips;  // tile row d - strips is complete
    const std::uint64_t tasks = (s_end > s_first ? s_end - s_first : 0) + (sums ? 1 : 0);
    par::pixel_chunks(width * height, tasks, 1, [&](std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t i = b; i < e; ++i) {
        if (sums && i == 0) {
          sum_tile_row(d - strips);
        } else {
          const std::uint64_t s = s_first + i - (sums ? 1 : 0);
          tile(d - s, s);
        }
      }
    });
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
  const double raw = width >= SSIM_WINDOW && height >= SSIM_WINDOW
                         ? windowed_ssim(luma, width, height, STRIP_COLUMNS, TILE_ROWS)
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
  if (simd::has_avx2_fma()) {
    means_fma(sums, means, n);
    return true;
  }
#endif
  (void)sums, (void)means, (void)n;
  return false;
}

double ssim_detail::tiled_windowed(const double* x, const double* y, std::uint64_t width,
                                   std::uint64_t height, std::uint64_t strip_columns,
                                   std::uint64_t tile_rows) {
  return windowed_ssim(PlaneLuma{x, y, width}, width, height, strip_columns, tile_rows);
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
