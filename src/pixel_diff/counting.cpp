#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "pixel_diff/detail.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

using namespace pixel_diff_detail;

namespace pixel_diff_detail {

namespace {

// Bytes per work item of the parallel identity test.
constexpr std::uint64_t EQUAL_CHUNK = std::uint64_t{1} << 20;

// Whether two buffers of n bytes hold the same bytes. Large pairs are
// compared in chunks on the pool, and every chunk is skipped once any
// chunk has found a difference, so a changed pair pays little for the test.
bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
  std::atomic<bool> differs{false};
  par::pixel_chunks(n / 4, n, EQUAL_CHUNK, [&](std::uint64_t begin, std::uint64_t end) {
    if (differs.load(std::memory_order_relaxed)) return;
    if (std::memcmp(a + begin, b + begin, end - begin) != 0)
      differs.store(true, std::memory_order_relaxed);
  });
  return !differs.load(std::memory_order_relaxed);
}

}  // namespace

Result<Pair> prepare_pair(std::span<const std::uint8_t> baseline,
                          std::span<const std::uint8_t> current, std::uint64_t width,
                          std::uint64_t height, const DiffOptions& options) {
  VX_TRY(validate_options(options));
  VX_ASSIGN(const ImagePair images, ImagePair::make(baseline, current, width, height));
  Pair pair;
  pair.baseline = baseline;
  pair.current = current;
  pair.width = width;
  pair.height = height;
  pair.pixels = images.pixel_count();
  pair.identical = same_bytes(baseline.data(), current.data(), baseline.size());
  pair.options = &options;
  pair.limit = delta_limit(options.threshold);
  return pair;
}

PixelVerdict classify_unequal(const Pair& pair, std::uint64_t x, std::uint64_t y) noexcept {
  const std::uint64_t pos = 4 * (y * pair.width + x);
  const double delta =
      delta_unequal(pair.baseline.data() + pos, pair.current.data() + pos, pos, false);
  if (std::fabs(delta) <= pair.limit) return {PixelClass::similar, delta};
  if (pair.options->include_aa) return {PixelClass::differing, delta};
  const PixelWords bw(pair.baseline), cw(pair.current);
  if (looks_antialiased(pair.baseline, x, y, pair.width, pair.height, bw, cw) ||
      looks_antialiased(pair.current, x, y, pair.width, pair.height, cw, bw))
    return {PixelClass::antialiased, delta};
  return {PixelClass::differing, delta};
}

}  // namespace pixel_diff_detail

PixelVerdict classify_pixel(std::span<const std::uint8_t> baseline,
                            std::span<const std::uint8_t> current, PixelWords baseline_words,
                            PixelWords current_words, std::uint64_t x, std::uint64_t y,
                            std::uint64_t width, std::uint64_t height, const DiffOptions& options,
                            double limit) noexcept {
  const std::uint64_t i = y * width + x;
  if (baseline_words[i] == current_words[i]) return {};
  Pair pair;
  pair.baseline = baseline;
  pair.current = current;
  pair.width = width;
  pair.height = height;
  pair.options = &options;
  pair.limit = limit;
  return classify_unequal(pair, x, y);
}

namespace {

// Threshold 0.0 without include_aa: a pixel differs exactly when its words
// differ, with no metric and no anti-aliasing test. The threshold decides,
// not the limit: a tiny threshold's limit underflows to 0 but still compares.
bool exact_match(const Pair& pair) {
  return pair.options->threshold == 0.0 && !pair.options->include_aa;
}

// Pixels per work item under the exact-match rule.
constexpr std::uint64_t EXACT_CHUNK = 4096;

// Rows per work item of the row split: rows are the items, and grouping a
// few short ones keeps the per-task overhead small next to the scan.
std::uint64_t rows_per_task(std::uint64_t width) {
  return std::max<std::uint64_t>(1, 16384 / std::max<std::uint64_t>(width, 1));
}

std::uint64_t count_unequal(const Pair& pair, std::uint64_t begin, std::uint64_t end) {
  const std::uint8_t* a = pair.baseline.data();
  const std::uint8_t* b = pair.current.data();
  std::uint64_t total = 0;
  std::uint64_t i = begin;
  for (; i + BLOCK <= end; i += BLOCK) {
    if (!block_differs(a + 4 * i, b + 4 * i)) continue;
    std::uint32_t n = 0;
    for (std::uint64_t j = 0; j < BLOCK; ++j)
      n += load32(a + 4 * (i + j)) != load32(b + 4 * (i + j)) ? 1 : 0;
    total += n;
  }
  for (; i < end; ++i) total += load32(a + 4 * i) != load32(b + 4 * i) ? 1 : 0;
  return total;
}

// Marks the pixels of [begin, end) whose words differ; their number, and
// the first and last of them in `first` and `last` when there are any.
std::uint64_t mask_unequal(const Pair& pair, std::uint64_t begin, std::uint64_t end,
                           std::uint8_t* mask, std::uint64_t& first, std::uint64_t& last) {
  std::uint64_t total = 0;
  for_each_unequal(pair.baseline.data(), pair.current.data(), begin, end, [&](std::uint64_t i) {
    mask[i] = 1;
    if (total++ == 0) first = i;
    last = i;
  });
  return total;
}

// Differing pixels of row y; with a mask row, also marks them in it.
std::uint64_t row_differences(const Pair& pair, std::uint64_t y, std::uint8_t* mask_row) {
  const std::uint64_t first = y * pair.width;
  std::uint64_t total = 0;
  for_each_unequal(pair.baseline.data(), pair.current.data(), first, first + pair.width,
                   [&](std::uint64_t i) {
                     const std::uint64_t x = i - first;
                     if (classify_unequal(pair, x, y).pixel_class != PixelClass::differing) return;
                     if (mask_row != nullptr) mask_row[x] = 1;
                     ++total;
                   });
  return total;
}

// Chunks after the count has reached the cap are skipped; a count that
// reached it is the cap itself, whichever chunks ran.
std::uint64_t count_exact(const Pair& pair, std::optional<std::uint64_t> cap) {
  const std::uint64_t n = pair.pixels;
  if (!cap)
    return par::pixel_sum(n, n, EXACT_CHUNK, [&](std::uint64_t b, std::uint64_t e) {
      return count_unequal(pair, b, e);
    });
  std::atomic<std::uint64_t> counted{0};
  const std::uint64_t total =
      par::pixel_sum(n, n, EXACT_CHUNK, [&](std::uint64_t b, std::uint64_t e) -> std::uint64_t {
        if (counted.load(std::memory_order_relaxed) >= *cap) return 0;
        const std::uint64_t part = count_unequal(pair, b, e);
        counted.fetch_add(part, std::memory_order_relaxed);
        return part;
      });
  return std::min(total, *cap);
}

// Rows after the count has reached the cap are skipped; rows already
// started still count.
std::uint64_t count_rows(const Pair& pair, std::optional<std::uint64_t> cap) {
  const std::uint64_t h = pair.height;
  std::atomic<std::uint64_t> counted{0};
  return par::pixel_sum(pair.pixels, h, rows_per_task(pair.width),
                        [&](std::uint64_t b, std::uint64_t e) -> std::uint64_t {
                          std::uint64_t part = 0;
                          for (std::uint64_t y = b; y < e; ++y) {
                            if (!cap) {
                              part += row_differences(pair, y, nullptr);
                              continue;
                            }
                            if (counted.load(std::memory_order_relaxed) >= *cap) continue;
                            const std::uint64_t row = row_differences(pair, y, nullptr);
                            counted.fetch_add(row, std::memory_order_relaxed);
                            part += row;
                          }
                          return part;
                        });
}

}  // namespace

Result<DiffCount> count_differences(std::span<const std::uint8_t> baseline,
                                    std::span<const std::uint8_t> current, std::uint64_t width,
                                    std::uint64_t height, const DiffOptions& options,
                                    std::optional<std::uint64_t> cap) {
  VX_ASSIGN(const Pair pair, prepare_pair(baseline, current, width, height, options));
  DiffCount result{0, width, height};
  if (pair.identical) return result;
  result.count = exact_match(pair) ? count_exact(pair, cap) : count_rows(pair, cap);
  return result;
}

Result<DiffMask> build_mask(std::span<const std::uint8_t> baseline,
                            std::span<const std::uint8_t> current, std::uint64_t width,
                            std::uint64_t height, const DiffOptions& options) {
  VX_ASSIGN(const Pair pair, prepare_pair(baseline, current, width, height, options));
  // Fresh zero pages: only the 1 bytes are ever written.
  DiffMask result{Bytes::zeroed(pair.pixels), 0, width, height, 0, 0};
  if (pair.identical) return result;
  std::uint8_t* mask = result.mask.data();
  // The first and last rows holding a differing pixel, from every chunk's own.
  std::atomic<std::uint64_t> first{std::numeric_limits<std::uint64_t>::max()}, last{0};
  const auto add_rows = [&](std::uint64_t from, std::uint64_t to) {
    std::uint64_t seen = first.load(std::memory_order_relaxed);
    while (from < seen && !first.compare_exchange_weak(seen, from, std::memory_order_relaxed)) {
    }
    seen = last.load(std::memory_order_relaxed);
    while (to > seen && !last.compare_exchange_weak(seen, to, std::memory_order_relaxed)) {
    }
  };
  if (exact_match(pair)) {
    result.count = par::pixel_sum(
        pair.pixels, pair.pixels, EXACT_CHUNK, [&](std::uint64_t b, std::uint64_t e) {
          std::uint64_t from = 0, to = 0;
          const std::uint64_t part = mask_unequal(pair, b, e, mask, from, to);
          if (part != 0) add_rows(from / width, to / width);
          return part;
        });
  } else {
    const auto rows = [&](std::uint64_t b, std::uint64_t e) {
      std::uint64_t part = 0, from = 0, to = 0;
      for (std::uint64_t y = b; y < e; ++y) {
        const std::uint64_t here = row_differences(pair, y, mask + y * width);
        if (here != 0) {
          if (part == 0) from = y;
          to = y;
        }
        part += here;
      }
      if (part != 0) add_rows(from, to);
      return part;
    };
    result.count = par::pixel_sum(pair.pixels, height, rows_per_task(width), rows);
  }
  if (result.count != 0) {
    result.rows_begin = first.load(std::memory_order_relaxed);
    result.rows_end = last.load(std::memory_order_relaxed) + 1;
  }
  return result;
}

}  // namespace vexmire
