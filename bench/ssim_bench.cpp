// SSIM and thumbnail timings at screenshot sizes.
//
//   ssim_bench                  Google Benchmark table; "s/MP" is seconds per megapixel
//   ssim_bench --peak-rss       resident size one ssim_score adds to a process holding
//                               a 3840x2160 and a 3446x10728 pair
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "codec/codec.hpp"
#include "common/bytes.hpp"
#include "ssim/ssim.hpp"

namespace {

using vexmire::Bytes;

// Each seed always yields the same image, so every run measures the same inputs, and seeds 1 and 2
// give two different images. Each byte is the draw shifted right by 8 and then cut to its low 8
// bits by the cast.
Bytes noise(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
  Bytes out = Bytes::uninitialized(width * height * 4);
  std::minstd_rand rng(seed);
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng() >> 8);
  return out;
}

// ssim_score from RGBA bytes, on the whole pool or in a one-thread arena.
void BM_Ssim(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const auto height = static_cast<std::uint64_t>(state.range(1));
  const Bytes a = noise(width, height, 1), b = noise(width, height, 2);
  // range(2) picks the arena: nonzero lets TBB use its automatic concurrency, and zero caps it at
  // one thread. Parallel work started inside execute() is limited to this arena's threads.
  tbb::task_arena arena(state.range(2) != 0 ? tbb::task_arena::automatic : 1);
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(vexmire::ssim_score(a, b, width, height)); });
  }
  // An iteration-invariant rate with kInvert gives seconds per megapixel. For 1920x1080 (2.0736
  // MP) at 20 ms per iteration, the rate is 103.68 MP/s, shown as about 0.0096 s/MP.
  const double megapixels = static_cast<double>(width * height) / 1e6;
  state.counters["s/MP"] = benchmark::Counter(
      megapixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(state.range(2) != 0 ? "pool" : "one thread");
}
// Each size runs once on the pool and once on one thread. Wall-clock time is used because the
// benchmark thread's CPU time would leave out work done on pool threads.
BENCHMARK(BM_Ssim)
    ->ArgNames({"w", "h", "pool"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 0})
    ->Args({3446, 10728, 1})
    ->Args({3446, 10728, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

void BM_Thumbnail(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  const auto height = static_cast<std::uint64_t>(state.range(1));
  const Bytes page = noise(width, height, 3);
  vexmire::ThumbnailOptions options;
  options.max_width = 200;
  std::size_t bytes = 0;
  // A failed encode stops this benchmark with the error text. Otherwise the size of the last WebP
  // is kept for the webp_bytes counter.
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

// Kibibytes of a field of /proc/self/status.
long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t len = std::strlen(field);
  // A field matches only when a colon follows its name, so a name that is a prefix of a longer
  // field never matches it. strtol skips the padding and stops at " kB", so "VmRSS:   12345 kB"
  // gives 12345. The result stays -1 if the file cannot be opened or the field is absent.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      value = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Writing 5 to clear_refs resets the peak (VmHWM) to the current size.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The write may stay buffered until fclose, so a failure at either step counts.
  return std::fclose(f) == 0 && ok;
}

int peak_rss() {
  std::printf("%-11s %10s %14s\n", "pair", "inputs MiB", "added by ssim");
  for (const auto& [width, height] :
       {std::pair<std::uint64_t, std::uint64_t>{3840, 2160}, {3446, 10728}}) {
    // Both inputs exist before the peak is reset, so they belong to the baseline and not to the
    // reported growth.
    const Bytes a = noise(width, height, 1), b = noise(width, height, 2);
    // A small call first, so that the pool's threads already exist.
    const Bytes warm = noise(600, 600, 3);
    if (!vexmire::ssim_score(warm, warm, 600, 600)) return 1;
    if (!reset_peak()) return 1;
    const long before = status_kib("VmRSS");
    const auto score = vexmire::ssim_score(a, b, width, height);
    // VmHWM after the call minus VmRSS right after the reset is how far resident size rose during
    // ssim_score.
    const long added = status_kib("VmHWM") - before;
    if (!score) return 1;
    // The input size counts both images at 4 bytes per pixel: 3840x2160 gives 2*8294400*4/1048576
    // = 63.3 MiB.
    std::printf("%5llux%-5llu %10.1f %10.1f MiB\n", static_cast<unsigned long long>(width),
                static_cast<unsigned long long>(height), 2.0 * width * height * 4 / 1048576.0,
                added / 1024.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --peak-rss must be the only argument, and it is handled before Google Benchmark parses the
  // command line.
  if (argc == 2 && std::strcmp(argv[1], "--peak-rss") == 0) return peak_rss();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
