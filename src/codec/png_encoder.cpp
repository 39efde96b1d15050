// PNG encoding on zlib: rows are filtered and deflated in fixed chunks on
// the pool, and the chunk streams are joined into one zlib stream.
// Why our own encoder: the single-threaded libspng/zlib path took 40 ms for
// a 1080p difference image and 161 ms for 4K; this one takes 5.1 and 15.8 ms,
// for files about 20% larger.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "common/parallel.hpp"

namespace vexmire {
namespace {

// zlib settings, measured on difference images and screenshots. Rows with
// content use the fastest hash matching, tuned to insert every string, even
// inside long matches: otherwise a run of zeros is coded with distance 258
// instead of 1, which doubles the size. Runs of repeated rows (all zeros
// once filtered) use run-length matching, about five times as fast on them,
// once they are long enough to pay for the extra block the switch costs.
constexpr int LEVEL = 1;
constexpr int NICE_LENGTH = 64;
constexpr int MAX_CHAIN = 32;
constexpr std::uint64_t MIN_RUN_BYTES = 32 * 1024;
// Filtered bytes per chunk. Each chunk starts with an empty window, so
// smaller chunks cost size; at this size 1080p gives about 24 chunks.
constexpr std::uint64_t CHUNK_BYTES = 256 * 1024;
// Largest IDAT payload written.
constexpr std::size_t IDAT_MAX = std::size_t{1} << 20;

enum Filter : std::uint8_t { NONE = 0, SUB = 1, UP = 2 };

CompareError zlib_error(const z_stream& zs, int code) {
  return CompareError::encode_png(zs.msg != nullptr ? zs.msg : zError(code));
}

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

// A growing byte buffer for deflate output.
class Sink {
 public:
  explicit Sink(std::size_t capacity)
      : bytes_(Bytes::uninitialized(std::max<std::size_t>(capacity, 64))) {}
  std::uint8_t* free_begin() { return bytes_.data() + used_; }
  std::size_t free_size() const { return bytes_.size() - used_; }
  void commit(std::size_t n) { used_ += n; }
  void grow() {
    Bytes bigger = Bytes::uninitialized(bytes_.size() * 2);
    std::memcpy(bigger.data(), bytes_.data(), used_);
    bytes_ = std::move(bigger);
  }
  std::span<const std::uint8_t> view() const { return {bytes_.data(), used_}; }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// Feeds `n` bytes to the stream; `flush` applies after the last of them.
Result<void> deflate_bytes(z_stream& zs, const std::uint8_t* data, std::size_t n, int flush,
                           Sink& sink) {
  do {
    const std::size_t piece = std::min<std::size_t>(n, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(piece);
    data += piece, n -= piece;
    const int piece_flush = n == 0 ? flush : Z_NO_FLUSH;
    do {
      if (sink.free_size() == 0) sink.grow();
      const uInt room = static_cast<uInt>(std::min<std::size_t>(sink.free_size(), UINT_MAX));
      zs.next_out = sink.free_begin();
      zs.avail_out = room;
      const int code = deflate(&zs, piece_flush);
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
        return fail(zlib_error(zs, code));
      }
      sink.commit(room - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (n != 0);
  return ok();
}

// Adler-32 continued over an Up filter byte and n zeros, without reading
// them: zeros leave the first sum alone and add it n times to the second.
std::uint32_t adler_of_repeat(std::uint32_t adler, std::size_t n) {
  constexpr std::uint64_t BASE = 65521;
  std::uint64_t a = adler & 0xffff, b = adler >> 16;
  a = (a + UP) % BASE;
  b = (b + a + (n % BASE) * a) % BASE;
  return static_cast<std::uint32_t>(b << 16 | a);
}

struct Part {
  Sink stream;
  std::uint32_t adler = 1;     // of the filtered bytes
  std::uint64_t filtered = 0;  // number of filtered bytes
};

// A raw deflate stream that switches between matching with the hash
// (rows with content) and run-length matching (runs of repeated rows).
class Deflater {
 public:
  ~Deflater() {
    if (open_) deflateEnd(&zs_);
  }
  Result<void> open() {
    const int code = deflateInit2(&zs_, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return fail(zlib_error(zs_, code));
    open_ = true;
    tune();
    return ok();
  }
  Result<void> set_strategy(int strategy, Sink& sink) {
    if (strategy == strategy_) return ok();
    // The switch ends the current block; flush it here so that
    // deflateParams finds no pending input.
    VX_TRY(feed(nullptr, 0, Z_BLOCK, sink));
    if (sink.free_size() == 0) sink.grow();
    const uInt room = static_cast<uInt>(std::min<std::size_t>(sink.free_size(), UINT_MAX));
    zs_.next_out = sink.free_begin();
    zs_.avail_out = room;
    const int code = deflateParams(&zs_, LEVEL, strategy);
    if (code != Z_OK) return fail(zlib_error(zs_, code));
    sink.commit(room - zs_.avail_out);
    strategy_ = strategy;
    tune();  // in case deflateParams reloads the level's settings
    return ok();
  }
  Result<void> feed(const std::uint8_t* data, std::size_t n, int flush, Sink& sink) {
    return deflate_bytes(zs_, data, n, flush, sink);
  }

 private:
  // At this level the lazy-match limit is the longest match whose strings
  // are inserted; the good-match length stays the level's own.
  void tune() { deflateTune(&zs_, 4, 258, NICE_LENGTH, MAX_CHAIN); }
  z_stream zs_{};
  bool open_ = false;
  int strategy_ = Z_DEFAULT_STRATEGY;
};

// RGBA rows of the image, row y at data + (y - first) * 4 * width; they
// include the row above the chunk's first row, if any.
struct Band {
  const std::uint8_t* data;
  std::size_t first;
};

// Rows [begin, end) filtered and deflated as a piece of one raw deflate
// stream: it ends on a byte boundary (sync flush), or with the final
// block when it holds the last row.
Result<Part> deflate_rows(Band band, std::size_t width, std::size_t height, std::size_t begin,
                          std::size_t end) {
  const std::size_t n = width * 3;
  const std::size_t stride = width * 4;
  const auto row_at = [&](std::size_t y) { return band.data + (y - band.first) * stride; };
  // Rows of RGB: the one above and the current one, each with 3 zero
  // bytes in front; then the filtered row, and the filtered form of a
  // repeated row (all zeros under Up).
  Bytes rows = Bytes::zeroed((n + 3) * 2 + (n + 1) * 2);
  std::uint8_t* prev = rows.data() + 3;
  std::uint8_t* cur = prev + n + 3;
  std::uint8_t* out = cur + n;
  std::uint8_t* repeat = out + n + 1;
  repeat[0] = UP;
  // The row above the first row of the image is all zeros.
  if (begin > 0) rgb_row(row_at(begin - 1), width, prev);
  // A row equal to the one above is all zeros under Up, whatever its
  // colours; most rows of a difference image are such rows.
  const auto repeats = [&](std::size_t y) {
    const std::uint8_t* row = row_at(y);
    return y > 0 && std::memcmp(row, row - stride, stride) == 0;
  };
  const auto flush_after = [&](std::size_t y) {
    return y + 1 < end ? Z_NO_FLUSH : end == height ? Z_FINISH : Z_SYNC_FLUSH;
  };

  Deflater deflater;
  VX_TRY(deflater.open());
  Part part{Sink((end - begin) * (n + 1) / 16 + 1024)};
  for (std::size_t y = begin; y < end;) {
    if (!repeats(y)) {
      VX_TRY(deflater.set_strategy(Z_DEFAULT_STRATEGY, part.stream));
      rgb_row(row_at(y), width, cur);
      filter_row(choose_filter(cur, prev, n), cur, prev, n, out);
      part.adler = static_cast<std::uint32_t>(adler32_z(part.adler, out, n + 1));
      VX_TRY(deflater.feed(out, n + 1, flush_after(y), part.stream));
      std::swap(prev, cur);
      ++y;
      continue;
    }
    // The run of repeated rows from y; `prev` already holds their colours.
    std::size_t run = 1;
    while (y + run < end && repeats(y + run)) ++run;
    if (run * (n + 1) >= MIN_RUN_BYTES) VX_TRY(deflater.set_strategy(Z_RLE, part.stream));
    for (; run > 0; --run, ++y) {
      part.adler = adler_of_repeat(part.adler, n);
      VX_TRY(deflater.feed(repeat, n + 1, flush_after(y), part.stream));
    }
  }
  part.filtered = (end - begin) * (n + 1);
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
    put_be32(at_, static_cast<std::uint32_t>(crc32_z(0, start_, at_ - start_)));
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
  const auto part = [&](std::size_t k) {
    const std::size_t begin = k * rows_per_chunk;
    const std::size_t end = std::min<std::size_t>(h, begin + rows_per_chunk);
    auto rows = band(begin, end);
    return deflate_rows(rows.band, w, h, begin, end);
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
    pieces.push_back(p->stream.view());
    stream_size += p->stream.view().size();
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
    const std::size_t above = begin > 0 ? begin - 1 : 0;
    HeldBand held{{nullptr, above}, Bytes::uninitialized((end - above) * width * 4)};
    rows(above, begin, end, held.owned.data());
    held.band.data = held.owned.data();
    return held;
  });
}

}  // namespace vexmire
