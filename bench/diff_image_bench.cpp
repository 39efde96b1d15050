// The difference image of screenshot-sized pairs: its two steps apart,
// render (render_diff) and encode (encode_png of the rendered pixels), and
// Comparison::diff_image, which renders a band at a time for the encoder. Run it once as is and
// once under `taskset -c 0` to see the pool's speed-up. Counters: KiB, the size of the PNG; ns_px,
// wall-clock nanoseconds per pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "codec/codec.hpp"
#include "common/parallel.hpp"
#include "compare/compare.hpp"
#include "pages.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace {

using namespace bench_pages;

void set_counters(benchmark::State& st, const Pair& pair, std::size_t png_size) {
  set_page_counters(st, pair);
  st.counters["KiB"] = static_cast<double>(png_size) / 1024.0;
}

vexmire::RenderedDiff render(const Pair& pair) {
  return vexmire::render_diff(pair.baseline, pair.current, pair.width, pair.height,
                              vexmire::DiffOptions{})
      .value();
}

void BM_render(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  for (auto _ : st) {
    auto r = render(pair);
    benchmark::DoNotOptimize(r.pixels.data());
  }
  set_counters(st, pair, 0);
}

void BM_encode(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  const vexmire::RenderedDiff rendered = render(pair);
  std::size_t size = 0;
  for (auto _ : st) {
    auto png = vexmire::encode_png(rendered.pixels, pair.width, pair.height).value();
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  set_counters(st, pair, size);
}

void BM_diff_image(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  const auto comparison =
      vexmire::Comparison::from_rgba({pair.width, pair.height, pair.baseline.clone()},
                                     {pair.width, pair.height, pair.current.clone()})
          .value();
  std::size_t size = 0;
  for (auto _ : st) {
    auto png = comparison->diff_image(vexmire::DiffOptions{}).value();
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  set_counters(st, pair, size);
}

// 1080p, 4K and a tall 37 MP page.
constexpr std::pair<int, int> kSizes[] = {{1920, 1080}, {3840, 2160}, {3446, 10728}};

void sizes_and_states(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : kSizes)
    for (int s : {identical, scattered}) b->Args({w, h, s});
}

BENCHMARK(BM_render)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_image)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
