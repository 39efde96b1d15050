// Row alignment of a tall page: a 1280 x 20000 page against the same page
// with a 300-row block inserted near the top and five rows changed further
// down, and against an identical copy.
//
// Peak memory is the process's maximum resident set (getrusage); the three
// page buffers alone take about 300 MB of it, reported as rss_before_MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <random>

#include "alignment/alignment.hpp"
#include "common/bytes.hpp"

namespace {

using namespace vexmire;

constexpr std::uint64_t WIDTH = 1280;
constexpr std::uint64_t HEIGHT = 20000;
constexpr std::uint64_t INSERT_AT = 120;
constexpr std::uint64_t INSERTED = 300;
constexpr std::uint64_t CHANGED_ROWS[] = {2500, 7000, 7001, 12000, 19000};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A page of text-like rows: runs of blank white rows between lines of
// scattered dark pixels, so that many rows repeat as on a real page.
void page_row(std::uint8_t* row, std::uint64_t y, std::uint32_t seed) {
  std::memset(row, 255, WIDTH * 4);
  if (y % 24 >= 16) return;  // line spacing
  std::mt19937 rng(seed * 1000003u + static_cast<std::uint32_t>(y));
  for (std::uint64_t x = 40; x < WIDTH - 40; ++x) {
    if (rng() % 5 == 0) {
      const auto v = static_cast<std::uint8_t>(rng() % 96);
      std::memset(row + 4 * x, v, 3);
    }
  }
}

struct Page {
  Bytes baseline;  // canvas of HEIGHT + INSERTED rows, the last ones transparent
  Bytes current;   // HEIGHT + INSERTED rows
  Bytes same;      // the baseline's own rows

  Page() {
    const std::uint64_t row_bytes = WIDTH * 4;
    const std::uint64_t canvas_rows = HEIGHT + INSERTED;
    baseline = Bytes::zeroed(row_bytes * canvas_rows);
    for (std::uint64_t y = 0; y < HEIGHT; ++y) page_row(baseline.data() + y * row_bytes, y, 1);
    same = Bytes::copy_of(baseline.span().first(row_bytes * HEIGHT));
    current = Bytes::uninitialized(row_bytes * canvas_rows);
    std::memcpy(current.data(), baseline.data(), INSERT_AT * row_bytes);
    for (std::uint64_t i = 0; i < INSERTED; ++i)
      page_row(current.data() + (INSERT_AT + i) * row_bytes, i, 2);
    std::memcpy(current.data() + (INSERT_AT + INSERTED) * row_bytes,
                baseline.data() + INSERT_AT * row_bytes, (HEIGHT - INSERT_AT) * row_bytes);
    for (std::uint64_t y : CHANGED_ROWS) {
      std::uint8_t* row = current.data() + y * row_bytes;
      for (std::uint64_t x = 600; x < 640; ++x) std::memset(row + 4 * x, 0, 3);
    }
  }

  PairView shifted() const {
    return {baseline, current, WIDTH, WIDTH, HEIGHT, WIDTH, HEIGHT + INSERTED};
  }
  PairView identical() const { return {baseline, same, WIDTH, WIDTH, HEIGHT, WIDTH, HEIGHT}; }
};

const Page& page() {
  static const Page p;
  return p;
}

void report(benchmark::State& state, const RowAlignment& a, double rss_before) {
  state.counters["edit_distance"] = static_cast<double>(a.edit_distance);
  state.counters["changed_rows"] = static_cast<double>(a.changed_rows);
  state.counters["residual"] = static_cast<double>(a.residual_count);
  // The search keeps (d + 1)^2 entries of 8 bytes.
  const double d1 = static_cast<double>(a.edit_distance + 1);
  state.counters["trace_MB"] = d1 * d1 * 8.0 / (1024.0 * 1024.0);
  state.counters["rss_before_MB"] = rss_before;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_AlignRowsShifted(benchmark::State& state) {
  const Page& p = page();
  const double before = peak_rss_mb();
  RowAlignment a;
  for (auto _ : state) {
    a = align_rows(p.shifted(), DiffOptions{}, 0.25, 2048).value();
    benchmark::DoNotOptimize(a.segments.data());
  }
  report(state, a, before);
}
BENCHMARK(BM_AlignRowsShifted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlignRowsIdentical(benchmark::State& state) {
  const Page& p = page();
  const double before = peak_rss_mb();
  RowAlignment a;
  for (auto _ : state) {
    a = align_rows(p.identical(), DiffOptions{}, 0.25, 2048).value();
    benchmark::DoNotOptimize(a.segments.data());
  }
  report(state, a, before);
}
BENCHMARK(BM_AlignRowsIdentical)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RowSignatures(benchmark::State& state) {
  const Page& p = page();
  for (auto _ : state) {
    auto sigs = row_signatures(p.baseline, WIDTH * 4, HEIGHT);
    benchmark::DoNotOptimize(sigs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WIDTH * 4 * HEIGHT));
}
BENCHMARK(BM_RowSignatures)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
