#include "codec/thumbnail.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"

namespace vexmire {
namespace {

constexpr float PI = 3.14159265358979323846f;

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = PI * x;
  return std::sin(a) / a;
}

float lanczos3(float x) {
  if (std::fabs(x) >= 3.0f) return 0.0f;
  return sinc(x) * sinc(x / 3.0f);
}

// The taps of one output sample: source indices [first, first + count) with
// normalised weights at weights[offset ...].
struct Taps {
  std::uint64_t first;
  std::uint64_t count;
  std::uint64_t offset;
};

struct Filter {
  std::vector<Taps> taps;
  std::vector<float> weights;
};

// Lanczos3 weights for resampling `from` samples to `to` samples.
Filter lanczos3_filter(std::uint64_t from, std::uint64_t to) {
  Filter f;
  f.taps.reserve(to);
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  for (std::uint64_t i = 0; i < to; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * ratio;
    const double lo = std::max(0.0, std::floor(centre - support));
    const double hi = std::min(static_cast<double>(from), std::ceil(centre + support));
    const auto first = static_cast<std::uint64_t>(lo);
    const std::uint64_t last = std::max(first, static_cast<std::uint64_t>(hi));
    const std::uint64_t offset = f.weights.size();
    float sum = 0.0f;
    for (std::uint64_t j = first; j < last; ++j) {
      const float w = lanczos3(static_cast<float>((static_cast<double>(j) + 0.5 - centre) / scale));
      f.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0f) {
      for (std::uint64_t k = offset; k < f.weights.size(); ++k) f.weights[k] /= sum;
    }
    f.taps.push_back({first, last - first, offset});
  }
  return f;
}

const char* encoder_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_OK:
      return "unknown encoder failure";
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
      return "out of memory allocating objects";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory flushing bits";
    case VP8_ENC_ERROR_NULL_PARAMETER:
      return "a pointer parameter is NULL";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
      return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "picture has invalid width/height";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
      return "partition is bigger than 512k";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "partition is bigger than 16M";
    case VP8_ENC_ERROR_BAD_WRITE:
      return "error while flushing bytes";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "file is bigger than 4G";
    case VP8_ENC_ERROR_USER_ABORT:
      return "abort request by user";
    case VP8_ENC_ERROR_LAST:
      break;
  }
  return "unknown encoder failure";
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace

Result<void> check_dimensions(std::uint64_t width, std::uint64_t height) {
  if (width >= DIMENSION_LIMIT) return fail(CompareError::dimension_too_large("width"));
  if (height >= DIMENSION_LIMIT) return fail(CompareError::dimension_too_large("height"));
  return ok();
}

Bytes crop_top_left(std::span<const std::uint8_t> pixels, std::uint64_t source_width,
                    std::uint64_t crop_width, std::uint64_t rows) {
  const std::uint64_t row_bytes = crop_width * 4;
  Bytes out = Bytes::uninitialized(row_bytes * rows);
  if (out.size() == 0) return out;  // no walk over rows of no pixels
  for (std::uint64_t y = 0; y < rows; ++y) {
    std::memcpy(out.data() + y * row_bytes, pixels.data() + y * source_width * 4, row_bytes);
  }
  return out;
}

namespace {

// dst[c] += w * src[c] for n channels; each sum on its own, so the wider
// loops give the same floats.
VX_AVX2_CLONES void add_weighted_row(float* dst, const std::uint8_t* src, float w,
                                     std::uint64_t n) noexcept {
  for (std::uint64_t c = 0; c < n; ++c) dst[c] += w * static_cast<float>(src[c]);
}

// The top `kept` rows of the new_width x new_height resampling; every output
// row depends only on the source, so rows past the top crop are never made.
Result<Bytes> resample_top(std::span<const std::uint8_t> pixels, std::uint64_t width,
                           std::uint64_t height, std::uint64_t new_width, std::uint64_t new_height,
                           std::uint64_t kept) {
  VX_TRY(check_dimensions(width, height));
  VX_TRY(check_dimensions(new_width, new_height));
  // All four sides are below 2^32, so no product below overflows.
  if (pixels.size() != width * height * 4) {
    return fail(CompareError::resize_failed("failed to create image buffer"));
  }
  const std::uint64_t full_height = new_height;
  new_height = std::min(new_height, kept);
  const std::uint64_t row = width * 4;

  // Columns to the new height: each output row is a weighted sum of source
  // rows, kept in single precision.
  const Filter vertical = lanczos3_filter(height, full_height);
  auto middle = std::make_unique_for_overwrite<float[]>(row * new_height);
  for (std::uint64_t i = 0; i < new_height; ++i) {
    par::check_stop();
    float* dst = middle.get() + i * row;
    std::fill(dst, dst + row, 0.0f);
    const Taps& t = vertical.taps[i];
    for (std::uint64_t k = 0; k < t.count; ++k) {
      const float w = vertical.weights[t.offset + k];
      add_weighted_row(dst, pixels.data() + (t.first + k) * row, w, row);
    }
  }

  // Then rows to the new width.
  const Filter horizontal = lanczos3_filter(width, new_width);
  Bytes out = Bytes::uninitialized(new_width * new_height * 4);
  for (std::uint64_t i = 0; i < new_height; ++i) {
    par::check_stop();
    const float* src = middle.get() + i * row;
    std::uint8_t* dst = out.data() + i * new_width * 4;
    for (std::uint64_t x = 0; x < new_width; ++x) {
      const Taps& t = horizontal.taps[x];
      const float* w = horizontal.weights.data() + t.offset;
      const float* s = src + t.first * 4;
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::uint64_t k = 0; k < t.count; ++k) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * s[k * 4 + c];
      }
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

}  // namespace

Result<Bytes> resize_lanczos3(std::span<const std::uint8_t> pixels, std::uint64_t width,
                              std::uint64_t height, std::uint64_t new_width,
                              std::uint64_t new_height) {
  return resample_top(pixels, width, height, new_width, new_height, new_height);
}

Result<std::vector<std::uint8_t>> encode_webp_lossless(std::span<const std::uint8_t> rgb,
                                                       std::uint64_t width, std::uint64_t height) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    return fail(CompareError::encode_webp("libwebp version mismatch"));
  }
  config.lossless = 1;
  config.exact = 1;
  // Lossless either way. On 240 x 320 thumbnails of 1280 x 2000 pages, the
  // least effort of method 1 takes two thirds of the time of quality 50
  // (itself about 60% of the default's) for files about 14% larger: a
  // report makes three thumbnails a pair and keeps them small anyway.
  config.method = 1;
  config.quality = 0;
  // The encoder refuses these sides itself; checked first so that they fit
  // its int fields.
  if (width == 0 || height == 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    return fail(CompareError::encode_webp(encoder_error_text(VP8_ENC_ERROR_BAD_DIMENSION)));
  }
  if (rgb.size() != width * height * 3) {
    return fail(CompareError::encode_webp("RGB buffer length does not match the dimensions"));
  }
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  struct Writer : WebPMemoryWriter {
    Writer() { WebPMemoryWriterInit(this); }
    ~Writer() { WebPMemoryWriterClear(this); }
  } writer;
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // The encoder runs on this thread and gives up when the call is stopped.
  picture.progress_hook = [](int, const WebPPicture*) { return par::stop_requested() ? 0 : 1; };
  const bool done = WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(width * 3)) &&
                    WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  par::check_stop();
  if (!done) return fail(CompareError::encode_webp(encoder_error_text(error)));
  return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

namespace {

// Whether the encoder takes a picture of these sides; it refuses the others
// (encode_webp_lossless gives its error without reading any pixels).
bool fits_webp(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= WEBP_MAX_DIMENSION && height <= WEBP_MAX_DIMENSION;
}

}  // namespace

Result<void> validate_options(const ThumbnailOptions& options) {
  if (options.max_width == 0) {
    return fail(CompareError::invalid_argument("thumbnail max_width must be > 0"));
  }
  if (options.max_height && *options.max_height == 0) {
    return fail(CompareError::invalid_argument("thumbnail max_height must be > 0"));
  }
  return ok();
}

Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> pixels,
                                                 std::uint64_t width, std::uint64_t height,
                                                 const ThumbnailOptions& options) {
  VX_TRY(validate_rgba(width, height, pixels.size()));
  VX_TRY(validate_options(options));
  const std::uint64_t max_height =
      options.max_height.value_or(std::numeric_limits<std::uint64_t>::max());

  // The picture to encode: either a view of the top rows of `pixels` or an
  // owned buffer.
  std::span<const std::uint8_t> picture = pixels;
  Bytes owned;
  std::uint64_t out_width = width, out_height = height;

  if (width != 0 && height != 0) {
    std::uint64_t tw = width, th = height;
    if (width > options.max_width) {
      tw = options.max_width;
      // Multiply first, then divide; std::round rounds half away from zero.
      const double scaled = std::round(static_cast<double>(options.max_width) *
                                       static_cast<double>(height) / static_cast<double>(width));
      th = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(scaled));
    }
    const bool crop_instead = (options.min_width && tw < *options.min_width) ||
                              (options.min_height && th < *options.min_height);
    if (crop_instead) {
      out_width = std::min(options.max_width, width);
      out_height = std::min(max_height, height);
      VX_TRY(check_dimensions(out_width, out_height));
      if (!fits_webp(out_width, out_height)) return encode_webp_lossless({}, out_width, out_height);
      owned = crop_top_left(pixels, width, out_width, out_height);
      picture = owned;
    } else {
      if (width > options.max_width) {
        VX_TRY(check_dimensions(width, height));
        VX_TRY(check_dimensions(tw, th));
        // A long page the encoder will refuse is refused before resampling.
        const std::uint64_t final_height = std::min(th, max_height);
        if (!fits_webp(tw, final_height)) {
          return encode_webp_lossless({}, tw, final_height);
        }
        VX_ASSIGN(owned, resample_top(pixels, width, height, tw, th, max_height));
        picture = owned;
      }
      out_width = tw;
      out_height = std::min(th, max_height);
      // The top rows of a row-major picture are its prefix.
      picture = picture.first(out_width * out_height * 4);
    }
  }

  VX_TRY(check_dimensions(out_width, out_height));
  // A tall page kept at its size is refused before its RGB copy is made.
  if (!fits_webp(out_width, out_height)) return encode_webp_lossless({}, out_width, out_height);
  const Bytes rgb = drop_alpha(picture);
  return encode_webp_lossless(rgb, out_width, out_height);
}

}  // namespace vexmire
