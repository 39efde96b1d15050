// Screenshot-like pages for the benchmarks: a coloured header bar above
// lines of anti-aliased text on white, and a current image that is the same
// page, or the page with a few blocks repainted, with part of its text
// moved by a pixel, or with words recoloured all over it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "common/bytes.hpp"
#include "common/parallel.hpp"

namespace bench_pages {

using vexmire::Bytes;

enum State : int { identical = 0, blocks = 1, moved_text = 2, scattered = 3 };
inline const char* const kStateNames[] = {"identical", "blocks_1pct", "text_moved", "scattered"};

struct Pair {
  std::uint64_t width, height;
  Bytes baseline, current;
};

inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Text-like content: lines of 8 x 12 character cells, each a random 4 x 6
// bit pattern drawn at twice its size with bilinear edges, so that glyph
// borders carry intermediate greys as rendered text does.
inline std::uint8_t text_value(std::uint64_t x, std::uint64_t y) {
  const std::uint64_t line = y / 20, row_in_line = y % 20;
  if (row_in_line >= 12) return 255;
  const std::uint64_t cell = x / 8;
  const std::uint64_t bits = mix(line * 131071 + cell + 1);
  if ((bits >> 60) < 3) return 255;  // a space
  const auto bit = [&](std::int64_t bx, std::int64_t by) -> double {
    if (bx < 0 || bx > 3 || by < 0 || by > 5) return 0.0;
    return static_cast<double>((bits >> (by * 4 + bx)) & 1);
  };
  const double fx = (static_cast<double>(x % 8) - 0.5) / 2.0;
  const double fy = (static_cast<double>(row_in_line) - 0.5) / 2.0;
  const auto ix = static_cast<std::int64_t>(fx < 0 ? -1 : fx);
  const auto iy = static_cast<std::int64_t>(fy < 0 ? -1 : fy);
  const double tx = fx - static_cast<double>(ix), ty = fy - static_cast<double>(iy);
  const double c = (bit(ix, iy) * (1 - tx) + bit(ix + 1, iy) * tx) * (1 - ty) +
                   (bit(ix, iy + 1) * (1 - tx) + bit(ix + 1, iy + 1) * tx) * ty;
  return static_cast<std::uint8_t>(255.0 - 255.0 * c);
}

inline void put(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

// A page: a coloured header bar, then text on white.
inline void draw_page(std::uint8_t* out, std::uint64_t width, std::uint64_t height,
                      std::uint64_t shift, std::uint64_t shifted_rows) {
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t* p = out + 4 * (y * width + x);
      if (y < 60) {
        put(p, 40, 90, 160);
        continue;
      }
      const std::uint64_t sx = y < shifted_rows ? x + shift : x;
      const std::uint8_t v = text_value(sx, y - 60);
      put(p, v, v, v);
    }
  }
}

// The pair of the last call is kept, so that a run of benchmarks on one
// pair makes it once; only one pair is held at a time (37 MP pairs are big).
inline const Pair& pair_for(std::uint64_t width, std::uint64_t height, State state) {
  static std::tuple<std::uint64_t, std::uint64_t, int> key;
  static std::optional<Pair> last;
  const auto wanted = std::make_tuple(width, height, static_cast<int>(state));
  if (last && key == wanted) return *last;
  last.reset();
  key = wanted;
  Pair pair{width, height, Bytes::uninitialized(width * height * 4),
            Bytes::uninitialized(width * height * 4)};
  draw_page(pair.baseline.data(), width, height, 0, 0);
  if (state == moved_text) {
    draw_page(pair.current.data(), width, height, 1, height / 3);
  } else {
    std::memcpy(pair.current.data(), pair.baseline.data(), pair.baseline.size());
  }
  if (state == blocks) {
    // Four square blocks holding 1% of the pixels, repainted.
    const std::uint64_t side = width * 3 / 80;  // 4 * side^2 = 1% at 16:9
    for (std::uint64_t b = 0; b < 4; ++b) {
      const std::uint64_t x0 = width / 8 + b * width / 5, y0 = height / 6 + b * height / 6;
      for (std::uint64_t y = y0; y < y0 + side; ++y)
        for (std::uint64_t x = x0; x < x0 + side; ++x)
          put(pair.current.data() + 4 * (y * width + x), 230, 120, 30);
    }
  }
  if (state == scattered) {
    // One word in about every tenth line of text recoloured, at a
    // different place on each: small changes all over the page.
    for (std::uint64_t line = 0; 60 + line * 20 + 12 <= height; line += 10) {
      const std::uint64_t word = std::min<std::uint64_t>(48, width);
      const std::uint64_t x0 = mix(line + 7) % (width - word + 1), y0 = 60 + line * 20;
      for (std::uint64_t y = y0; y < y0 + 12; ++y)
        for (std::uint64_t x = x0; x < x0 + word; ++x) {
          std::uint8_t* p = pair.current.data() + 4 * (y * width + x);
          if (p[0] < 200) put(p, 200, 30, 30);
        }
    }
  }
  return last.emplace(std::move(pair));
}

// The counters every page benchmark reports: nanoseconds per pixel and the
// pool's size.
inline void set_page_counters(benchmark::State& st, const Pair& pair) {
  const double pixels = static_cast<double>(pair.width * pair.height);
  st.counters["ns_px"] = benchmark::Counter(
      pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.counters["threads"] = static_cast<double>(vexmire::par::pool_size());
}

}  // namespace bench_pages
