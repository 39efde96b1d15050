// Fuzz target: PNG bytes through decode_png, whichever decode path it takes.
// A decoded image must hold exactly width x height RGBA pixels and survive
// a round trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/codec.hpp"
#include "codec/thumbnail.hpp"
#include "compare/canvas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
