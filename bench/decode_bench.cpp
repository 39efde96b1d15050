// Decoding one screenshot on one thread, the fast path against libspng;
// decoding a screenshot pair: both decodes in parallel (decode_png_pair)
// against one after the other; encoding a screenshot and the difference
// image of a screenshot pair; and the whole per-pair pipeline of
// compare_batch through the comparison facade.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "codec/deflate_walk.hpp"
#include "codec/png_fast.hpp"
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

vexmire::RgbaBuffer example(const char* name) {
  std::ifstream file(std::string(VEXMIRE_SOURCE_DIR "/examples/") + name, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  auto image = vexmire::decode_png(bytes);
  if (!image) std::abort();
  return std::move(*image);
}

// A page made of the sample screenshots in examples/, tiled, written the way
// browsers write screenshots: 8-bit RGBA (or RGB), zlib at its default level
// and an adaptive filter per row (libspng's encoder with its defaults).
const std::vector<std::uint8_t>& page_png(std::uint32_t width, std::uint32_t height,
                                          unsigned channels) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, unsigned>, std::vector<std::uint8_t>>
      cache;
  auto& png = cache[{width, height, channels}];
  if (!png.empty()) return png;
  const vexmire::RgbaBuffer tiles[] = {example("baseline.png"), example("changed.png"),
                                       example("shifted.png")};
  std::vector<std::uint8_t> page(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; x += 800) {
      const auto& tile = tiles[(x / 800 + y / 1000) % 3];
      const std::uint8_t* src = tile.pixels.data() + (y % 1000) * tile.width * 4;
      std::uint8_t* dst = page.data() + (std::size_t{y} * width + x) * channels;
      for (std::size_t i = 0; i < std::min<std::size_t>(800, width - x); ++i) {
        std::copy(src + i * 4, src + i * 4 + channels, dst + i * channels);
      }
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  const std::uint8_t colour_type =
      channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_ihdr ihdr{width, height, 8, colour_type, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  if (spng_encode_image(ctx, page.data(), page.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    std::abort();
  }
  std::size_t size = 0;
  int err = 0;
  auto* bytes = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
  if (!bytes) std::abort();
  png.assign(bytes, bytes + size);
  std::free(bytes);
  spng_ctx_free(ctx);
  return png;
}

template <bool Fast>
void BM_DecodePage(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& png = page_png(w, h, static_cast<unsigned>(state.range(2)));
  for (auto _ : state) {
    auto image = Fast ? vexmire::decode_png(png) : vexmire::png_fast::decode_png_libspng(png);
    if (!image) std::abort();
    benchmark::DoNotOptimize(image);
  }
  set_counters(state, w, h, 1);
  state.counters["png_KiB"] = double(png.size()) / 1024;
}

// The deflate blocks of a PNG's image data: the IDAT payloads joined, less
// the zlib header and Adler-32.
std::vector<std::uint8_t> deflate_blocks(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> zlib;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = std::size_t{png[pos]} << 24 | std::size_t{png[pos + 1]} << 16 |
                               std::size_t{png[pos + 2]} << 8 | png[pos + 3];
    if (std::equal(png.begin() + pos + 4, png.begin() + pos + 8, "IDAT")) {
      zlib.insert(zlib.end(), png.begin() + pos + 8, png.begin() + pos + 8 + length);
    }
    pos += 12 + length;
  }
  return {zlib.begin() + 2, zlib.end() - 4};
}

// The fast path's check of the image data's deflate blocks alone.
void BM_DeflateWalk(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto blocks = deflate_blocks(page_png(w, h, static_cast<unsigned>(state.range(2))));
  for (auto _ : state) {
    if (!vexmire::deflate_walk::within_zlib_rules(blocks)) std::abort();
  }
  set_counters(state, w, h, 1);
  state.counters["png_KiB"] = double(blocks.size()) / 1024;
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Width, height, channels (4: RGBA, 3: RGB).
#define PAGES                         \
  Args({1920, 1080, 4})               \
      ->Args({3840, 2160, 4})         \
      ->Args({3446, 10728, 4})        \
      ->Args({3840, 2160, 3})         \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(5)                \
      ->ComputeStatistics("min", fastest)
BENCHMARK(BM_DecodePage<true>)->Name("DecodePage/fast")->PAGES;
BENCHMARK(BM_DecodePage<false>)->Name("DecodePage/libspng")->PAGES;
BENCHMARK(BM_DeflateWalk)->Name("DeflateWalk")->PAGES;

#define SIZES Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_DecodePairParallel)->SIZES;
BENCHMARK(BM_DecodePairSerial)->SIZES;
BENCHMARK(BM_EncodeScreenshot)->SIZES;
BENCHMARK(BM_EncodeDifference)->SIZES;
BENCHMARK(BM_ComparePair)->SIZES;

}  // namespace

BENCHMARK_MAIN();
