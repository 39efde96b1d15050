// Decoding a screenshot pair: both decodes in parallel (decode_png_pair)
// against one after the other, encoding a screenshot and the difference
// image of a screenshot pair, and the whole per-pair pipeline of
// compare_batch through the comparison facade.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "compare/compare.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace {

using vexmire::Bytes;

// A page-like screenshot: white background, a dark header bar, a sidebar,
// paragraphs of "text" (short dark runs with anti-aliased edges), a few
// gradient panels. `variant` moves one paragraph, as an edit would.
Bytes screenshot(std::uint32_t width, std::uint32_t height, int variant) {
  Bytes px = Bytes::uninitialized(std::size_t{width} * height * 4);
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t line = y / 24, in_line = y % 24;
    seed = line * 2654435761u + 7;  // the same words on every row of a line
    std::uint32_t word_end = 0;
    bool ink = false;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t r = 255, g = 255, b = 255;
      if (y < height / 14) {
        r = 32, g = 48, b = 80;  // header bar
      } else if (x < width / 6) {
        r = g = b = 243;  // sidebar
      } else if (y % (height / 3) > height / 3 - height / 10 && x > width / 2) {
        // gradient panel
        r = static_cast<std::uint8_t>(x * 255 / width);
        g = static_cast<std::uint8_t>(y * 255 / height);
        b = 200;
      } else if (in_line > 5 && in_line < 18 && x < width - width / 8 &&
                 !(variant == 1 && line == 20)) {
        if (x >= word_end) {
          ink = !ink;
          word_end = x + (ink ? 2 + next() % 9 : 1 + next() % 4);
        }
        if (ink) {
          const std::uint8_t edge = (x + 1 == word_end) ? 140 : 40;
          r = g = b = edge;
        }
      }
      std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return px;
}

struct Pair {
  std::vector<std::uint8_t> baseline, current;
};

const Pair& pair_png(std::uint32_t width, std::uint32_t height) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Pair> cache;
  auto it = cache.find({width, height});
  if (it != cache.end()) return it->second;
  auto encode = [&](int variant) {
    auto png = vexmire::encode_png(screenshot(width, height, variant), width, height);
    if (!png) std::abort();
    return std::move(*png);
  };
  return cache[{width, height}] = Pair{encode(0), encode(1)};
}

void set_counters(benchmark::State& state, std::uint32_t width, std::uint32_t height,
                  double images) {
  const double mpx = double(width) * height * images / 1e6;
  state.counters["Mpx/s"] =
      benchmark::Counter(mpx * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodePairParallel(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Pair& pair = pair_png(w, h);
  for (auto _ : state) {
    auto decoded = vexmire::decode_png_pair(pair.baseline, pair.current);
    benchmark::DoNotOptimize(decoded);
  }
  set_counters(state, w, h, 2);
}

void BM_DecodePairSerial(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Pair& pair = pair_png(w, h);
  for (auto _ : state) {
    auto a = vexmire::decode_png(pair.baseline);
    auto b = vexmire::decode_png(pair.current);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  set_counters(state, w, h, 2);
}

// What the difference image of an edited page looks like: the faded grey
// baseline, a red paragraph where text went, and a few red blocks.
Bytes difference_image(std::uint32_t width, std::uint32_t height) {
  const Bytes baseline = screenshot(width, height, 0);
  Bytes current = screenshot(width, height, 1);
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t x0 = width / 5 + k * width / 4, y0 = height / 4 + k * height / 5;
    for (std::uint32_t y = y0; y < y0 + height / 12; ++y) {
      for (std::uint32_t x = x0; x < x0 + width / 7; ++x) {
        std::uint8_t* p = current.data() + (std::size_t{y} * width + x) * 4;
        p[0] = static_cast<std::uint8_t>(40 + 60 * k), p[1] = 90, p[2] = 160;
      }
    }
  }
  auto rendered = vexmire::render_diff(baseline, current, width, height, {});
  if (!rendered) std::abort();
  return std::move(rendered->pixels);
}

void encode(benchmark::State& state, const Bytes& image, std::uint32_t w, std::uint32_t h) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = vexmire::encode_png(image, w, h);
    size = png->size();
    benchmark::DoNotOptimize(png);
  }
  set_counters(state, w, h, 1);
  state.counters["png_KiB"] = double(size) / 1024;
}

void BM_EncodeScreenshot(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  encode(state, screenshot(w, h, 1), w, h);
}

void BM_EncodeDifference(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  encode(state, difference_image(w, h), w, h);
}

// decode -> canvas -> count and SSIM -> difference PNG, as compare_batch
// runs it for each pair.
void BM_ComparePair(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Pair& png = pair_png(w, h);
  const vexmire::PngPair pair{Bytes::copy_of(png.baseline), Bytes::copy_of(png.current)};
  vexmire::CompareOptions options;
  options.return_diff = true;
  for (auto _ : state) {
    auto record = vexmire::compare_pair(pair, options);
    if (!record) std::abort();
    benchmark::DoNotOptimize(record);
  }
  set_counters(state, w, h, 2);
}

#define SIZES Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_DecodePairParallel)->SIZES;
BENCHMARK(BM_DecodePairSerial)->SIZES;
BENCHMARK(BM_EncodeScreenshot)->SIZES;
BENCHMARK(BM_EncodeDifference)->SIZES;
BENCHMARK(BM_ComparePair)->SIZES;

}  // namespace

BENCHMARK_MAIN();
