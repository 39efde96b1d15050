// Counting and rendering on screenshot-sized pairs, against a plain memcmp
// of the same two buffers. Run it once as is and once under `taskset -c 0`
// (the pool sizes itself from the CPUs the process may use) to see the
// pool's speed-up. Counter ns_px: wall-clock nanoseconds per pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "common/bytes.hpp"
#include "common/parallel.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace {

using vexmire::Bytes;

enum State : int { identical = 0, blocks = 1, moved_text = 2 };
const char* const kStateNames[] = {"identical", "blocks_1pct", "text_moved"};

struct Pair {
  std::uint64_t width, height;
  Bytes baseline, current;
};

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Text-like content: lines of 8 x 12 character cells, each a random 4 x 6
// bit pattern drawn at twice its size with bilinear edges, so that glyph
// borders carry intermediate greys as rendered text does.
std::uint8_t text_value(std::uint64_t x, std::uint64_t y) {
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

void put(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

// A page: a coloured header bar, then text on white.
void draw_page(std::uint8_t* out, std::uint64_t width, std::uint64_t height, std::uint64_t shift,
               std::uint64_t shifted_rows) {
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

const Pair& pair_for(std::uint64_t width, std::uint64_t height, State state) {
  static std::map<std::tuple<std::uint64_t, std::uint64_t, int>, Pair> cache;
  auto key = std::make_tuple(width, height, static_cast<int>(state));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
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
  return cache.emplace(key, std::move(pair)).first->second;
}

void set_counters(benchmark::State& st, const Pair& pair, std::uint64_t count) {
  const double pixels = static_cast<double>(pair.width * pair.height);
  st.counters["ns_px"] = benchmark::Counter(
      pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.counters["diffs"] = static_cast<double>(count);
  st.counters["threads"] = static_cast<double>(vexmire::par::pool_size());
}

void BM_count(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  const vexmire::DiffOptions options;
  std::uint64_t count = 0;
  for (auto _ : st) {
    auto r =
        vexmire::count_differences(pair.baseline, pair.current, pair.width, pair.height, options);
    count = r->count;
    benchmark::DoNotOptimize(count);
  }
  set_counters(st, pair, count);
}

void BM_render(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  const vexmire::DiffOptions options;
  std::uint64_t count = 0;
  for (auto _ : st) {
    auto r = vexmire::render_diff(pair.baseline, pair.current, pair.width, pair.height, options);
    count = r->count;
    benchmark::DoNotOptimize(r->pixels.data());
  }
  set_counters(st, pair, count);
}

// The physical reference: one pass over both buffers of the identical pair.
void BM_memcmp(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), identical);
  st.SetLabel("identical");
  for (auto _ : st) {
    int r = std::memcmp(pair.baseline.data(), pair.current.data(), pair.baseline.size());
    benchmark::DoNotOptimize(r);
  }
  set_counters(st, pair, 0);
}

void sizes_and_states(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int s : {identical, blocks, moved_text}) b->Args({w, h, s});
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080, identical});
  b->Args({3840, 2160, identical});
}

BENCHMARK(BM_memcmp)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_render)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
