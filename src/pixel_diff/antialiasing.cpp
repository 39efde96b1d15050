/*
 * Tests whether a changed pixel sits on an anti-aliased edge. looks_antialiased scans the pixel's
 * clamped 3x3 window from window_of and rejects the pixel when too many neighbours match it.
 * Otherwise it keeps the brightest and darkest neighbours, and accepts when either one passes
 * has_equal_neighbours in both images.
 */
#include <algorithm>

#include "pixel_diff/detail.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {
namespace {

struct Window {
  std::uint64_t x0, x2, y0, y2;
  int border_bonus;
};

// Bounds are inclusive and clamped to the image; e.g. x = 0 with width = 5 gives x0 = 0, x2 = 1
// and border_bonus 1.
Window window_of(std::uint64_t x, std::uint64_t y, std::uint64_t width,
                 std::uint64_t height) noexcept {
  Window w{x == 0 ? 0 : x - 1, std::min(x + 1, width - 1), y == 0 ? 0 : y - 1,
           std::min(y + 1, height - 1), 0};
  // An edge pixel has fewer neighbours, so it needs one equal neighbour less.
  w.border_bonus = (x == w.x0 || x == w.x2 || y == w.y0 || y == w.y2) ? 1 : 0;
  return w;
}

}  // namespace

bool has_equal_neighbours(PixelWords words, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                          std::uint64_t height) noexcept {
  const Window w = window_of(x, y, width, height);
  int equal = w.border_bonus;
  const std::uint8_t* centre = words.bytes() + 4 * (y * width + x);
  const std::uint32_t v = pixel_diff_detail::load32(centre);
  const std::uint64_t stride = 4 * width;
  // Walks column by column: n steps down one row per inner iteration, and the centre itself is
  // skipped by its address.
  for (std::uint64_t nx = w.x0; nx <= w.x2; ++nx) {
    const std::uint8_t* n = words.bytes() + 4 * (w.y0 * width + nx);
    for (std::uint64_t ny = w.y0; ny <= w.y2; ++ny, n += stride) {
      if (n == centre || pixel_diff_detail::load32(n) != v) continue;
      // A match found while equal is already 2 is the third, counting the edge bonus, so an
      // interior pixel needs 3 matching neighbours and an edge pixel 2.
      if (equal >= 2) return true;
      ++equal;
    }
  }
  return false;
}

bool looks_antialiased(std::span<const std::uint8_t> image, std::uint64_t x, std::uint64_t y,
                       std::uint64_t width, std::uint64_t height, PixelWords own,
                       PixelWords other) noexcept {
  const Window w = window_of(x, y, width, height);
  int equal = w.border_bonus;
  double lowest = 0.0, highest = 0.0;
  std::uint64_t lx = 0, ly = 0, hx = 0, hy = 0;
  const std::uint64_t pos = 4 * (y * width + x);
  const std::uint8_t* centre = image.data() + pos;
  const std::uint32_t centre_word = pixel_diff_detail::load32(centre);
  const std::uint64_t stride = 4 * width;
  for (std::uint64_t nx = w.x0; nx <= w.x2; ++nx) {
    const std::uint8_t* n = image.data() + 4 * (w.y0 * width + nx);
    for (std::uint64_t ny = w.y0; ny <= w.y2; ++ny, n += stride) {
      if (n == centre) continue;
      // The centre is the first pixel: its offset picks the background, and
      // d > 0 means the neighbour is darker.
      if (pixel_diff_detail::load32(n) == centre_word) {
        // A third matching neighbour, counting the edge bonus, marks a flat area rather than an
        // edge.
        if (equal >= 2) return false;
        ++equal;
        continue;
      }
      const double d = pixel_diff_detail::delta_unequal(centre, n, pos, true);
      if (d == 0) {
        if (equal >= 2) return false;
        ++equal;
      } else if (d < lowest) {
        lowest = d;
        lx = nx;
        ly = ny;
      } else if (d > highest) {
        highest = d;
        hx = nx;
        hy = ny;
      }
    }
  }
  // Both a brighter and a darker neighbour are required; since lowest and highest start at 0, lx,
  // ly, hx and hy are read only once set.
  if (lowest == 0 || highest == 0) return false;
  if (has_equal_neighbours(own, lx, ly, width, height) &&
      has_equal_neighbours(other, lx, ly, width, height))
    return true;
  return has_equal_neighbours(own, hx, hy, width, height) &&
         has_equal_neighbours(other, hx, hy, width, height);
}

}  // namespace vexmire
