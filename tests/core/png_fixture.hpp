// A tiny PNG writer for test fixtures: every colour type and bit depth,
// palette, tRNS, gAMA and Adam7 interlace, image data split into IDAT
// chunks of a chosen size, any filter type on any scanline.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexmire::test::png {

struct Image {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  std::uint8_t bit_depth = 8;
  bool interlaced = false;
  // width x height x channels samples, row-major, each below 2^bit_depth.
  std::vector<std::uint16_t> samples;
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::optional<std::vector<std::uint8_t>> trns;  // the chunk's payload as stored
  std::optional<std::uint32_t> gamma;
  std::size_t idat_size = 1 << 20;  // largest IDAT payload
  // Filter type of scanline k (counted over all passes) is filters[k % size];
  // none given: type 0 everywhere.
  std::vector<std::uint8_t> filters;
  int level = 9;  // zlib compression level
};

inline unsigned channels(std::uint8_t colour_type) {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_chunk(std::vector<std::uint8_t>& out, const char* type,
                      std::span<const std::uint8_t> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Recomputes the CRC of every whole chunk, so that a mutated file reaches
// the decoder's deeper checks.
inline void fix_crcs(std::vector<std::uint8_t>& png) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[pos]} << 24 | std::uint32_t{png[pos + 1]} << 16 |
                                 std::uint32_t{png[pos + 2]} << 8 | png[pos + 3];
    if (length > png.size() - pos - 12) return;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, png.data() + pos + 4, length + 4));
    const std::size_t at = pos + 8 + length;
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    pos = at + 4;
  }
}

// Chunk types in file order.
inline std::vector<std::string> chunk_types(std::span<const std::uint8_t> png) {
  std::vector<std::string> types;
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[pos]} << 24 | std::uint32_t{png[pos + 1]} << 16 |
                                 std::uint32_t{png[pos + 2]} << 8 | png[pos + 3];
    types.emplace_back(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    pos += std::size_t{length} + 12;
  }
  return types;
}

inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Appends filter byte `type` and `line` filtered against `prev` (the line
// above, empty for the first of a pass); bpp bytes per pixel, at least 1.
inline void put_filtered(std::vector<std::uint8_t>& raw, std::uint8_t type,
                         const std::vector<std::uint8_t>& line,
                         const std::vector<std::uint8_t>& prev, unsigned bpp) {
  raw.push_back(type);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const int a = i >= bpp ? line[i - bpp] : 0;
    const int b = prev.empty() ? 0 : prev[i];
    const int c = i >= bpp && !prev.empty() ? prev[i - bpp] : 0;
    const int predictor = type == 1   ? a
                          : type == 2 ? b
                          : type == 3 ? (a + b) / 2
                          : type == 4 ? paeth_predictor(a, b, c)
                                      : 0;
    raw.push_back(static_cast<std::uint8_t>(line[i] - predictor));
  }
}

// The unfiltered scanline of the pixels x = x0, x0 + dx, ... of row y.
inline void put_scanline(std::vector<std::uint8_t>& raw, const Image& image, std::uint32_t y,
                         std::uint32_t x0, std::uint32_t dx) {
  const unsigned n = channels(image.colour_type);
  unsigned acc = 0, bits = 0;
  for (std::uint32_t x = x0; x < image.width; x += dx) {
    for (unsigned c = 0; c < n; ++c) {
      const std::uint16_t v = image.samples[(std::size_t{y} * image.width + x) * n + c];
      if (image.bit_depth == 16) {
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
        raw.push_back(static_cast<std::uint8_t>(v));
      } else if (image.bit_depth == 8) {
        raw.push_back(static_cast<std::uint8_t>(v));
      } else {
        acc = acc << image.bit_depth | v;
        bits += image.bit_depth;
        if (bits == 8) {
          raw.push_back(static_cast<std::uint8_t>(acc));
          acc = bits = 0;
        }
      }
    }
  }
  if (bits > 0) raw.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
}

inline std::vector<std::uint8_t> write(const Image& image) {
  const std::size_t expected =
      std::size_t{image.width} * image.height * channels(image.colour_type);
  if (image.samples.size() != expected) throw std::invalid_argument("sample count");

  std::vector<std::uint8_t> out = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, image.width);
  put_be32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {image.bit_depth, image.colour_type, 0, 0,
                           static_cast<std::uint8_t>(image.interlaced ? 1 : 0)});
  put_chunk(out, "IHDR", ihdr);
  if (image.gamma) {
    std::vector<std::uint8_t> gama;
    put_be32(gama, *image.gamma);
    put_chunk(out, "gAMA", gama);
  }
  if (!image.palette.empty()) {
    std::vector<std::uint8_t> plte;
    for (const auto& entry : image.palette) plte.insert(plte.end(), entry.begin(), entry.end());
    put_chunk(out, "PLTE", plte);
  }
  if (image.trns) put_chunk(out, "tRNS", *image.trns);

  std::vector<std::uint8_t> raw, line, prev;
  const unsigned bpp = std::max(1u, channels(image.colour_type) * image.bit_depth / 8);
  std::size_t scanlines = 0;
  const auto pass_of = [&](std::uint32_t x0, std::uint32_t dx, std::uint32_t y0, std::uint32_t dy) {
    prev.clear();
    for (std::uint32_t y = y0; y < image.height; y += dy) {
      line.clear();
      put_scanline(line, image, y, x0, dx);
      const std::uint8_t type =
          image.filters.empty() ? 0 : image.filters[scanlines % image.filters.size()];
      put_filtered(raw, type, line, prev, bpp);
      prev.swap(line);
      ++scanlines;
    }
  };
  if (!image.interlaced) {
    pass_of(0, 1, 0, 1);
  } else {
    static constexpr std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr std::uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
      if (x0[pass] >= image.width) continue;  // an empty pass has no scanlines
      pass_of(x0[pass], dx[pass], y0[pass], dy[pass]);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                image.level) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  packed.resize(packed_size);
  for (std::size_t at = 0; at < packed.size(); at += image.idat_size) {
    const std::size_t n = std::min(image.idat_size, packed.size() - at);
    put_chunk(out, "IDAT", std::span(packed).subspan(at, n));
  }
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace vexmire::test::png
