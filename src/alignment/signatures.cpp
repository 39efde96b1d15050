// Row signatures, pair fingerprints, the fingerprint slot and run windows.
#include <algorithm>
#include <cstring>

#include "alignment/alignment.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

constexpr std::uint64_t KEY0 = SIGNATURE_KEY0;
constexpr std::uint64_t KEY1 = SIGNATURE_KEY1;

using RowHash = SipHash<1, 3>;

// Rows whose signatures view_fingerprint holds at once (8 MiB).
constexpr std::uint64_t FINGERPRINT_BLOCK_ROWS = std::uint64_t{1} << 20;

// The row with every pixel of alpha 0 read as four zero bytes, two pixels
// per message word.
std::uint64_t masked_row_signature(const std::uint8_t* p, std::size_t n) noexcept {
  // Each 8-byte word holds two RGBA pixels; a pixel whose alpha byte (q[3] or q[7]) is 0 has its
  // half of the word cleared, so its colour bytes cannot change the signature.
  RowHash h(KEY0, KEY1);
  const std::size_t words = n / 8;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint8_t* q = p + 8 * i;
    std::uint64_t w = RowHash::load(q);
    if (q[3] == 0) w &= 0xffffffff00000000ULL;
    if (q[7] == 0) w &= 0x00000000ffffffffULL;
    h.word(w);
  }
  // The rest is n mod 8 bytes; for whole RGBA pixels that is 0 or 4. For example, a 3-pixel row
  // has n = 12, one word and a 4-byte tail, which stays 0 when that last pixel's alpha is 0.
  std::uint64_t tail = 0;
  const std::uint8_t* q = p + 8 * words;
  const std::size_t rest = n - 8 * words;
  if (!(rest >= 4 && q[3] == 0)) {
    for (std::size_t i = 0; i < rest; ++i) tail |= std::uint64_t{q[i]} << (8 * i);
  }
  // The length passed is always the full n, so clearing pixels changes only the content hashed,
  // never the length.
  return h.finish(tail, n);
}

}  // namespace

std::uint64_t row_signature(std::span<const std::uint8_t> row) noexcept {
  const std::uint8_t* p = row.data();
  const std::size_t n = row.size();
  bool any_clear = false;
  // Starting at byte 3 and stepping by 4 reads exactly the alpha byte of each pixel; only rows
  // with no zero alpha take the direct hash of their bytes.
  for (std::size_t i = 3; i < n; i += 4) any_clear |= p[i] == 0;
  if (!any_clear) return siphash<1, 3>(KEY0, KEY1, row);
  return masked_row_signature(p, n);
}

std::vector<std::uint64_t> row_signatures(std::span<const std::uint8_t> pixels,
                                          std::uint64_t row_bytes, std::uint64_t row_count) {
  // A zero-width image yields no signatures whatever row_count says; view_fingerprint matches this
  // by feeding a count of 0.
  if (row_bytes == 0) return {};
  return par::parallel_map(static_cast<std::size_t>(row_count), [&](std::size_t row) {
    return row_signature(pixels.subspan(row * row_bytes, row_bytes));
  });
}

std::vector<std::uint64_t> row_signatures_beside(std::span<const std::uint8_t> pixels,
                                                 std::uint64_t row_bytes, std::uint64_t row_count,
                                                 std::span<const std::uint8_t> other,
                                                 std::span<const std::uint64_t> other_signatures) {
  if (row_bytes == 0) return {};
  return par::parallel_map(static_cast<std::size_t>(row_count), [&](std::size_t row) {
    const std::span<const std::uint8_t> mine = pixels.subspan(row * row_bytes, row_bytes);
    // A row byte-identical to the row at the same index of `other` must have the same signature,
    // so that row's value is reused instead of hashing again; rows past the end of
    // other_signatures are always hashed.
    if (row < other_signatures.size() &&
        std::memcmp(mine.data(), other.data() + row * row_bytes, row_bytes) == 0) {
      return other_signatures[row];
    }
    return row_signature(mine);
  });
}

std::uint64_t pair_fingerprint(std::span<const std::uint64_t> baseline,
                               std::span<const std::uint64_t> current) noexcept {
  RowHash h(KEY0, KEY1);
  // Each list is preceded by its length, so the split between baseline and current is part of the
  // hashed stream.
  h.word(baseline.size());
  for (std::uint64_t s : baseline) h.word(s);
  h.word(current.size());
  for (std::uint64_t s : current) h.word(s);
  // Every item is a whole word, so no tail remains.
  return h.finish(0, 8 * (2 + baseline.size() + current.size()));
}

std::uint64_t view_fingerprint(const PairView& view) {
  // The same stream as pair_fingerprint, fed a block of signatures at a
  // time: a tall, thin image has more bytes of signatures than of pixels.
  const std::uint64_t row_bytes = view.canvas_width * 4;
  RowHash h(KEY0, KEY1);
  std::uint64_t words = 0;
  auto feed = [&](std::span<const std::uint8_t> pixels, std::uint64_t rows) {
    // Rows count as 0 when the width is 0, just as row_signatures returns nothing then.
    const std::uint64_t count = row_bytes == 0 ? 0 : rows;
    h.word(count);
    // Signatures are computed FINGERPRINT_BLOCK_ROWS at a time, so at most one block of them is
    // held.
    for (std::uint64_t start = 0; start < count; start += FINGERPRINT_BLOCK_ROWS) {
      const std::uint64_t len = std::min(FINGERPRINT_BLOCK_ROWS, count - start);
      for (std::uint64_t s : row_signatures(pixels.subspan(start * row_bytes), row_bytes, len))
        h.word(s);
    }
    // One word for the count plus one per signature, giving the same length as pair_fingerprint.
    words += 1 + count;
  };
  feed(view.baseline, view.baseline_height);
  feed(view.current, view.current_height);
  return h.finish(0, 8 * words);
}

std::uint64_t FingerprintSlot::cached(const PairView& view) {
  // view_fingerprint runs only inside the callable handed to cached_with; offer hands over an
  // already known value through the same call.
  return cached_with([&] { return view_fingerprint(view); });
}

void FingerprintSlot::offer(std::uint64_t value) {
  (void)cached_with([value] { return value; });
}

RunWindow run_window(const PairView& view, const Run& run) noexcept {
  const std::uint64_t b = run.baseline_start, c = run.current_start, len = run.len;
  // One context row is added above when both runs start below row 0, and one below when both end
  // before their image's last row. For example, b = 5, c = 3, len = 4, with heights 9 and 10: top
  // = 1, and b + len = 9 is not below 9, so bottom = 0 and rows = 5.
  const std::uint64_t top = (b > 0 && c > 0) ? 1 : 0;
  const std::uint64_t bottom =
      (b + len < view.baseline_height && c + len < view.current_height) ? 1 : 0;
  const std::uint64_t rows = top + len + bottom;
  const std::uint64_t row_bytes = view.canvas_width * 4;
  return RunWindow{view.baseline.subspan((b - top) * row_bytes, rows * row_bytes),
                   view.current.subspan((c - top) * row_bytes, rows * row_bytes), rows, top};
}

Result<Bytes> run_residual_mask(const PairView& view, const Run& run, const DiffOptions& options) {
  const RunWindow window = run_window(view, run);
  VX_ASSIGN(DiffMask mask,
            build_mask(window.baseline, window.current, view.canvas_width, window.rows, options));
  // The context rows were only neighbours for the anti-aliasing test.
  if (window.rows == run.len) return std::move(mask.mask);
  // The mask has one byte per pixel, so the run's rows start at window.top * canvas_width.
  return Bytes::copy_of(
      mask.mask.span().subspan(window.top * view.canvas_width, run.len * view.canvas_width));
}

}  // namespace vexmire
