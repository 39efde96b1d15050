// PNG encoding on libdeflate: rows are filtered and deflated in fixed
// chunks on the pool, and the chunk streams are joined into one zlib stream.
// Why our own encoder: the single-threaded libspng/zlib path took 40 ms for
// a 1080p difference image and 161 ms for 4K; a first version of this one,
// on zlib, took 5.1 and 15.8 ms, for files about 20% larger, and libdeflate
// takes less than half of that compression time again.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/deflate_join.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

// libdeflate's level 2 compresses filtered difference images and
// screenshots to about the size zlib's tuned level 1 reached, in less than
// half its time; level 1 is a little faster again but a sixth larger.
constexpr int LEVEL = 2;
// Filtered bytes per chunk. Each chunk starts with an empty window, so
// smaller chunks cost size; at this size 1080p gives about 24 chunks.
constexpr std::uint64_t CHUNK_BYTES = 256 * 1024;
// Largest IDAT payload written.
constexpr std::size_t IDAT_MAX = std::size_t{1} << 20;

enum Filter : std::uint8_t { NONE = 0, SUB = 1, UP = 2 };

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void rgb_row(const std::uint8_t* rgba, std::size_t width, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < width; ++i) {
    rgb[i * 3 + 0] = rgba[i * 4 + 0];
    rgb[i * 3 + 1] = rgba[i * 4 + 1];
    rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
}

inline std::uint32_t mag(std::uint8_t v) {
  return static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(v)));
}

// The filter whose output has the smallest sum of bytes taken as signed,
// the usual cheap predictor of deflated size. `cur` has 3 zero bytes in
// front, so Sub needs no special first pixel.
Filter choose_filter(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  std::uint64_t none = 0, sub = 0, up = 0;
  const std::uint8_t* left = cur - 3;  // left[i] is the byte 3 before cur[i]
  // 32-bit sums of at most 65536 bytes of 128 cannot overflow.
  for (std::size_t begin = 0; begin < n; begin += 65536) {
    const std::size_t end = std::min(n, begin + 65536);
    std::uint32_t block_none = 0, block_sub = 0, block_up = 0;
    for (std::size_t i = begin; i < end; ++i) {
      block_none += mag(cur[i]);
      block_sub += mag(static_cast<std::uint8_t>(cur[i] - left[i]));
      block_up += mag(static_cast<std::uint8_t>(cur[i] - prev[i]));
    }
    none += block_none, sub += block_sub, up += block_up;
  }
  if (up < sub && up < none) return UP;
  return sub < none ? SUB : NONE;
}

void filter_row(Filter filter, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                std::uint8_t* out) {
  out[0] = filter;
  ++out;
  switch (filter) {
    case NONE:
      std::memcpy(out, cur, n);
      break;
    case SUB: {
      const std::uint8_t* left = cur - 3;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - left[i]);
      break;
    }
    case UP:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      break;
  }
}

struct Part {
  Bytes stream;                // a piece of one raw deflate stream
  std::uint32_t adler = 1;     // of the filtered bytes
  std::uint64_t filtered = 0;  // number of filtered bytes
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The filtered bytes compressed: the whole raw deflate stream when they
// end the image (`last`), otherwise a piece of it that the next chunk's
// stream follows.
Result<Bytes> deflate_piece(std::span<const std::uint8_t> filtered, bool last) {
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(LEVEL));
  if (!compressor) throw std::bad_alloc();
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), filtered.size());
  Bytes piece = Bytes::uninitialized(bound + DEFLATE_JOIN_ROOM);
  std::size_t size = libdeflate_deflate_compress(compressor.get(), filtered.data(), filtered.size(),
                                                 piece.data(), bound);
  if (size == 0) return fail(CompareError::encode_png("compressed data did not fit its bound"));
  if (!last) {
    VX_ASSIGN(size, continue_deflate(piece.span(), size));
  }
  piece.shrink(size);
  return piece;
}

// A row equal to the one above is all zeros under Up, whatever its
// colours; most rows of a difference image are such rows.
bool repeats(const std::uint8_t* row, std::size_t y, std::size_t stride) {
  return y > 0 && std::memcmp(row, row - stride, stride) == 0;
}

// The piece of a chunk (not the last) whose rows all repeat the row above:
// the same bytes wherever the chunk lies, so the blank stretches of a page
// are compressed once.
class RepeatedChunk {
 public:
  const Result<Part>& get(std::size_t n, std::size_t rows) {
    std::call_once(once_, [&] {
      Bytes filtered = Bytes::zeroed(rows * (n + 1));
      for (std::size_t y = 0; y < rows; ++y) filtered.data()[y * (n + 1)] = UP;
      Part part;
      part.filtered = filtered.size();
      part.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
      Result<Bytes> piece = deflate_piece(filtered.span(), false);
      if (piece) {
        part.stream = std::move(*piece);
        part_.emplace(std::move(part));
      } else {
        part_.emplace(fail(piece.error()));
      }
    });
    return *part_;
  }

 private:
  std::once_flag once_;
  std::optional<Result<Part>> part_;
};

// RGBA rows of the image, row y at data + (y - first) * 4 * width; they
// include the row above the chunk's first row, if any.
struct Band {
  const std::uint8_t* data;
  std::size_t first;
};

// Rows [begin, end) filtered and deflated as a piece of one raw deflate
// stream (deflate_piece).
Result<Part> deflate_rows(Band band, std::size_t width, std::size_t height, std::size_t begin,
                          std::size_t end, RepeatedChunk& repeated) {
  const std::size_t n = width * 3;
  const std::size_t stride = width * 4;
  const bool last = end == height;
  const auto row_at = [&](std::size_t y) { return band.data + (y - band.first) * stride; };
  if (!last) {
    std::size_t y = begin;
    while (y < end && repeats(row_at(y), y, stride)) ++y;
    if (y == end) {
      const Result<Part>& shared = repeated.get(n, end - begin);
      if (!shared) return fail(shared.error());
      return Part{Bytes::copy_of(shared->stream.span()), shared->adler, shared->filtered};
    }
  }

  // Rows of RGB: the one above and the current one, each with 3 zero
  // bytes in front.
  Bytes rows = Bytes::zeroed((n + 3) * 2);
  std::uint8_t* prev = rows.data() + 3;
  std::uint8_t* cur = prev + n + 3;
  // The row above the first row of the image is all zeros.
  if (begin > 0) rgb_row(row_at(begin - 1), width, prev);
  Bytes filtered = Bytes::uninitialized((end - begin) * (n + 1));
  for (std::size_t y = begin; y < end; ++y) {
    std::uint8_t* out = filtered.data() + (y - begin) * (n + 1);
    const std::uint8_t* row = row_at(y);
    if (repeats(row, y, stride)) {
      // `prev` already holds its colours.
      out[0] = UP;
      std::memset(out + 1, 0, n);
      continue;
    }
    rgb_row(row, width, cur);
    filter_row(choose_filter(cur, prev, n), cur, prev, n, out);
    std::swap(prev, cur);
  }
  Part part;
  part.filtered = filtered.size();
  part.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
  VX_ASSIGN(part.stream, deflate_piece(filtered.span(), last));
  return part;
}

// Writes the PNG into a buffer sized in advance. A chunk's CRC covers its
// type and data.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::uint8_t* at) : at_(at) {}
  void raw(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void begin(const char* type, std::size_t length) {
    put_be32(at_, static_cast<std::uint32_t>(length));
    std::memcpy(at_ + 4, type, 4);
    start_ = at_ + 4;
    at_ += 8;
  }
  void end() {
    put_be32(at_, static_cast<std::uint32_t>(libdeflate_crc32(0, start_, at_ - start_)));
    at_ += 4;
  }
  void chunk(const char* type, std::span<const std::uint8_t> data) {
    begin(type, data.size());
    raw(data);
    end();
  }

 private:
  std::uint8_t* at_;
  std::uint8_t* start_ = nullptr;
};

// The zlib stream, given as pieces, cut into IDAT chunks of at most
// IDAT_MAX bytes.
void write_idats(ChunkWriter& out, std::span<const std::span<const std::uint8_t>> pieces,
                 std::size_t total) {
  std::size_t piece = 0, offset = 0;
  while (total != 0) {
    const std::size_t length = std::min(total, IDAT_MAX);
    out.begin("IDAT", length);
    for (std::size_t left = length; left != 0;) {
      if (offset == pieces[piece].size()) {
        ++piece, offset = 0;
        continue;
      }
      const std::size_t take = std::min(left, pieces[piece].size() - offset);
      out.raw(pieces[piece].subspan(offset, take));
      offset += take, left -= take;
    }
    out.end();
    total -= length;
  }
}

std::string dimension_error(const char* which, std::uint64_t value) {
  return "image " + std::string(which) + " " + std::to_string(value) +
         " is outside the PNG range 1.." + std::to_string(PNG_MAX_DIMENSION);
}

}  // namespace

Bytes drop_alpha(std::span<const std::uint8_t> rgba) {
  const std::size_t pixels = rgba.size() / 4;
  Bytes rgb = Bytes::uninitialized(pixels * 3);
  rgb_row(rgba.data(), pixels, rgb.data());
  return rgb;
}

namespace {

// The PNG of an image of a checked size whose rows come from
// band(begin, end): rows [begin, end) and the row above begin, if any.
template <class GetBand>
Result<std::vector<std::uint8_t>> encode_bands(std::uint64_t width, std::uint64_t height,
                                               GetBand&& band) {
  if (width == 0 || width > PNG_MAX_DIMENSION) {
    return fail(CompareError::encode_png(dimension_error("width", width)));
  }
  if (height == 0 || height > PNG_MAX_DIMENSION) {
    return fail(CompareError::encode_png(dimension_error("height", height)));
  }

  // Chunk boundaries depend on the width alone, so the bytes written do
  // not depend on the number of threads.
  const std::size_t w = width, h = height;
  const std::uint64_t rows_per_chunk = std::max<std::uint64_t>(1, CHUNK_BYTES / (w * 3 + 1));
  const std::uint64_t chunks = par::chunk_count(h, rows_per_chunk);
  RepeatedChunk repeated;
  const auto part = [&](std::size_t k) {
    const std::size_t begin = k * rows_per_chunk;
    const std::size_t end = std::min<std::size_t>(h, begin + rows_per_chunk);
    auto rows = band(begin, end);
    return deflate_rows(rows.band, w, h, begin, end, repeated);
  };
  std::vector<Result<Part>> parts = par::parallel_map(chunks, part);
  for (const auto& p : parts) {
    if (!p) return fail(p.error());
  }

  // CMF: deflate with a 32 KiB window; FLG: fastest level, check bits.
  static constexpr std::uint8_t zlib_header[2] = {0x78, 0x01};
  std::uint8_t adler_be[4];
  std::vector<std::span<const std::uint8_t>> pieces{zlib_header};
  uLong adler = 1;
  std::size_t stream_size = sizeof zlib_header + sizeof adler_be;
  for (const auto& p : parts) {
    pieces.push_back(p->stream.span());
    stream_size += p->stream.size();
    adler = adler32_combine(adler, p->adler, static_cast<z_off_t>(p->filtered));
  }
  put_be32(adler_be, static_cast<std::uint32_t>(adler));
  pieces.push_back(adler_be);

  static constexpr std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const std::size_t idats = (stream_size - 1) / IDAT_MAX + 1;
  std::vector<std::uint8_t> png(sizeof signature + 25 + stream_size + idats * 12 + 12);
  ChunkWriter out(png.data());
  out.raw(signature);
  std::uint8_t ihdr[13] = {};
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr + 4, static_cast<std::uint32_t>(height));
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // truecolour
  out.chunk("IHDR", ihdr);
  write_idats(out, pieces, stream_size);
  out.chunk("IEND", {});
  return png;
}

// A band borrowed from the caller's buffer or rendered into its own.
struct HeldBand {
  Band band;
  Bytes owned;
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba,
                                             std::uint64_t width, std::uint64_t height) {
  VX_TRY(validate_rgba(width, height, rgba.size()));
  VX_TRY(check_dimensions(width, height));
  return encode_bands(width, height, [&](std::size_t, std::size_t) {
    return HeldBand{{rgba.data(), 0}, {}};
  });
}

Result<std::vector<std::uint8_t>> encode_png_rows(std::uint64_t width, std::uint64_t height,
                                                  const RowSource& rows) {
  VX_TRY(check_dimensions(width, height));
  return encode_bands(width, height, [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin > 0 ? begin - 1 : 0;
    HeldBand held{{nullptr, first}, Bytes::uninitialized((end - first) * width * 4)};
    rows(first, end, held.owned.data());
    held.band.data = held.owned.data();
    return held;
  });
}

}  // namespace vexmire
