// PNG decoding on libspng.
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/png_fast.hpp"
#include "common/checked.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

Ctx new_ctx(int flags) {
  Ctx ctx(spng_ctx_new(flags));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

CompareError decode_error(int code) { return CompareError::decode_png(spng_strerror(code)); }

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Bytes per pixel the decoded image counts against DECODE_ALLOC_LIMIT: at
// least the image at its stored sample depth, and never less than the 8-bit
// RGBA result. 16-bit colour is 6 bytes, 8 with alpha or a tRNS key.
std::uint64_t counted_pixel_bytes(std::uint8_t bit_depth, std::uint8_t colour_type) {
  const bool colour =
      colour_type == SPNG_COLOR_TYPE_TRUECOLOR || colour_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  return bit_depth == 16 && colour ? 8 : 4;
}

// Whether decoding a width x height image stays within DECODE_ALLOC_LIMIT:
// the decoded image (counted_pixel_bytes) plus three rows at the widest
// working format (16-bit RGBA), which bounds the decoder's two scanline
// buffers and our 16-bit row. Returns the bytes left over for the decoder's
// chunk cache.
std::optional<std::uint64_t> decode_headroom(std::uint64_t width, std::uint64_t height,
                                             std::uint64_t pixel_bytes) {
  const auto image = checked_mul(width * height, pixel_bytes);  // both below 2^31
  if (!image) return std::nullopt;
  const auto needed = checked_add(*image, width * 24);
  if (!needed || *needed > DECODE_ALLOC_LIMIT) return std::nullopt;
  return DECODE_ALLOC_LIMIT - *needed;
}

CompareError over_limit(std::uint64_t width, std::uint64_t height) {
  return CompareError::decode_png("image of " + std::to_string(width) + "x" +
                                  std::to_string(height) +
                                  " pixels exceeds the decoding memory limit of " +
                                  std::to_string(DECODE_ALLOC_LIMIT) + " bytes");
}

struct DeclaredSize {
  std::uint32_t width, height;
  std::uint8_t bit_depth, colour_type;
};

// The size declared by a well-formed leading IHDR, read before the decoder
// runs: the decoder caches ancillary chunks while it looks for the header,
// so that cache must already be limited to what the image leaves over.
std::optional<DeclaredSize> peek_size(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t head[16] = {137, 80, 78, 71, 13,  10,  26,  10,
                                            0,   0,  0,  13, 'I', 'H', 'D', 'R'};
  if (png.size() < 26 || !std::equal(std::begin(head), std::end(head), png.begin())) {
    return std::nullopt;
  }
  const std::uint32_t width = read_be32(png.data() + 16);
  const std::uint32_t height = read_be32(png.data() + 20);
  if (width == 0 || height == 0 || width > PNG_MAX_DIMENSION || height > PNG_MAX_DIMENSION) {
    return std::nullopt;
  }
  return DeclaredSize{width, height, png[24], png[25]};
}

constexpr std::uint8_t expand_16(std::uint16_t v) {
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}

// Adam7 columns of each pass; a non-interlaced image is one pass of all.
constexpr std::uint32_t ADAM7_X_START[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t ADAM7_X_STEP[7] = {8, 8, 4, 4, 2, 2, 1};

// Decodes the image row by row in `format` (progressive, so that a stopped
// call leaves within a row): each row goes to row_buffer(row_num), of
// `row_bytes`, and then take(row_num, first, step) uses its columns first,
// first + step, ... up to the width. An interlaced pass carries only its
// own columns of a row; a plain row carries all of them.
template <class RowBuffer, class Take>
Result<void> decode_rows(spng_ctx* ctx, const spng_ihdr& ihdr, spng_format format,
                         std::size_t row_bytes, RowBuffer row_buffer, Take take) {
  if (int err =
          spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return fail(decode_error(err));
  }
  for (;;) {
    par::check_stop();
    spng_row_info info;
    // When the last row belongs to an early Adam7 pass, decoding it returns
    // 0 rather than SPNG_EOI; the end then shows here.
    if (int err = spng_get_row_info(ctx, &info)) {
      if (err == SPNG_EOI) return ok();
      return fail(decode_error(err));
    }
    const std::size_t row_num = info.row_num;
    const int err = spng_decode_row(ctx, row_buffer(row_num), row_bytes);
    if (err != 0 && err != SPNG_EOI) return fail(decode_error(err));
    if (ihdr.interlace_method) {
      take(row_num, ADAM7_X_START[info.pass], ADAM7_X_STEP[info.pass]);
    } else {
      take(row_num, 0, 1);
    }
    if (err == SPNG_EOI) return ok();
  }
}

// 16-bit images: the decoder's own 16-to-8 conversion keeps the high byte,
// so rows are decoded at 16 bits and rounded here, one row at a time.
Result<void> decode_16(spng_ctx* ctx, const spng_ihdr& ihdr, std::uint8_t* out) {
  const std::size_t width = ihdr.width;
  std::vector<std::uint16_t> row(width * 4);
  return decode_rows(
      ctx, ihdr, SPNG_FMT_RGBA16, row.size() * sizeof(std::uint16_t),
      [&](std::size_t) { return row.data(); },
      [&](std::size_t row_num, std::size_t first, std::size_t step) {
        std::uint8_t* dst = out + row_num * width * 4;
        for (std::size_t x = first; x < width; x += step) {
          for (std::size_t c = 0; c < 4; ++c) dst[x * 4 + c] = expand_16(row[x * 4 + c]);
        }
      });
}

// 8-bit images: a plain row is decoded in place; an interlaced pass is
// decoded aside and its columns copied.
Result<void> decode_8(spng_ctx* ctx, const spng_ihdr& ihdr, std::uint8_t* out) {
  const std::size_t width = ihdr.width;
  const std::size_t row_bytes = width * 4;
  std::vector<std::uint8_t> pass_row(ihdr.interlace_method ? row_bytes : 0);
  return decode_rows(
      ctx, ihdr, SPNG_FMT_RGBA8, row_bytes,
      [&](std::size_t row_num) {
        return ihdr.interlace_method ? pass_row.data() : out + row_num * row_bytes;
      },
      [&](std::size_t row_num, std::size_t first, std::size_t step) {
        if (!ihdr.interlace_method) return;
        std::uint8_t* dst = out + row_num * row_bytes;
        for (std::size_t x = first; x < width; x += step) {
          std::memcpy(dst + x * 4, pass_row.data() + x * 4, 4);
        }
      });
}

struct OpenPng {
  Ctx ctx;
  spng_ihdr ihdr;
};

// A decoder positioned after the header, its limits set for this image.
Result<OpenPng> open_png(std::span<const std::uint8_t> png) {
  std::uint64_t cache_limit = DECODE_ALLOC_LIMIT;
  if (const auto size = peek_size(png)) {
    const auto headroom = decode_headroom(size->width, size->height,
                                          counted_pixel_bytes(size->bit_depth, size->colour_type));
    if (!headroom) return fail(over_limit(size->width, size->height));
    cache_limit = *headroom;
  }

  OpenPng open{new_ctx(0), {}};
  spng_ctx* ctx = open.ctx.get();
  spng_set_image_limits(ctx, PNG_MAX_DIMENSION, PNG_MAX_DIMENSION);
  // The chunk size limit may not exceed the cache limit; image data is
  // streamed, so it only bounds the ancillary chunks the decoder keeps.
  const std::uint64_t chunk_limit = std::min<std::uint64_t>(cache_limit, PNG_MAX_DIMENSION);
  spng_set_chunk_limits(ctx, chunk_limit, cache_limit);

  // An empty span may have no address; the decoder then reads nothing.
  static constexpr std::uint8_t nothing = 0;
  const void* data = png.empty() ? &nothing : png.data();
  if (int err = spng_set_png_buffer(ctx, data, png.size())) return fail(decode_error(err));

  if (int err = spng_get_ihdr(ctx, &open.ihdr)) return fail(decode_error(err));
  if (!decode_headroom(open.ihdr.width, open.ihdr.height,
                       counted_pixel_bytes(open.ihdr.bit_depth, open.ihdr.color_type))) {
    return fail(over_limit(open.ihdr.width, open.ihdr.height));
  }
  return open;
}

// Decodes the image of an opened PNG into `out` (width x height x 4 bytes)
// through libspng.
Result<void> decode_pixels(OpenPng& open, std::span<std::uint8_t> out) {
  if (open.ihdr.bit_depth == 16) {
    VX_TRY(decode_16(open.ctx.get(), open.ihdr, out.data()));
  } else {
    VX_TRY(decode_8(open.ctx.get(), open.ihdr, out.data()));
  }
  // Read on to IEND, so that a file cut short after its image data fails.
  if (int err = spng_decode_chunks(open.ctx.get())) return fail(decode_error(err));
  return ok();
}

Result<RgbaBuffer> decode_png_with(std::span<const std::uint8_t> png, bool fast_path) {
  VX_ASSIGN(OpenPng open, open_png(png));
  if (fast_path) {
    if (auto image = png_fast::decode(open.ctx.get(), open.ihdr, png)) return std::move(*image);
  }
  RgbaBuffer image{open.ihdr.width, open.ihdr.height, {}};
  image.pixels = Bytes::uninitialized(static_cast<std::size_t>(image.width * image.height * 4));
  VX_TRY(decode_pixels(open, image.pixels.span()));
  VX_TRY(validate_rgba(image.width, image.height, image.pixels.size()));
  return image;
}

}  // namespace

Result<RgbaBuffer> decode_png(std::span<const std::uint8_t> png) {
  return decode_png_with(png, true);
}

Result<RgbaBuffer> png_fast::decode_png_libspng(std::span<const std::uint8_t> png) {
  return decode_png_with(png, false);
}

Result<PngSize> png_size(std::span<const std::uint8_t> png) {
  VX_ASSIGN(const OpenPng open, open_png(png));
  return PngSize{open.ihdr.width, open.ihdr.height};
}

Result<void> decode_png_into(std::span<const std::uint8_t> png, std::span<std::uint8_t> out) {
  VX_ASSIGN(OpenPng open, open_png(png));
  VX_TRY(validate_rgba(open.ihdr.width, open.ihdr.height, out.size()));
  if (auto done = png_fast::decode_into(open.ctx.get(), open.ihdr, png, out)) return *done;
  return decode_pixels(open, out);
}

Result<std::pair<RgbaBuffer, RgbaBuffer>> decode_png_pair(
    std::span<const std::uint8_t> baseline_png, std::span<const std::uint8_t> current_png) {
  Result<RgbaBuffer> baseline, current;
  par::fork_join([&] { baseline = decode_png(baseline_png); },
                 [&] { current = decode_png(current_png); });
  if (!baseline) return fail(std::move(baseline).error());
  if (!current) return fail(std::move(current).error());
  return std::pair{std::move(*baseline), std::move(*current)};
}

}  // namespace vexmire
