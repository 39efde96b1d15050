// The block walk: a 64-bit bit buffer, one table lookup per symbol, its
// extra bits skipped with it.
#include "codec/deflate_walk.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace vexmire::deflate_walk {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit buffer loads little-endian");

constexpr unsigned MAX_CODE_BITS = 15;

enum class Alphabet : std::uint8_t { literals, distances, code_lengths };

enum Kind : std::uint8_t { LITERAL, LENGTH, END, DISTANCE, LONG, DOUBT };

// What a codeword decodes to: the bits it takes together with its extra
// bits, its kind and (for code lengths) its symbol.
struct Entry {
  std::uint8_t bits = 0;
  Kind kind = DOUBT;
  std::uint16_t symbol = 0;
};

constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

constexpr Entry entry_of(Alphabet alphabet, unsigned symbol, unsigned length) {
  const auto bits = [&](unsigned extra) { return static_cast<std::uint8_t>(length + extra); };
  const auto value = static_cast<std::uint16_t>(symbol);
  switch (alphabet) {
    case Alphabet::literals:
      if (symbol < 256) return {bits(0), LITERAL, value};
      if (symbol == 256) return {bits(0), END, value};
      // 286 and 287 have codewords in the fixed code but are no lengths.
      if (symbol < 286) return {bits(LENGTH_EXTRA[symbol - 257]), LENGTH, value};
      return {};
    case Alphabet::distances:
      // Likewise distance symbols 30 and 31.
      if (symbol < 30) return {bits(symbol < 2 ? 0 : symbol / 2 - 1), DISTANCE, value};
      return {};
    case Alphabet::code_lengths:
      break;
  }
  return {bits(0), LITERAL, value};
}

// A decoding table: codewords of up to `Bits` bits are looked up by their
// first `Bits` bits; longer ones (rare by their nature) are found from the
// counts per length. Unassigned codewords decode to DOUBT.
template <unsigned Bits, unsigned Symbols>
struct Table {
  Alphabet alphabet;
  std::array<Entry, 1u << Bits> primary;
  std::array<std::uint16_t, MAX_CODE_BITS + 1> count;
  std::array<std::uint16_t, Symbols> sorted;  // symbols in codeword order

  static constexpr std::uint64_t MASK = (1u << Bits) - 1;

  // Builds the code of `n` codeword lengths. False where zlib refuses the
  // code: over-subscribed, or incomplete other than a single one-bit
  // codeword (literals, distances) or no codeword at all (distances; a
  // literal code always has end-of-block, checked before).
  constexpr bool build(const std::uint8_t* lengths, unsigned n) {
    count = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
      left = 2 * left - count[len];
      if (left < 0) return false;
      if (count[len] != 0) longest = len;
    }
    if (left > 0 && (alphabet == Alphabet::code_lengths || longest > 1)) return false;

    std::array<std::uint16_t, MAX_CODE_BITS + 2> offset{};
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) offset[len + 1] = offset[len] + count[len];
    for (unsigned s = 0; s < n; ++s) {
      if (lengths[s] != 0) sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    primary.fill(Entry{});
    std::uint32_t next = 0;  // the canonical codeword
    for (unsigned len = 1, k = 0; len <= MAX_CODE_BITS; ++len, next <<= 1) {
      for (unsigned j = 0; j < count[len]; ++j, ++next) {
        // Codewords go into the stream from their first bit on.
        std::uint32_t reversed = 0;
        for (unsigned b = 0; b < len; ++b) reversed |= (next >> b & 1) << (len - 1 - b);
        if (len <= Bits) {
          const Entry entry = entry_of(alphabet, sorted[k++], len);
          for (std::uint32_t i = reversed; i < (1u << Bits); i += 1u << len) primary[i] = entry;
        } else {
          ++k;
          primary[reversed & MASK] = Entry{0, LONG, 0};
        }
      }
    }
    return true;
  }

  // The entry of the codeword at the start of `bits`.
  Entry decode(std::uint64_t bits) const {
    const Entry entry = primary[bits & MASK];
    return entry.kind == LONG ? decode_long(bits) : entry;
  }

  // A codeword longer than the table's index, bit by bit from the counts.
  Entry decode_long(std::uint64_t bits) const {
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
      code |= static_cast<int>(bits >> (len - 1) & 1);
      if (code - first < count[len]) return entry_of(alphabet, sorted[index + code - first], len);
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    return {};
  }
};

using LiteralTable = Table<11, 288>;
using DistanceTable = Table<8, 32>;
using CodeLengthTable = Table<7, 19>;

constexpr LiteralTable fixed_literals() {
  std::uint8_t lengths[288] = {};
  for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  LiteralTable table{Alphabet::literals, {}, {}, {}};
  table.build(lengths, 288);
  return table;
}

constexpr DistanceTable fixed_distances() {
  std::uint8_t lengths[32] = {};
  for (auto& l : lengths) l = 5;
  DistanceTable table{Alphabet::distances, {}, {}, {}};
  table.build(lengths, 32);
  return table;
}

constexpr LiteralTable FIXED_LITERALS = fixed_literals();
constexpr DistanceTable FIXED_DISTANCES = fixed_distances();

// Bits from the stream, least significant first. Past the end it reads
// zeros and counts them, so that a walk that runs off the data is seen.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data)
      : begin_(data.data()), in_(data.data()), end_(data.data() + data.size()) {}

  // At least 56 bits in the buffer; false once far past the end.
  bool refill() {
    if (end_ - in_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in_, 8);
      buffer_ |= word << count_;
      in_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    for (; count_ <= 56; count_ += 8) {
      if (in_ < end_) {
        buffer_ |= std::uint64_t{*in_++} << count_;
      } else {
        ++padding_;
      }
    }
    return padding_ <= 8;
  }

  std::uint64_t bits() const { return buffer_; }
  void skip(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  std::uint32_t take(unsigned n) {
    const auto value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    skip(n);
    return value;
  }

  // The bytes up to the next unread bit, the one it is in included.
  std::size_t bytes_used() const {
    return static_cast<std::size_t>(in_ - begin_) + padding_ - count_ / 8;
  }

  // Skips a stored block's `length` bytes from the byte boundary reached;
  // false where they are not all there.
  bool skip_bytes(std::size_t length) {
    const std::size_t at = bytes_used();
    const auto size = static_cast<std::size_t>(end_ - begin_);
    if (at > size || length > size - at) return false;
    in_ = begin_ + at + length;
    buffer_ = 0;
    count_ = 0;
    padding_ = 0;
    return true;
  }
  void align() { skip(count_ % 8); }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* in_;
  const std::uint8_t* end_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;    // valid bits in buffer_
  unsigned padding_ = 0;  // zero bytes read past the end
};

// The symbols of one Huffman block up to its end-of-block.
bool walk_symbols(BitReader& in, const LiteralTable& literals, const DistanceTable& distances) {
  for (;;) {
    // One refill covers a literal/length codeword with its extra bits (20
    // bits at most) and a distance codeword with its extra bits (28).
    if (!in.refill()) return false;
    Entry entry = literals.primary[in.bits() & LiteralTable::MASK];
    if (entry.kind == LITERAL) {
      in.skip(entry.bits);
      continue;
    }
    if (entry.kind == LONG) entry = literals.decode_long(in.bits());
    in.skip(entry.bits);
    if (entry.kind == LITERAL) continue;
    if (entry.kind == END) return true;
    if (entry.kind != LENGTH) return false;
    const Entry distance = distances.decode(in.bits());
    if (distance.kind != DISTANCE) return false;
    in.skip(distance.bits);
  }
}

constexpr unsigned CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header, into its two codes.
bool read_dynamic_header(BitReader& in, LiteralTable& literals, DistanceTable& distances) {
  if (!in.refill()) return false;
  const unsigned literal_count = 257 + in.take(5);
  const unsigned distance_count = 1 + in.take(5);
  const unsigned code_length_count = 4 + in.take(4);
  if (literal_count > 286 || distance_count > 30) return false;

  std::uint8_t code_length_lengths[19] = {};
  for (unsigned k = 0; k < code_length_count; ++k) {
    if (!in.refill()) return false;
    code_length_lengths[CODE_LENGTH_ORDER[k]] = static_cast<std::uint8_t>(in.take(3));
  }
  CodeLengthTable code_lengths{Alphabet::code_lengths, {}, {}, {}};
  if (!code_lengths.build(code_length_lengths, 19)) return false;

  const unsigned total = literal_count + distance_count;
  std::uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < total;) {
    if (!in.refill()) return false;
    const Entry entry = code_lengths.decode(in.bits());
    in.skip(entry.bits);
    if (entry.symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(entry.symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (entry.symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (entry.symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (repeat > total - i) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return false;
  return literals.build(lengths, literal_count) &&
         distances.build(lengths + literal_count, distance_count);
}

}  // namespace

bool within_zlib_rules(std::span<const std::uint8_t> data) {
  BitReader in(data);
  LiteralTable literals{Alphabet::literals, {}, {}, {}};
  DistanceTable distances{Alphabet::distances, {}, {}, {}};
  for (bool final = false; !final;) {
    if (!in.refill()) return false;
    final = in.take(1) != 0;
    switch (in.take(2)) {
      case 0: {
        in.align();
        const std::uint32_t length = in.take(16);
        if (in.take(16) != (~length & 0xffff) || !in.skip_bytes(length)) return false;
        break;
      }
      case 1:
        if (!walk_symbols(in, FIXED_LITERALS, FIXED_DISTANCES)) return false;
        break;
      case 2:
        if (!read_dynamic_header(in, literals, distances) ||
            !walk_symbols(in, literals, distances)) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  return in.bytes_used() == data.size();
}

}  // namespace vexmire::deflate_walk
