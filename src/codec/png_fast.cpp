// The fast PNG path: libdeflate for the image data, SSE2 unfiltering on x86-64.
#include "codec/png_fast.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "codec/deflate_walk.hpp"
#include "common/simd.hpp"

#if VX_X86_SIMD
#include <emmintrin.h>
#endif

namespace vexmire::png_fast {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

#if VX_X86_SIMD
// Pixels of 3 or 4 bytes move through the low lane of an SSE register.
template <unsigned Bpp>
__m128i load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  if constexpr (Bpp == 4) {
    std::memcpy(&v, p, 4);
  } else {
    // Assembled in a register: a 3-byte copy through memory would stall
    // the 4-byte load that follows it.
    v = p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  }
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <unsigned Bpp>
void store_pixel(std::uint8_t* p, __m128i v) {
  const auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &bits, Bpp);
}

void unfilter_up(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                 std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, b));
  }
  for (; i < bytes; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
}

// Sub on 4-byte pixels: a prefix sum of four pixels per register.
void unfilter_sub4(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  __m128i a = _mm_setzero_si128();  // the last pixel, in every lane
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
    a = _mm_shuffle_epi32(x, 0xff);
  }
  for (; i < bytes; i += 4) {
    a = _mm_add_epi8(load_pixel<4>(src + i), a);
    store_pixel<4>(dst + i, a);
  }
}

// The left neighbour chains the pixels, so Average and Paeth go one pixel at
// a time, with the work that does not need it done off the chain.
template <unsigned Bpp>
void unfilter_avg(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                  std::size_t bytes) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < bytes; i += Bpp) {
    const __m128i b = load_pixel<Bpp>(prev + i);
    // floor((a + b) / 2): the rounded-up mean less the odd bit
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(load_pixel<Bpp>(src + i), mean);
    store_pixel<Bpp>(dst + i, a);
  }
}

// One Paeth pixel in 16-bit lanes: a, b and c are the unfiltered neighbours
// (left, above, above left), x the filtered bytes; returns the unfiltered
// bytes. With d = a - c and k = b - c the predictor is a unless
// -2|k| < s d < |k| (s the sign of k), then c where s d < -(|k| >> 1), else
// b: the standard's comparisons of |p - a|, |p - b| and |p - c| (ties to a,
// then b) solved for d, so that the chain from a is short.
inline __m128i paeth_pixel(__m128i a, __m128i b, __m128i c, __m128i x) {
  const __m128i k = _mm_sub_epi16(b, c);
  const __m128i sign = _mm_srai_epi16(k, 15);
  const __m128i abs_k = _mm_sub_epi16(_mm_xor_si128(k, sign), sign);
  const __m128i signed_c = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
  const __m128i low = _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(abs_k, abs_k));
  const __m128i c_below = _mm_sub_epi16(_mm_setzero_si128(), _mm_srli_epi16(abs_k, 1));
  // s d = (a ^ sign) - sign - s c
  const __m128i sd = _mm_sub_epi16(_mm_xor_si128(a, sign), _mm_add_epi16(sign, signed_c));
  const __m128i above_low = _mm_cmpgt_epi16(sd, low);
  const __m128i not_a = _mm_and_si128(_mm_cmpgt_epi16(abs_k, sd), above_low);
  const __m128i take_c = _mm_and_si128(_mm_cmpgt_epi16(c_below, sd), above_low);
  const __m128i pred =
      _mm_or_si128(_mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(take_c, c)),
                   _mm_and_si128(_mm_andnot_si128(take_c, not_a), b));
  return _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xff));
}

template <unsigned Bpp>
void unfilter_paeth(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                    std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;  // 16-bit lanes
  for (std::size_t i = 0; i < bytes; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prev + i), zero);
    a = paeth_pixel(a, b, c, _mm_unpacklo_epi8(load_pixel<Bpp>(src + i), zero));
    store_pixel<Bpp>(dst + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

// Two Paeth lines at once, the second under the first: two chains of left
// neighbours that the core runs side by side.
template <unsigned Bpp>
void paeth_pair(std::uint8_t* dst0, const std::uint8_t* src0, const std::uint8_t* prev,
                std::uint8_t* dst1, const std::uint8_t* src1, std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, c0 = zero, a1 = zero, c1 = zero;
  for (std::size_t i = 0; i < bytes; i += Bpp) {
    const __m128i b0 = _mm_unpacklo_epi8(load_pixel<Bpp>(prev + i), zero);
    const __m128i x1 = _mm_unpacklo_epi8(load_pixel<Bpp>(src1 + i), zero);
    const __m128i b1 = paeth_pixel(a0, b0, c0, _mm_unpacklo_epi8(load_pixel<Bpp>(src0 + i), zero));
    store_pixel<Bpp>(dst0 + i, _mm_packus_epi16(b1, b1));
    a1 = paeth_pixel(a1, b1, c1, x1);
    store_pixel<Bpp>(dst1 + i, _mm_packus_epi16(a1, a1));
    a0 = b1;
    c0 = b0;
    c1 = b1;
  }
}

#endif  // VX_X86_SIMD

std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Byte by byte: 1- and 2-byte pixels (grey images), and every image on a
// machine without the vector code.
void unfilter_bytes(std::uint8_t filter, std::uint8_t* dst, const std::uint8_t* src,
                    const std::uint8_t* prev, std::size_t bytes, unsigned bpp) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const int a = i >= bpp ? dst[i - bpp] : 0;
    const int c = i >= bpp ? prev[i - bpp] : 0;
    const int b = prev[i];
    const int predictor = filter == 1   ? a
                          : filter == 2 ? b
                          : filter == 3 ? (a + b) / 2
                                        : paeth(a, b, c);
    dst[i] = static_cast<std::uint8_t>(src[i] + predictor);
  }
}

// Expands one unfiltered line of Channels bytes per pixel to RGBA, a pixel
// a word; for RGB it reads one byte beyond the line.
template <unsigned Channels>
void expand_line(std::uint8_t* out, const std::uint8_t* line, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = line + x * Channels;
    std::uint32_t px;  // bytes R, G, B, A in memory order (little-endian)
    if constexpr (Channels == 3) {
      std::memcpy(&px, p, 4);
      px |= 0xff000000u;
    } else if constexpr (Channels == 2) {
      px = p[0] * 0x010101u | std::uint32_t{p[1]} << 24;
    } else {
      px = p[0] * 0x010101u | 0xff000000u;
    }
    std::memcpy(out + x * 4, &px, 4);
  }
}

void expand_to_rgba(std::uint8_t* out, const std::uint8_t* line, std::size_t width,
                    unsigned channels) {
  if (channels == 3) return expand_line<3>(out, line, width);
  if (channels == 2) return expand_line<2>(out, line, width);
  expand_line<1>(out, line, width);
}

// The IDAT chunks of a file: where the first starts, how many follow each
// other, and the bytes of image data they carry.
struct ImageData {
  std::size_t first = 0;
  std::size_t chunks = 0;
  std::size_t size = 0;
};

constexpr std::uint8_t IDAT[4] = {'I', 'D', 'A', 'T'};
constexpr std::uint8_t IEND[4] = {'I', 'E', 'N', 'D'};
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7fffffff;

// The image data of a file whose chunks up to the first IDAT libspng has
// read: IDAT chunks with good CRCs, one after the other, then an empty IEND
// with its CRC. Anything else, or nothing, is left to libspng.
std::optional<ImageData> find_image_data(std::span<const std::uint8_t> png) {
  const std::uint8_t* data = png.data();
  std::size_t pos = 8;
  const auto header_at = [&](std::size_t at) { return png.size() >= 12 && at <= png.size() - 12; };
  while (header_at(pos) && std::memcmp(data + pos + 4, IDAT, 4) != 0) {
    pos += 12 + std::size_t{read_be32(data + pos)};
  }
  ImageData image{pos, 0, 0};
  while (header_at(pos) && std::memcmp(data + pos + 4, IDAT, 4) == 0) {
    const std::uint32_t length = read_be32(data + pos);
    if (length > MAX_CHUNK_LENGTH || length > png.size() - pos - 12) return std::nullopt;
    const std::uint32_t crc = libdeflate_crc32(0, data + pos + 4, std::size_t{length} + 4);
    if (crc != read_be32(data + pos + 8 + length)) return std::nullopt;
    ++image.chunks;
    image.size += length;
    pos += 12 + std::size_t{length};
  }
  if (image.chunks == 0 || !header_at(pos) || read_be32(data + pos) != 0 ||
      std::memcmp(data + pos + 4, IEND, 4) != 0 ||
      libdeflate_crc32(0, IEND, 4) != read_be32(data + pos + 8)) {
    return std::nullopt;
  }
  return image;
}

// Copies the payloads of the IDAT chunks into one stream.
void join_image_data(std::span<const std::uint8_t> png, const ImageData& image, std::uint8_t* out) {
  std::size_t pos = image.first;
  for (std::size_t k = 0; k < image.chunks; ++k) {
    const std::uint32_t length = read_be32(png.data() + pos);
    std::memcpy(out, png.data() + pos + 8, length);
    out += length;
    pos += 12 + std::size_t{length};
  }
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// Unfilters the `height` scanlines at `filtered` (filter byte first) into
// RGBA rows at `out`, which starts no later than `filtered` in the same
// buffer; row y is written only once scanline y has been read. Two Paeth
// scanlines in a row go together. False on a filter type above 4.
bool unfilter_image(std::uint8_t* out, const std::uint8_t* filtered, std::size_t width,
                    std::size_t height, unsigned channels) {
  const std::size_t line = width * channels;
  // RGBA rows are the unfiltered lines themselves; other formats unfilter
  // into three lines (the one above and the next two) and expand from there.
  std::vector<std::uint8_t> lines(3 * line + 1);  // zeros above the first
  std::uint8_t* spare[3] = {lines.data(), lines.data() + line, lines.data() + 2 * line};
  const std::uint8_t* prev = lines.data();
  const auto target = [&](std::size_t y, int k) {
    return channels == 4 ? out + y * line : spare[k];
  };
  const auto finish = [&](std::size_t y, int k) {
    if (channels != 4) expand_to_rgba(out + y * width * 4, spare[k], width, channels);
  };
  for (std::size_t y = 0; y < height;) {
    const std::uint8_t* src = filtered + y * (line + 1);
    if (src[0] > 4) return false;
    const std::uint8_t* next = src + line + 1;
    // Slots 1 and 2 take the next lines; the line above is in slot 0 (or out).
    if (src[0] == 4 && y + 1 < height && next[0] == 4 && channels >= 3) {
      // The second line goes to a spare line first: its RGBA row may still
      // hold filtered bytes of the first while the pair runs.
      std::uint8_t* dst0 = target(y, 1);
      unfilter_paeth_pair(dst0, src + 1, prev, spare[2], next + 1, line, channels);
      finish(y, 1);
      if (channels == 4) {
        std::memcpy(out + (y + 1) * line, spare[2], line);
        prev = out + (y + 1) * line;
      } else {
        expand_to_rgba(out + (y + 1) * width * 4, spare[2], width, channels);
        std::swap(spare[0], spare[2]);
        prev = spare[0];
      }
      y += 2;
    } else {
      std::uint8_t* dst = target(y, 1);
      unfilter_scanline(src[0], dst, src + 1, prev, line, channels);
      finish(y, 1);
      std::swap(spare[0], spare[1]);
      prev = channels == 4 ? dst : spare[0];
      y += 1;
    }
  }
  return true;
}

}  // namespace

void unfilter_scanline(std::uint8_t filter, std::uint8_t* dst, const std::uint8_t* src,
                       const std::uint8_t* prev, std::size_t bytes, unsigned bpp) {
  switch (filter) {
    case 0:
      if (dst != src) std::memmove(dst, src, bytes);
      return;
#if VX_X86_SIMD
    case 2:
      unfilter_up(dst, src, prev, bytes);
      return;
#endif
    default:
      break;
  }
#if VX_X86_SIMD
  if (bpp == 4) {
    if (filter == 1) return unfilter_sub4(dst, src, bytes);
    if (filter == 3) return unfilter_avg<4>(dst, src, prev, bytes);
    return unfilter_paeth<4>(dst, src, prev, bytes);
  }
  if (bpp == 3) {
    if (filter == 3) return unfilter_avg<3>(dst, src, prev, bytes);
    if (filter == 4) return unfilter_paeth<3>(dst, src, prev, bytes);
  }
#endif
  unfilter_bytes(filter, dst, src, prev, bytes, bpp);
}

void unfilter_paeth_pair(std::uint8_t* dst0, const std::uint8_t* src0, const std::uint8_t* prev,
                         std::uint8_t* dst1, const std::uint8_t* src1, std::size_t bytes,
                         unsigned bpp) {
#if VX_X86_SIMD
  if (bpp == 4) return paeth_pair<4>(dst0, src0, prev, dst1, src1, bytes);
  if (bpp == 3) return paeth_pair<3>(dst0, src0, prev, dst1, src1, bytes);
#endif
  unfilter_scanline(4, dst0, src0, prev, bytes, bpp);
  unfilter_scanline(4, dst1, src1, dst0, bytes, bpp);
}

namespace {

// A file the fast path takes: its format and where its image data lies.
struct FastImage {
  std::size_t width = 0, height = 0;
  unsigned channels = 0;
  ImageData data;
  // Both dimensions are below 2^31, so none of these sizes overflows.
  std::size_t rgba_size() const { return width * height * 4; }
  std::size_t filtered_size() const { return height * (width * channels + 1); }
  // The joined compressed stream, when the data is split over chunks.
  std::size_t joined_size() const { return data.chunks == 1 ? 0 : data.size; }
  // One buffer for the RGBA rows and, before they are written, the rest.
  std::size_t in_place_size() const {
    return std::max(rgba_size(), joined_size() + filtered_size());
  }
};

// Whether the fast path takes the file: nullopt leaves it to libspng, with
// `ctx` ready for spng_decode_image; an error is libspng's own.
std::optional<Result<FastImage>> take(spng_ctx* ctx, const spng_ihdr& ihdr,
                                      std::span<const std::uint8_t> png) {
  unsigned channels = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      channels = 1;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
    default:
      return std::nullopt;
  }
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != SPNG_INTERLACE_NONE) return std::nullopt;

  // The chunks before the image data, read and judged by libspng; its
  // decode_image would start with the same reading and fail the same way.
  if (int err = spng_decode_chunks(ctx)) {
    return Result<FastImage>(fail(CompareError::decode_png(spng_strerror(err))));
  }
  spng_trns trns;
  if (spng_get_trns(ctx, &trns) == 0) return std::nullopt;  // a colour key
  const auto image_data = find_image_data(png);
  if (!image_data) return std::nullopt;
  const FastImage image{ihdr.width, ihdr.height, channels, *image_data};
  if (image.in_place_size() > DECODE_ALLOC_LIMIT) return std::nullopt;
  return Result<FastImage>(image);
}

// Inflates the image data into `work` (joined_size() + filtered_size()
// bytes, the filtered scanlines at its end) and unfilters it into the RGBA
// rows at `out`, which may be `work` itself. False when the stream does not
// fill the scanlines exactly or a filter type is unknown.
bool inflate_and_unfilter(const FastImage& image, std::span<const std::uint8_t> png,
                          std::span<std::uint8_t> work, std::uint8_t* out) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) throw std::bad_alloc();
  const std::uint8_t* stream = png.data() + image.data.first + 8;
  if (image.joined_size() != 0) {
    join_image_data(png, image.data, work.data());
    stream = work.data();
  }
  const std::size_t filtered_size = image.filtered_size();
  std::uint8_t* filtered = work.data() + work.size() - filtered_size;
  std::size_t stream_used = 0, inflated = 0;
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream, image.data.size, filtered,
                                    filtered_size, &stream_used, &inflated) != LIBDEFLATE_SUCCESS ||
      stream_used != image.data.size || inflated != filtered_size) {
    return false;
  }
  // The inflater takes some streams that zlib, and so libspng, refuses; the
  // walk finds them among its blocks (between the zlib header and Adler-32).
  // It reads the stream before the unfilter may overwrite a joined copy.
  if (!deflate_walk::within_zlib_rules({stream + 2, image.data.size - 6})) return false;
  return unfilter_image(out, filtered, image.width, image.height, image.channels);
}

}  // namespace

std::optional<Result<RgbaBuffer>> decode(spng_ctx* ctx, const spng_ihdr& ihdr,
                                         std::span<const std::uint8_t> png) {
  auto taken = take(ctx, ihdr, png);
  if (!taken) return std::nullopt;
  if (!*taken) return Result<RgbaBuffer>(fail(std::move(*taken).error()));
  const FastImage& image = **taken;
  // The RGBA rows are unfiltered into the start of the same buffer.
  Bytes buffer = Bytes::uninitialized(image.in_place_size());
  // The inflater first touches it, page by page.
  advise_huge_pages(buffer.span());
  if (!inflate_and_unfilter(image, png, buffer.span(), buffer.data())) return std::nullopt;
  buffer.shrink(image.rgba_size());
  return Result<RgbaBuffer>(RgbaBuffer{image.width, image.height, std::move(buffer)});
}

std::optional<Result<void>> decode_into(spng_ctx* ctx, const spng_ihdr& ihdr,
                                        std::span<const std::uint8_t> png,
                                        std::span<std::uint8_t> out) {
  auto taken = take(ctx, ihdr, png);
  if (!taken) return std::nullopt;
  if (!*taken) return Result<void>(fail(std::move(*taken).error()));
  const FastImage& image = **taken;
  if (auto valid = validate_rgba(image.width, image.height, out.size()); !valid) return valid;
  // Scanlines of fewer than four channels fit in `out` itself, as in decode.
  if (image.in_place_size() == out.size()) {
    if (!inflate_and_unfilter(image, png, out, out.data())) return std::nullopt;
    return Result<void>(ok());
  }
  Bytes work = Bytes::uninitialized(image.joined_size() + image.filtered_size());
  advise_huge_pages(work.span());
  if (!inflate_and_unfilter(image, png, work.span(), out.data())) return std::nullopt;
  return Result<void>(ok());
}

}  // namespace vexmire::png_fast
