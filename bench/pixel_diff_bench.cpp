// Counting and rendering on screenshot-sized pairs, against a plain memcmp
// of the same two buffers. Run it once as is and once under `taskset -c 0`
// (the pool sizes itself from the CPUs the process may use) to see the
// pool's speed-up. Counter ns_px: wall-clock nanoseconds per pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/bytes.hpp"
#include "common/parallel.hpp"
#include "pages.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace {

using namespace bench_pages;

void set_counters(benchmark::State& st, const Pair& pair, std::uint64_t count) {
  set_page_counters(st, pair);
  st.counters["diffs"] = static_cast<double>(count);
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
