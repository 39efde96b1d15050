// The blocks of a deflate stream are walked as a decoder would walk them,
// decoding the Huffman codes but producing no bytes, to find where the last
// one begins and ends.
#include "codec/deflate_join.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "common/compare_error.hpp"

namespace vexmire {
namespace {

CompareError broken_stream() {
  return CompareError::encode_png("the compressor wrote a stream that does not parse");
}

// Bits of a raw deflate stream, least significant first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t position() const { return pos_; }
  bool overrun() const { return pos_ > bytes_.size() * 8; }
  // The next n <= 32 bits, without consuming them; zeros past the end.
  std::uint32_t peek(unsigned n) const {
    const std::size_t at = pos_ / 8;
    std::uint64_t word = 0;
    if (at + 8 <= bytes_.size()) {
      std::memcpy(&word, bytes_.data() + at, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    } else {
      for (std::size_t i = at; i < bytes_.size(); ++i)
        word |= std::uint64_t{bytes_[i]} << 8 * (i - at);
    }
    return static_cast<std::uint32_t>((word >> (pos_ % 8)) & ((std::uint64_t{1} << n) - 1));
  }
  void skip(std::uint64_t n) { pos_ += n; }
  std::uint32_t take(unsigned n) {
    const std::uint32_t v = peek(n);
    pos_ += n;
    return v;
  }
  void align() { pos_ = (pos_ + 7) / 8 * 8; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// A canonical Huffman code as a table indexed by the next `bits` bits of
// the stream: symbol << 4 | code length, 0 where no code matches.
class HuffmanTable {
 public:
  // False when the lengths do not form a prefix code.
  bool build(const std::uint8_t* lengths, unsigned count) {
    unsigned per_length[16] = {};
    bits_ = 0;
    for (unsigned s = 0; s < count; ++s) {
      ++per_length[lengths[s]];
      bits_ = std::max<unsigned>(bits_, lengths[s]);
    }
    per_length[0] = 0;
    unsigned next[16] = {};
    for (unsigned len = 1, code = 0; len < 16; ++len) {
      code = (code + per_length[len - 1]) << 1;
      next[len] = code;
      if (code + per_length[len] > (1u << len)) return false;
    }
    std::fill_n(table_, std::size_t{1} << bits_, std::uint16_t{0});
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      unsigned code = next[len]++, reversed = 0;
      for (unsigned i = 0; i < len; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
      for (unsigned i = reversed; i < (1u << bits_); i += 1u << len) {
        table_[i] = static_cast<std::uint16_t>(s << 4 | len);
      }
    }
    return true;
  }
  // The next symbol, or -1 where no code matches.
  int decode(BitReader& in) const {
    const std::uint16_t entry = table_[in.peek(bits_)];
    if (entry == 0) return -1;
    in.skip(entry & 15);
    return entry >> 4;
  }

 private:
  unsigned bits_ = 0;
  std::uint16_t table_[1 << 15];
};

// Extra bits of the length symbols 257..285 and of the distance symbols.
constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the code lengths of a dynamic block into the two tables.
bool read_dynamic_codes(BitReader& in, HuffmanTable& literals, HuffmanTable& distances) {
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                             11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, nclen = in.take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  std::uint8_t clen[19] = {};
  for (unsigned i = 0; i < nclen; ++i) clen[order[i]] = static_cast<std::uint8_t>(in.take(3));
  HuffmanTable& precode = distances;  // free until the lengths are read
  if (!precode.build(clen, 19)) return false;
  std::uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < nlit + ndist;) {
    const int sym = precode.decode(in);
    if (sym < 0 || in.overrun()) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else {
      repeat = sym == 17 ? 3 + in.take(3) : 11 + in.take(7);
    }
    if (i + repeat > nlit + ndist) return false;
    std::fill_n(lengths + i, repeat, value);
    i += repeat;
  }
  return literals.build(lengths, nlit) && distances.build(lengths + nlit, ndist);
}

// Where the last block of a complete raw deflate stream begins (its
// BFINAL bit) and where it ends, in bits from the start. Walks the blocks
// as a decoder would, without producing their bytes.
struct LastBlock {
  std::uint64_t header_bit, end_bit;
};

Result<LastBlock> find_last_block(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  auto tables = std::make_unique<std::array<HuffmanTable, 2>>();
  HuffmanTable &literals = (*tables)[0], &distances = (*tables)[1];
  for (;;) {
    const std::uint64_t header = in.position();
    const bool final_block = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      const std::uint32_t length = in.take(16);
      if ((length ^ in.take(16)) != 0xffff) return fail(broken_stream());
      in.skip(std::uint64_t{length} * 8);
    } else {
      if (type == 1) {
        std::uint8_t lengths[288 + 30];
        std::fill_n(lengths, 144, 8), std::fill_n(lengths + 144, 112, 9);
        std::fill_n(lengths + 256, 24, 7), std::fill_n(lengths + 280, 8, 8);
        std::fill_n(lengths + 288, 30, 5);
        literals.build(lengths, 288), distances.build(lengths + 288, 30);
      } else if (type != 2 || !read_dynamic_codes(in, literals, distances)) {
        return fail(broken_stream());
      }
      for (;;) {
        const int sym = literals.decode(in);
        if (sym < 0 || sym > 285 || in.overrun()) return fail(broken_stream());
        if (sym == 256) break;
        if (sym < 256) continue;
        in.skip(LENGTH_EXTRA[sym - 257]);
        const int dist = distances.decode(in);
        if (dist < 0 || dist > 29) return fail(broken_stream());
        in.skip(DISTANCE_EXTRA[dist]);
      }
    }
    if (in.overrun()) return fail(broken_stream());
    if (final_block) return LastBlock{header, in.position()};
  }
}

}  // namespace

Result<std::size_t> continue_deflate(std::span<std::uint8_t> buffer, std::size_t size) {
  VX_ASSIGN(const LastBlock last, find_last_block(buffer.first(size)));
  std::uint8_t* s = buffer.data();
  s[last.header_bit / 8] &= static_cast<std::uint8_t>(~(1u << last.header_bit % 8));
  // An empty stored block from end_bit: BFINAL 0 and type 00, zeros up to
  // the byte boundary, then LEN 0 and NLEN 0xffff.
  const std::uint64_t end = last.end_bit;
  const std::size_t header_bytes = static_cast<std::size_t>((end + 3 + 7) / 8);
  if (end % 8 != 0) s[end / 8] &= static_cast<std::uint8_t>((1u << end % 8) - 1);
  // The header's bits that do not fall in the last byte of the stream.
  for (std::size_t i = static_cast<std::size_t>((end + 7) / 8); i < header_bytes; ++i) s[i] = 0;
  static constexpr std::uint8_t empty_stored[4] = {0x00, 0x00, 0xff, 0xff};
  std::memcpy(s + header_bytes, empty_stored, 4);
  return header_bytes + 4;
}

}  // namespace vexmire
