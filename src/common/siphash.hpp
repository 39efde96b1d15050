// SipHash, the keyed 64-bit hash of the row signatures and pair
// fingerprints. Header-only and constexpr where it can be; no state beyond
// the object, so any number of hashes may run at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vexmire {

// The SipHash state with C compression and F finalisation rounds per the
// SipHash construction; the signatures use C = 1, F = 3. Input words are
// 8 message bytes read little-endian.
template <int C, int F>
class SipHash {
 public:
  constexpr SipHash(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  constexpr void word(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  // Ends a message of `length` bytes whose last length % 8 bytes, not yet
  // given to word(), are `tail` (little-endian, upper bytes zero).
  constexpr std::uint64_t finish(std::uint64_t tail, std::uint64_t length) noexcept {
    word(tail | (length << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < F; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

  static std::uint64_t load(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }

 private:
  constexpr void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-C-F of `bytes` under the key (k0, k1), k0 from key bytes 0-7
// little-endian.
template <int C, int F>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes) noexcept {
  SipHash<C, F> h(k0, k1);
  const std::uint8_t* p = bytes.data();
  const std::size_t words = bytes.size() / 8;
  for (std::size_t i = 0; i < words; ++i) h.word(SipHash<C, F>::load(p + 8 * i));
  std::uint64_t tail = 0;
  for (std::size_t i = 8 * words; i < bytes.size(); ++i)
    tail |= std::uint64_t{p[i]} << (8 * (i % 8));
  return h.finish(tail, bytes.size());
}

}  // namespace vexmire
