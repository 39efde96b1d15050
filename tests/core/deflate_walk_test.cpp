// The deflate walk against zlib: among the streams a lenient inflater
// decodes, it accepts exactly those that zlib decodes too; and it accepts
// whatever zlib itself writes.
#include "codec/deflate_walk.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "deflate_fixture.hpp"

namespace vexmire {
namespace {

namespace deflate = test::deflate;

constexpr std::size_t OUTPUT_CAP = 1 << 16;

struct Inflated {
  bool ok = false;
  std::vector<std::uint8_t> data;
};

// Raw deflate through zlib: the whole input, up to a final block.
Inflated zlib_inflate(std::span<const std::uint8_t> in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  Inflated result;
  result.data.resize(OUTPUT_CAP);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = result.data.data();
  z.avail_out = static_cast<uInt>(OUTPUT_CAP);
  result.ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
  result.data.resize(z.total_out);
  inflateEnd(&z);
  return result;
}

Inflated libdeflate_inflate(std::span<const std::uint8_t> in) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) throw std::bad_alloc();
  Inflated result;
  result.data.resize(OUTPUT_CAP);
  std::size_t used = 0, written = 0;
  result.ok = libdeflate_deflate_decompress_ex(d, in.data(), in.size(), result.data.data(),
                                               OUTPUT_CAP, &used, &written) == LIBDEFLATE_SUCCESS &&
              used == in.size();
  result.data.resize(written);
  libdeflate_free_decompressor(d);
  return result;
}

TEST(DeflateWalk, AcceptsWhatZlibAcceptsOfWhatLibdeflateAccepts) {
  std::mt19937 rng(7);
  int lenient = 0, refused_by_zlib = 0;
  for (int k = 0; k < 12000; ++k) {
    const auto stream = deflate::random_stream(rng, 4 + k % 40);
    const Inflated loose = libdeflate_inflate(stream.deflate);
    if (!loose.ok) continue;
    const Inflated strict = zlib_inflate(stream.deflate);
    ++lenient;
    refused_by_zlib += !strict.ok;
    ASSERT_EQ(deflate_walk::within_zlib_rules(stream.deflate), strict.ok) << "stream " << k;
    if (strict.ok) {
      EXPECT_EQ(loose.data, strict.data) << "stream " << k;
    }
  }
  // Both answers are well represented.
  EXPECT_GT(refused_by_zlib, lenient / 20);
  EXPECT_LT(refused_by_zlib, lenient / 2);
  std::printf("%d streams decoded by libdeflate, %d of them refused by zlib\n", lenient,
              refused_by_zlib);
}

TEST(DeflateWalk, AcceptsWhatZlibWrites) {
  // Page-like bytes: runs, repeats from far back, noise.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> data(120000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const unsigned pick = rng() % 16;
    data[i] = pick < 8 && i > 0        ? data[i - 1]
              : pick < 12 && i > 40000 ? data[i - 40000 + rng() % 100]
                                       : static_cast<std::uint8_t>(rng() % 7 * 40);
  }
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const int strategy : strategies) {
    for (const int level : {0, 1, 6}) {
      for (const int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
        std::vector<std::uint8_t> out(deflateBound(&z, data.size()) + 4096);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Four pieces, each ended by `flush` (empty stored blocks for the
        // flushes), then the final block.
        for (std::size_t at = 0; at < data.size(); at += data.size() / 4) {
          z.next_in = data.data() + at;
          z.avail_in = static_cast<uInt>(std::min(data.size() - at, data.size() / 4));
          ASSERT_EQ(::deflate(&z, flush), Z_OK);
        }
        ASSERT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        EXPECT_TRUE(deflate_walk::within_zlib_rules(out))
            << "strategy " << strategy << " level " << level << " flush " << flush;
        // Cut short or with a byte more, the final block no longer ends the data.
        EXPECT_FALSE(deflate_walk::within_zlib_rules(std::span(out).first(out.size() - 1)));
        out.push_back(0);
        EXPECT_FALSE(deflate_walk::within_zlib_rules(out));
      }
    }
  }
}

}  // namespace
}  // namespace vexmire
