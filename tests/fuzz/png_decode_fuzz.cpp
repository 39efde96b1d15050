// Fuzz target: PNG bytes through decode_png, whichever decode path it takes.
// Every answer must equal libspng's alone: the same pixels or the same
// message, also when decoding into a caller's buffer. The chunk CRCs are
// rewritten first, so that mutations reach the image data instead of
// stopping at a checksum. A decoded image must hold exactly width x height
// RGBA pixels and survive a round trip through the encoder.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "codec/codec.hpp"
#include "codec/png_fast.hpp"
#include "codec/thumbnail.hpp"
#include "compare/canvas.hpp"

namespace {

// The bytes with every complete chunk's CRC made right.
std::vector<std::uint8_t> with_good_crcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> png(data, data + size);
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length =
        (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (length > png.size() - at - 12) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, length + 4));
    std::uint8_t* field = png.data() + at + 8 + length;
    for (int k = 0; k < 4; ++k) field[k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    at += std::size_t{length} + 12;
  }
  return png;
}

void expect_libspng_answer(std::span<const std::uint8_t> png) {
  const auto fast = vexmire::decode_png(png);
  const auto slow = vexmire::png_fast::decode_png_libspng(png);
  if (fast.has_value() != slow.has_value()) std::abort();
  if (!fast) {
    if (fast.error().message() != slow.error().message()) std::abort();
    return;
  }
  if (fast->width != slow->width || fast->height != slow->height ||
      fast->pixels.size() != slow->pixels.size() ||
      std::memcmp(fast->pixels.data(), slow->pixels.data(), fast->pixels.size()) != 0) {
    std::abort();
  }
  if (fast->pixels.size() > (1u << 22)) return;
  std::vector<std::uint8_t> into(fast->pixels.size(), 0x5a);
  if (!vexmire::decode_png_into(png, into) ||
      std::memcmp(into.data(), fast->pixels.data(), into.size()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8) expect_libspng_answer(with_good_crcs(data, size));
  const auto decoded = vexmire::decode_png(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().kind() != vexmire::CompareError::Kind::DecodePng) std::abort();
    return 0;
  }
  const vexmire::RgbaBuffer& image = *decoded;
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff ||
      image.height > 0x7fffffff || image.pixels.size() != image.width * image.height * 4) {
    std::abort();
  }
  // Small images only: the encoder's output decodes to the same RGB with
  // opaque alpha.
  if (image.pixels.size() > (1u << 20)) return 0;
  const auto png = vexmire::encode_png(image.pixels, image.width, image.height);
  if (!png) std::abort();
  const auto again = vexmire::decode_png(*png);
  if (!again || again->width != image.width || again->height != image.height) std::abort();
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const std::uint8_t* a = image.pixels.data() + i;
    const std::uint8_t* b = again->pixels.data() + i;
    if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || b[3] != 255) std::abort();
  }
  return 0;
}
