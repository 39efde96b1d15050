// SSIM and thumbnail timings at screenshot sizes.
//
//   ssim_bench                  Google Benchmark table; "s/MP" is seconds per megapixel
//   ssim_bench --peak-rss-4k    one 3840x2160 ssim_score, then the process's peak RSS
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/bytes.hpp"
#include "codec/codec.hpp"
#include "ssim/ssim.hpp"

namespace {

using vexmire::Bytes;

Bytes noise(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  Bytes out = Bytes::uninitialized(width * height * 4);
  std::minstd_rand rng(seed);
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng() >> 8);
  return out;
}

void BM_Ssim(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const auto height = static_cast<std::uint64_t>(state.range(1));
  const auto maps =
      state.range(2) != 0 ? vexmire::MomentMaps::on_pool : vexmire::MomentMaps::calling_thread;
  const Bytes a = noise(width, height, 1), b = noise(width, height, 2);
  for (auto _ : state) {
    const auto x = vexmire::luma_plane(a), y = vexmire::luma_plane(b);
    benchmark::DoNotOptimize(vexmire::luma_ssim(x, y, width, height, maps));
  }
  const double megapixels = static_cast<double>(width * height) / 1e6;
  state.counters["s/MP"] = benchmark::Counter(
      megapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(state.range(2) != 0 ? "maps on pool" : "maps in turn");
}
BENCHMARK(BM_Ssim)
    ->ArgNames({"w", "h", "pool"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Thumbnail(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const auto height = static_cast<std::uint64_t>(state.range(1));
  const Bytes page = noise(width, height, 3);
  vexmire::ThumbnailOptions options;
  options.max_width = 200;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto webp = vexmire::make_thumbnail(page, width, height, options);
    if (!webp) {
      state.SkipWithError(webp.error().message().c_str());
      return;
    }
    bytes = webp->size();
  }
  state.counters["webp_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Thumbnail)
    ->ArgNames({"w", "h"})
    ->Args({1280, 20000})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int peak_rss_4k() {
  const Bytes a = noise(3840, 2160, 1), b = noise(3840, 2160, 2);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto score = vexmire::ssim_score(a, b, 3840, 2160);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("ssim 3840x2160 = %.6f\n", score ? *score : -1.0);
  std::printf("peak RSS before: %ld MiB (two RGBA inputs, %.1f MiB)\n", before.ru_maxrss / 1024,
              2.0 * 3840 * 2160 * 4 / 1048576.0);
  std::printf("peak RSS after:  %ld MiB\n", after.ru_maxrss / 1024);
  return score ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--peak-rss-4k") == 0) return peak_rss_4k();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
