// The rendering-noise judgement alone (judge_noise), on the clusters of the
// mask of screenshot-sized pairs: text moved by a whole pixel (excused),
// blocks repainted (large refused regions) and words recoloured all over
// the page (many small refused ones). The mask and its clusters are made
// once, outside the timing; bench/noise_speed.py times the whole verdict.
// Counters: regions, excused, ns_px (wall-clock nanoseconds per pixel of
// the page).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "clusters/clusters.hpp"
#include "common/image.hpp"
#include "noise/noise.hpp"
#include "pages.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace {

using namespace bench_pages;

void BM_judge_noise(benchmark::State& st) {
  const Pair& pair = pair_for(st.range(0), st.range(1), static_cast<State>(st.range(2)));
  st.SetLabel(kStateNames[st.range(2)]);
  const auto images =
      vexmire::ImagePair::make(pair.baseline, pair.current, pair.width, pair.height).value();
  const auto mask = vexmire::build_mask(pair.baseline, pair.current, pair.width, pair.height,
                                        vexmire::DiffOptions{})
                        .value();
  const auto clusters =
      vexmire::find_clusters(mask.mask, pair.width, pair.height, vexmire::ClusterOptions{})
          .value();
  std::vector<vexmire::NoiseRegion> regions;
  for (const vexmire::Cluster& c : clusters.clusters)
    regions.push_back({c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height});
  std::uint64_t excused = 0;
  for (auto _ : st) {
    const auto findings = vexmire::judge_noise(images, mask.mask, regions, {}).value();
    excused = 0;
    for (const vexmire::NoiseFinding& f : findings) excused += f.excused;
    benchmark::DoNotOptimize(excused);
  }
  set_page_counters(st, pair);
  st.counters["regions"] = static_cast<double>(regions.size());
  st.counters["excused"] = static_cast<double>(excused);
}

// 1080p and 4K.
constexpr std::pair<int, int> kSizes[] = {{1920, 1080}, {3840, 2160}};

void sizes_and_states(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : kSizes)
    for (int s : {moved_text, blocks, scattered}) b->Args({w, h, s});
}

BENCHMARK(BM_judge_noise)->Apply(sizes_and_states)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
