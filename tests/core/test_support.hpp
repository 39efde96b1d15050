// Helpers shared by the C++ tests: small images made in the test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/image.hpp"

namespace vexmire::test {

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A width x height RGBA image whose pixel (x, y) is fill(x, y).
RgbaBuffer make_image(std::uint64_t width, std::uint64_t height,
                      const std::function<Rgba(std::uint64_t, std::uint64_t)>& fill);

// A width x height image of one colour.
RgbaBuffer solid_image(std::uint64_t width, std::uint64_t height, Rgba colour);

// Pixel (x, y) of RGBA bytes `width` pixels wide.
Rgba pixel_at(std::span<const std::uint8_t> rgba, std::uint64_t width, std::uint64_t x,
              std::uint64_t y);

// The pixels of an image in row order.
std::vector<Rgba> pixels_of(const RgbaBuffer& image);

// A copy of the bytes.
std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes);

}  // namespace vexmire::test
