// The fast path of PNG decoding, for the formats screenshots come in: 8-bit
// grey, grey+alpha, RGB and RGBA, not interlaced, without a tRNS key.
//
// libspng reads the header and every chunk before the image data, so those
// answers are its own. The image data is then inflated in one call
// (libdeflate) into the output buffer and unfiltered there with SSE2
// kernels. The fast path keeps an image only when every chunk CRC holds, the
// IDAT chunks run without a break up to an empty IEND, and the zlib stream,
// its checksum included, fills the scanlines exactly and keeps to the rules
// zlib enforces (deflate_walk.hpp); on anything else it gives the file back
// to libspng, so that its answer is always libspng's.
//
// Memory: one allocation holds the image data, the filtered scanlines (at the
// end) and, when the data is split over several IDAT chunks, the joined
// compressed stream (at the start); it is shrunk to the RGBA image before it
// is returned. Decoding into a caller's buffer allocates at most the
// scanlines and the joined stream. Pure functions, safe on any thread.
#pragma once

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/codec.hpp"

namespace vexmire::png_fast {

// Unfilters one scanline of `bytes` bytes with `bpp` (1 to 4) bytes per pixel
// and PNG filter type `filter` (0 to 4): dst[i] = src[i] + the predictor from
// the unfiltered left neighbour and `prev`, the unfiltered line above (zeros
// for the first line). `dst` may equal `src` or start before it in the same
// buffer; it never overlaps `prev`.
void unfilter_scanline(std::uint8_t filter, std::uint8_t* dst, const std::uint8_t* src,
                       const std::uint8_t* prev, std::size_t bytes, unsigned bpp);

// Unfilters two Paeth scanlines in one pass: the first under `prev`, the
// second under the first. The same buffer rules as unfilter_scanline.
void unfilter_paeth_pair(std::uint8_t* dst0, const std::uint8_t* src0, const std::uint8_t* prev,
                         std::uint8_t* dst1, const std::uint8_t* src1, std::size_t bytes,
                         unsigned bpp);

// Decodes `png`, whose header `ctx` has just read into `ihdr`, when it is in a
// fast-path format. nullopt: libspng decodes it, and `ctx` is ready for
// spng_decode_image. An error is one that libspng itself reported.
std::optional<Result<RgbaBuffer>> decode(spng_ctx* ctx, const spng_ihdr& ihdr,
                                         std::span<const std::uint8_t> png);

// decode, but into `out`, the caller's width x height x 4 bytes: the
// image data is inflated into a working buffer and unfiltered from there
// straight into `out`, or, when the scanlines fit (fewer than four
// channels), inflated into `out` and unfiltered there. On nullopt `out` may
// hold partial pixels.
std::optional<Result<void>> decode_into(spng_ctx* ctx, const spng_ihdr& ihdr,
                                        std::span<const std::uint8_t> png,
                                        std::span<std::uint8_t> out);

// decode_png without the fast path: libspng decodes every file.
Result<RgbaBuffer> decode_png_libspng(std::span<const std::uint8_t> png);

}  // namespace vexmire::png_fast
