/*
 * Builds and reads tightly packed 8-bit RGBA test images. make_image fills a buffer in row order
 * from a per-pixel callback, and solid_image is its constant case. pixel_at and pixels_of read
 * pixels back with the same 4-byte stride and row-major index.
 */
#include "test_support.hpp"

namespace vexmire::test {

RgbaBuffer make_image(std::uint64_t width, std::uint64_t height,
                      const std::function<Rgba(std::uint64_t, std::uint64_t)>& fill) {
  // The buffer is created uninitialized because the loops below write every one of its
  // width*height*4 bytes.
  RgbaBuffer image{width, height, Bytes::uninitialized(width * height * 4)};
  std::uint8_t* p = image.pixels.data();
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const Rgba c = fill(x, y);
      *p++ = c.r;
      *p++ = c.g;
      *p++ = c.b;
      *p++ = c.a;
    }
  }
  return image;
}

RgbaBuffer solid_image(std::uint64_t width, std::uint64_t height, Rgba colour) {
  return make_image(width, height, [colour](std::uint64_t, std::uint64_t) { return colour; });
}

Rgba pixel_at(std::span<const std::uint8_t> rgba, std::uint64_t width, std::uint64_t x,
              std::uint64_t y) {
  // The byte offset is (y*width + x)*4; for example x=2, y=1, width=3 gives byte 20.
  const std::uint8_t* p = rgba.data() + (y * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<Rgba> pixels_of(const RgbaBuffer& image) {
  std::vector<Rgba> out;
  for (std::uint64_t y = 0; y < image.height; ++y) {
    for (std::uint64_t x = 0; x < image.width; ++x)
      out.push_back(pixel_at(image.pixels, image.width, x, y));
  }
  return out;
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace vexmire::test
