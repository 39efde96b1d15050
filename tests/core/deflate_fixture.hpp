// A small deflate writer for test fixtures: any block type, any code lengths
// (legal or not), any code-length sequence, any symbol, so that tests can
// build the odd streams that a compressor never writes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace vexmire::test::deflate {

// Bits go out least significant first, as deflate packs them.
class BitWriter {
 public:
  // `count` may pass 32: zeros follow the value's bits.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bit(i < 32 ? (value >> i) & 1 : 0);
  }
  // A Huffman codeword goes out from its most significant bit.
  void code(std::uint32_t codeword, unsigned length) {
    for (unsigned i = length; i > 0; --i) bit((codeword >> (i - 1)) & 1);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  std::vector<std::uint8_t> bytes;

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes.push_back(0);
    bytes.back() = static_cast<std::uint8_t>(bytes.back() | b << used_);
    used_ = (used_ + 1) % 8;
  }
  unsigned used_ = 0;
};

// A prefix code given by its codeword lengths (0: the symbol has none), with
// the canonical codewords. Lengths need not make a complete code.
struct Code {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint32_t> codewords;

  explicit Code(std::vector<std::uint8_t> lens) : lengths(std::move(lens)) {
    unsigned count[16] = {};
    for (auto l : lengths) ++count[l];
    count[0] = 0;
    std::uint32_t next[16] = {};
    for (unsigned len = 1, c = 0; len < 16; ++len) next[len] = c = (c + count[len - 1]) << 1;
    codewords.resize(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0) codewords[s] = next[lengths[s]]++;
    }
  }
  void put(BitWriter& out, unsigned symbol) const {
    out.code(codewords.at(symbol), lengths.at(symbol));
  }
};

// `n` codeword lengths of bits - 1 and bits that fill the code space exactly:
// the shorter ones first. Needs 2^(bits-1) <= n <= 2^bits.
inline std::vector<std::uint8_t> complete_lengths(unsigned n, unsigned bits) {
  const unsigned shorter = (1u << bits) - n;
  std::vector<std::uint8_t> lengths(n, static_cast<std::uint8_t>(bits));
  std::fill_n(lengths.begin(), shorter, static_cast<std::uint8_t>(bits - 1));
  return lengths;
}

inline Code fixed_literal_code() {
  std::vector<std::uint8_t> lengths(288, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  return Code(lengths);
}

inline Code fixed_distance_code() { return Code(std::vector<std::uint8_t>(32, 5)); }

// A symbol with the value of its extra bits.
struct Coded {
  unsigned symbol, extra_bits, extra;
};

inline Coded length_symbol(unsigned length) {
  static constexpr unsigned base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                        15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                        67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr unsigned extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  unsigned k = 28;
  while (base[k] > length) --k;
  return {257 + k, extra[k], length - base[k]};
}

inline Coded distance_symbol(unsigned distance) {
  unsigned k = 0, base = 1;
  for (;; ++k) {
    const unsigned extra = k < 2 ? 0 : k / 2 - 1;
    if (distance < base + (1u << extra)) return {k, extra, distance - base};
    base += 1u << extra;
  }
}

inline void put_coded(BitWriter& out, const Code& code, Coded c) {
  code.put(out, c.symbol);
  out.bits(c.extra, c.extra_bits);
}

// `count` zero bytes: literals, then copies from `distance` back. Unless
// `after_zeros` (the output so far ends in enough zeros), the first
// `distance` bytes are literals.
inline void zeros(BitWriter& out, const Code& literals, const Code& distances, std::size_t count,
                  bool after_zeros = false, unsigned distance = 1) {
  for (unsigned k = 0; !after_zeros && k < distance && count > 0; ++k) {
    literals.put(out, 0);
    --count;
  }
  while (count > 0) {
    if (count < 3) {
      literals.put(out, 0);
      --count;
      continue;
    }
    std::size_t length = std::min<std::size_t>(258, count);
    if (count - length > 0 && count - length < 3) length -= 3;
    put_coded(out, literals, length_symbol(static_cast<unsigned>(length)));
    put_coded(out, distances, distance_symbol(distance));
    count -= length;
  }
}

// One item of a code-length sequence: a symbol 0 to 18 and, for 16 to 18,
// the value of its repeat field.
struct CodeLength {
  unsigned symbol, repeat = 0;
};

// Lengths as the plain sequence, one symbol each.
inline std::vector<CodeLength> plain_sequence(std::span<const std::uint8_t> lengths) {
  std::vector<CodeLength> sequence;
  for (auto l : lengths) sequence.push_back({l});
  return sequence;
}

constexpr unsigned CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// Lengths of the code-length code: 13 codewords of 4 bits and 6 of 5 bits,
// a complete code in which every symbol has a codeword.
inline std::vector<std::uint8_t> full_precode() {
  std::vector<std::uint8_t> lengths(19, 4);
  std::fill(lengths.begin() + 13, lengths.end(), 5);
  return lengths;
}

// The header of a dynamic block: `literals` and `distances` are the counts
// it declares (257 to 288, 1 to 32), `sequence` the code lengths as sent.
inline void dynamic_header(BitWriter& out, bool final, unsigned literals, unsigned distances,
                           const std::vector<CodeLength>& sequence,
                           const std::vector<std::uint8_t>& precode_lengths = full_precode()) {
  out.bits(final, 1);
  out.bits(2, 2);
  out.bits(literals - 257, 5);
  out.bits(distances - 1, 5);
  out.bits(15, 4);  // all 19 code-length code lengths
  for (unsigned s : CODE_LENGTH_ORDER) out.bits(precode_lengths[s], 3);
  const Code precode(precode_lengths);
  for (const CodeLength& item : sequence) {
    precode.put(out, item.symbol);
    if (item.symbol == 16) out.bits(item.repeat, 2);
    if (item.symbol == 17) out.bits(item.repeat, 3);
    if (item.symbol == 18) out.bits(item.repeat, 7);
  }
}

// A dynamic block header that sends `literal_lengths` and
// `distance_lengths` plainly, and the codes it makes.
inline std::pair<Code, Code> dynamic_block(BitWriter& out, bool final,
                                           const std::vector<std::uint8_t>& literal_lengths,
                                           const std::vector<std::uint8_t>& distance_lengths) {
  std::vector<std::uint8_t> all = literal_lengths;
  all.insert(all.end(), distance_lengths.begin(), distance_lengths.end());
  dynamic_header(out, final, static_cast<unsigned>(literal_lengths.size()),
                 static_cast<unsigned>(distance_lengths.size()), plain_sequence(all));
  return {Code(literal_lengths), Code(distance_lengths)};
}

// The zlib stream around `deflate` (its blocks, byte-aligned) for the
// uncompressed `data`: header with a 2^(8 + window) byte window, Adler-32.
inline std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& deflate,
                                             std::span<const std::uint8_t> data,
                                             unsigned window = 7) {
  const unsigned cmf = window << 4 | 8;
  const unsigned flg = 31 - (cmf * 256) % 31;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
  out.insert(out.end(), deflate.begin(), deflate.end());
  const uLong adler = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

// ---- random streams ----------------------------------------------------------

// Random codeword lengths of at most `max_bits` for `used` of `n` symbols
// (`must` among them when below n): a complete code, or one codeword of
// one bit when `used` is 1, none when 0.
inline std::vector<std::uint8_t> random_lengths(std::mt19937& rng, unsigned n, unsigned used,
                                                unsigned max_bits, unsigned must = ~0u) {
  std::vector<std::uint8_t> leaves;
  if (used == 1) leaves = {1};
  if (used >= 2) leaves = {1, 1};
  while (leaves.size() < used) {
    const std::size_t k = rng() % leaves.size();
    if (leaves[k] >= max_bits) continue;
    ++leaves[k];
    leaves.push_back(leaves[k]);
  }
  std::vector<unsigned> symbols(n);
  for (unsigned s = 0; s < n; ++s) symbols[s] = s;
  std::shuffle(symbols.begin(), symbols.end(), rng);
  if (must < n) std::iter_swap(symbols.begin(), std::find(symbols.begin(), symbols.end(), must));
  std::vector<std::uint8_t> lengths(n, 0);
  for (std::size_t k = 0; k < leaves.size(); ++k) lengths[symbols[k]] = leaves[k];
  return lengths;
}

// Run-length codes for `lengths`, repeats chosen at random where they fit.
inline std::vector<CodeLength> random_sequence(std::mt19937& rng,
                                               const std::vector<std::uint8_t>& lengths) {
  std::vector<CodeLength> sequence;
  for (std::size_t i = 0; i < lengths.size();) {
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
    if (lengths[i] == 0 && run >= 3 && rng() % 4 != 0) {
      const std::size_t n = std::min<std::size_t>(run, run >= 11 && rng() % 2 ? 138 : 10);
      if (n >= 11) {
        sequence.push_back({18, static_cast<unsigned>(n - 11)});
      } else {
        sequence.push_back({17, static_cast<unsigned>(n - 3)});
      }
      i += n;
    } else if (i > 0 && lengths[i - 1] == lengths[i] && run >= 3 && rng() % 4 != 0) {
      const std::size_t n = std::min<std::size_t>(run, 6);
      sequence.push_back({16, static_cast<unsigned>(n - 3)});
      i += n;
    } else {
      sequence.push_back({lengths[i]});
      ++i;
    }
  }
  return sequence;
}

// A random stream of one to three blocks of every type, and the bytes it
// means. Each of its choices is odd (a rule of the format bent) with
// probability 1 / `odds`: more codes than allowed, codes not complete,
// repeats out of place, the end-of-block missing, unassigned codewords and
// symbols, copies from before the start, stored lengths that disagree.
struct RandomStream {
  std::vector<std::uint8_t> deflate, data;
};

inline RandomStream random_stream(std::mt19937& rng, unsigned odds) {
  const auto odd = [&] { return rng() % odds == 0; };
  BitWriter out;
  std::vector<std::uint8_t> data;
  const unsigned blocks = 1 + rng() % 3;
  for (unsigned b = 0; b < blocks; ++b) {
    const bool final = b + 1 == blocks;
    const unsigned type = rng() % 8;
    if (type == 0) {  // stored
      const unsigned length = rng() % 40;
      out.bits(final, 1);
      out.bits(0, 2);
      out.align();
      out.bits(length, 16);
      out.bits((~length & 0xffff) ^ (odd() ? 1 : 0), 16);
      for (unsigned k = 0; k < length; ++k) {
        data.push_back(static_cast<std::uint8_t>(data.empty() ? rng() % 5 : rng()));
        out.bits(data.back(), 8);
      }
      continue;
    }
    std::vector<std::uint8_t> literal_lengths, distance_lengths;
    if (type <= 3) {  // fixed
      out.bits(final, 1);
      out.bits(1, 2);
      literal_lengths = fixed_literal_code().lengths;
      distance_lengths = fixed_distance_code().lengths;
    } else {  // dynamic
      const unsigned literals = odd() ? 287 + rng() % 2 : 257 + rng() % 30;
      const unsigned distances = odd() ? 31 + rng() % 2 : 1 + rng() % 30;
      const unsigned used_literals = odd() ? 1 : 2 + rng() % (literals - 1);
      literal_lengths = random_lengths(rng, literals, used_literals, 15, odd() ? ~0u : 256);
      const unsigned shape = rng() % 8;
      const unsigned used_distances = shape == 0 ? 0 : shape == 1 ? 1 : 1 + rng() % distances;
      distance_lengths = random_lengths(rng, distances, used_distances, 15);
      if (odd()) {  // one length off: the code over-subscribed or incomplete
        auto& l = literal_lengths[rng() % literals];
        l = static_cast<std::uint8_t>(l == 0    ? 1 + rng() % 15
                                      : l == 15 ? 14
                                                : l - 1 + 2 * (rng() % 2));
      }
      std::vector<std::uint8_t> all = literal_lengths;
      all.insert(all.end(), distance_lengths.begin(), distance_lengths.end());
      auto sequence = random_sequence(rng, all);
      if (odd())
        sequence.insert(sequence.begin(), CodeLength{16, static_cast<unsigned>(rng() % 4)});
      if (odd()) {  // the last item replaced by a repeat past the end
        const CodeLength last = sequence.back();
        const unsigned covered = last.symbol < 16   ? 1
                                 : last.symbol < 18 ? 3 + last.repeat
                                                    : 11 + last.repeat;
        sequence.back() = covered < 6 ? CodeLength{16, 3} : CodeLength{18, 127};
      }
      unsigned used[19] = {};
      for (const CodeLength& item : sequence) used[item.symbol] = 1;
      unsigned used_count = 0;
      for (unsigned u : used) used_count += u;
      auto precode = random_lengths(rng, 19, used_count, 7);
      // The lengths go to the symbols in use, in order.
      std::vector<std::uint8_t> sorted_lengths;
      for (auto l : precode) {
        if (l != 0) sorted_lengths.push_back(l);
      }
      std::vector<std::uint8_t> precode_lengths(19, 0);
      for (unsigned s = 0, k = 0; s < 19; ++s) {
        if (used[s]) precode_lengths[s] = sorted_lengths[k++];
      }
      if (odd()) precode_lengths[rng() % 19] = static_cast<std::uint8_t>(rng() % 8);
      dynamic_header(out, final, literals, distances, sequence, precode_lengths);
    }
    const Code literals(literal_lengths), distances(distance_lengths);
    const auto single = [](const std::vector<std::uint8_t>& lengths) {
      return std::count(lengths.begin(), lengths.end(), 0) + 1 ==
                 static_cast<std::ptrdiff_t>(lengths.size()) &&
             std::count(lengths.begin(), lengths.end(), 1) == 1;
    };
    // Symbols: literals and copies, as the codes allow.
    std::vector<unsigned> literal_symbols, length_symbols, distance_symbols;
    for (unsigned s = 0; s < literal_lengths.size(); ++s) {
      if (literal_lengths[s] == 0 || s == 256) continue;
      if (s < 256) {
        literal_symbols.push_back(s);
      } else if (s < 286 || (type <= 3 && odd())) {  // 286 and 287 in a fixed block
        length_symbols.push_back(s);
      }
    }
    for (unsigned s = 0; s < distance_lengths.size(); ++s) {
      if (distance_lengths[s] != 0 && (s < 30 || odd())) distance_symbols.push_back(s);
    }
    const bool no_distances = distance_symbols.empty();
    if (no_distances && odd()) distance_symbols.push_back(0);  // a copy all the same
    const unsigned symbols = rng() % 60;
    for (unsigned k = 0; k < symbols; ++k) {
      if (!data.empty() && !length_symbols.empty() && !distance_symbols.empty() && rng() % 2) {
        // A length and a distance of random symbols and extra bits.
        const unsigned ls = length_symbols[rng() % length_symbols.size()];
        Coded length_code{ls, 0, 0};
        unsigned length = 258;  // 285, and what a lenient inflater makes of 286 and 287
        if (ls < 285) {
          unsigned base = 3;
          while (length_symbol(base).symbol != ls) ++base;
          length_code = length_symbol(base);
          length_code.extra = rng() % (1u << length_code.extra_bits);
          length = base + length_code.extra;
        }
        const unsigned ds = distance_symbols[rng() % distance_symbols.size()];
        Coded distance_code{ds, ds < 2 ? 0 : ds / 2 - 1, 0};
        unsigned base = 1;
        for (unsigned s = 0; s < ds; ++s) base += 1u << (s < 2 ? 0 : s / 2 - 1);
        distance_code.extra = rng() % (1u << distance_code.extra_bits);
        if (base + distance_code.extra > data.size() && !odd()) {
          if (base > data.size()) continue;
          distance_code.extra = static_cast<unsigned>(data.size()) - base;
        }
        put_coded(out, literals, length_code);
        if (no_distances) {
          out.bits(rng() % 2, 1);  // the bit a lenient inflater reads for no codeword
        } else if (single(distance_lengths) && odd()) {
          out.code(1, 1);  // the codeword left out
        } else {
          distances.put(out, ds);
        }
        out.bits(distance_code.extra, distance_code.extra_bits);
        const std::size_t distance = base + distance_code.extra;
        for (unsigned j = 0; j < length; ++j) {
          data.push_back(distance <= data.size() ? data[data.size() - distance] : 0);
        }
      } else if (!literal_symbols.empty()) {
        // A small first byte, so that the data can start a PNG scanline.
        unsigned s = literal_symbols[rng() % literal_symbols.size()];
        if (data.empty() && literal_symbols.front() < 5) s = literal_symbols.front();
        literals.put(out, s);
        data.push_back(static_cast<std::uint8_t>(s));
      }
    }
    if (literal_lengths[256] != 0) {
      if (single(literal_lengths) && odd()) {
        out.code(1, 1);  // the codeword left out
      } else {
        literals.put(out, 256);
      }
    }
  }
  out.align();
  return {out.bytes, data};
}

}  // namespace vexmire::test::deflate
