// find_clusters at 3840x2160: few large changes and many scattered ones, at
// radius 4 and 16. The radius should barely move the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "clusters/clusters.hpp"

namespace {

constexpr std::uint64_t kWidth = 3840;
constexpr std::uint64_t kHeight = 2160;

void fill_rect(std::vector<std::uint8_t>& mask, std::uint64_t x, std::uint64_t y, std::uint64_t w,
               std::uint64_t h) {
  for (std::uint64_t yy = y; yy < y + h && yy < kHeight; ++yy) {
    for (std::uint64_t xx = x; xx < x + w && xx < kWidth; ++xx) mask[yy * kWidth + xx] = 1;
  }
}

// Six large blocks, partly filled, like changed panels of a page.
std::vector<std::uint8_t> few_large() {
  std::vector<std::uint8_t> mask(kWidth * kHeight, 0);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t x = 100 + static_cast<std::uint64_t>(i) * 600, y = 200 + (i % 2) * 900;
    for (std::uint64_t yy = y; yy < y + 500; ++yy) {
      for (std::uint64_t xx = x; xx < x + 450; ++xx) {
        if (rng() % 3 != 0) mask[yy * kWidth + xx] = 1;
      }
    }
  }
  return mask;
}

// 20000 small blobs (1 to 3 pixels square) spread over the image.
std::vector<std::uint8_t> many_scattered() {
  std::vector<std::uint8_t> mask(kWidth * kHeight, 0);
  std::mt19937_64 rng(2);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t side = 1 + rng() % 3;
    fill_rect(mask, rng() % kWidth, rng() % kHeight, side, side);
  }
  return mask;
}

void run(benchmark::State& state, const std::vector<std::uint8_t>& mask) {
  vexmire::ClusterOptions options;
  options.dilation = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t clusters = 0;
  for (auto _ : state) {
    auto result = vexmire::find_clusters(mask, kWidth, kHeight, options);
    clusters = result->total_clusters;
    benchmark::DoNotOptimize(result);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(kWidth * kHeight) / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FindClustersFewLarge(benchmark::State& state) {
  static const auto mask = few_large();
  run(state, mask);
}

void BM_FindClustersManyScattered(benchmark::State& state) {
  static const auto mask = many_scattered();
  run(state, mask);
}

void BM_DilateMask(benchmark::State& state) {
  static const auto mask = many_scattered();
  for (auto _ : state) {
    auto grown =
        vexmire::dilate_mask(mask, kWidth, kHeight, static_cast<std::uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(grown);
  }
}

// Merging: a grid of 2x2 dots every `step` pixels, each grown by dilation 1
// to a 4x4 cluster of 16 pixels. Gap 1 merges nothing (every record is
// tested against its neighbourhood); gap = step - 4 merges the whole grid.
std::vector<std::uint8_t> dot_grid(std::uint64_t width, std::uint64_t height, std::uint64_t step) {
  std::vector<std::uint8_t> mask(width * height, 0);
  for (std::uint64_t y = 1; y + 2 < height; y += step) {
    for (std::uint64_t x = 1; x + 2 < width; x += step) {
      for (std::uint64_t k = 0; k < 4; ++k) mask[(y + k / 2) * width + x + k % 2] = 1;
    }
  }
  return mask;
}

void run_merge(benchmark::State& state, std::uint64_t width, std::uint64_t height,
               std::uint64_t step) {
  const auto mask = dot_grid(width, height, step);
  vexmire::ClusterOptions options;
  options.dilation = 1;
  options.merge_gap = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t clusters = 0, kept = 0;
  for (auto _ : state) {
    auto result = vexmire::find_clusters(mask, width, height, options);
    clusters = result->total_clusters;
    kept = result->clusters.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["after_merge"] = static_cast<double>(kept);
}

// 80k clusters on a 4K page (dots every 10 pixels: 384 x 216 = 82944).
void BM_MergeClusters80k(benchmark::State& state) { run_merge(state, 3840, 2160, 10); }

// A 1080p grid of dots every 6 pixels: 320 x 180 = 57600 clusters.
void BM_MergeGrid1080p(benchmark::State& state) { run_merge(state, 1920, 1080, 6); }

BENCHMARK(BM_MergeClusters80k)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MergeGrid1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindClustersFewLarge)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindClustersManyScattered)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DilateMask)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
