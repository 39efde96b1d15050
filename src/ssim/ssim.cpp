#include "ssim/ssim.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "common/checked.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

// Pixels between two looks at the stop request in flat loops.
constexpr std::size_t STOP_CHECK_ITEMS = 1 << 16;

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

struct Moments {
  Plane mx, my, exx, eyy, exy;
};

// The five moment maps. Each map is made by one task with the sequential
// box mean, so the maps are the same however the tasks are scheduled.
Moments moment_maps(std::span<const double> x, std::span<const double> y, std::uint64_t width,
                    std::uint64_t height, MomentMaps where) {
  Moments m;
  const double* px = x.data();
  const double* py = y.data();
  auto box = [&](auto cell) { return box_mean_of(cell, width, height, SSIM_WINDOW); };
  auto means = [&](auto&& run) {
    run([&] { m.mx = box([px](std::uint64_t i) { return px[i]; }); },
        [&] { m.my = box([py](std::uint64_t i) { return py[i]; }); });
  };
  auto second_moments = [&](auto&& run) {
    run([&] { m.exx = box([px](std::uint64_t i) { return px[i] * px[i]; }); },
        [&] {
          run([&] { m.eyy = box([py](std::uint64_t i) { return py[i] * py[i]; }); },
              [&] { m.exy = box([px, py](std::uint64_t i) { return px[i] * py[i]; }); });
        });
  };

  if (where == MomentMaps::on_pool) {
    auto fork = [](auto&& a, auto&& b) { par::fork_join(a, b); };
    par::fork_join([&] { means(fork); }, [&] { second_moments(fork); });
  } else {
    auto in_turn = [](auto&& a, auto&& b) {
      a();
      b();
    };
    means(in_turn);
    second_moments(in_turn);
  }
  return m;
}

double windowed_ssim(std::span<const double> x, std::span<const double> y, std::uint64_t width,
                     std::uint64_t height, MomentMaps where) {
  const Moments m = moment_maps(x, y, width, height, where);
  const std::size_t n = x.size();
  // One running sum in pixel order: the score must not depend on threads.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % STOP_CHECK_ITEMS == 0) par::check_stop();
    const double mx = m.mx[i], my = m.my[i];
    const double vx = m.exx[i] - mx * mx;
    const double vy = m.eyy[i] - my * my;
    const double cxy = m.exy[i] - mx * my;
    const double den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
    sum += den == 0.0 ? 1.0 : ((2.0 * (mx * my)) + SSIM_C1) * ((2.0 * cxy) + SSIM_C2) / den;
  }
  return sum / static_cast<double>(n);
}

double global_ssim(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  const double count = static_cast<double>(n);
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % STOP_CHECK_ITEMS == 0) par::check_stop();
    sx += x[i];
    sy += y[i];
  }
  const double mx = sx / count, my = sy / count;
  double vx = 0.0, vy = 0.0, cxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % STOP_CHECK_ITEMS == 0) par::check_stop();
    const double dx = x[i] - mx, dy = y[i] - my;
    vx += dx * dx;
    vy += dy * dy;
    cxy += dx * dy;
  }
  vx /= count;
  vy /= count;
  cxy /= count;
  const double den = ((mx * mx + my * my) + SSIM_C1) * ((vx + vy) + SSIM_C2);
  if (den == 0.0) return 1.0;
  return ((2.0 * mx) * my + SSIM_C1) * ((2.0 * cxy) + SSIM_C2) / den;
}

}  // namespace

std::vector<double> luma_plane(std::span<const std::uint8_t> rgba) {
  std::vector<double> out(rgba.size() / 4);
  const std::uint8_t* p = rgba.data();
  for (std::size_t i = 0; i < out.size(); ++i, p += 4) {
    if (i % STOP_CHECK_ITEMS == 0) par::check_stop();
    out[i] = (static_cast<double>(p[0]) * 0.299 + static_cast<double>(p[1]) * 0.587) +
             static_cast<double>(p[2]) * 0.114;
  }
  return out;
}

std::vector<double> box_mean(std::span<const double> plane, std::uint64_t width,
                             std::uint64_t height, std::uint64_t window) {
  const double* p = plane.data();
  const Plane out = box_mean_of([p](std::uint64_t i) { return p[i]; }, width, height, window);
  return std::vector<double>(out.get(), out.get() + width * height);
}

double luma_ssim(std::span<const double> x, std::span<const double> y, std::uint64_t width,
                 std::uint64_t height, MomentMaps maps) {
  if (width == 0 || height == 0) return 1.0;
  const double raw = width >= SSIM_WINDOW && height >= SSIM_WINDOW
                         ? windowed_ssim(x, y, width, height, maps)
                         : global_ssim(x, y);
  if (!std::isfinite(raw)) return 0.0;
  if (raw < 0.0) return 0.0;
  if (raw > 1.0) return 1.0;
  return raw;
}

Result<double> ssim_score(std::span<const std::uint8_t> baseline,
                          std::span<const std::uint8_t> current, std::uint64_t width,
                          std::uint64_t height) {
  const auto n = pixel_count(width, height);
  if (!n) return fail(CompareError::dimensions_overflow());
  const std::uint64_t expected = *n * 4;
  for (const auto& buffer : {baseline, current}) {
    if (buffer.size() != expected) {
      return fail(CompareError::invalid_buffer_length(expected, buffer.size(), width, height));
    }
  }
  const std::vector<double> x = luma_plane(baseline);
  const std::vector<double> y = luma_plane(current);
  return luma_ssim(x, y, width, height);
}

}  // namespace vexmire
