/*
 * Computes the keyed 64-bit SipHash of a byte span and defines HashFeed's out-of-line writers. The
 * input is mixed into a four-word state as little-endian 64-bit words, with c_rounds rounds per
 * word. A last word carrying the tail and the length follows, then d_rounds finalisation rounds
 * fold the state to one word. HashFeed writes integers byte by byte in the same order, so a feed
 * does not depend on host byte order.
 */
#include "core/siphash.hpp"

#include <bit>

namespace tervox::core {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::byte* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{std::to_integer<std::uint8_t>(p[i])} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash(std::span<const std::byte> data, std::uint64_t k0, std::uint64_t k1,
                      int c_rounds, int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // The length rounded down to a multiple of 8: 13 bytes give one full word and a 5-byte tail.
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t off = 0; off < full; off += 8) s.compress(load_le(data.data() + off, 8), c_rounds);
  // The last word carries the low byte of the length above the remaining tail bytes.
  const std::uint64_t last =
      load_le(data.data() + full, data.size() - full) | (std::uint64_t{data.size() & 0xFF} << 56);
  // For 13 bytes the last word holds the tail in bits 0 to 39 and 13 in bits 56 to 63. An empty
  // input gives 0, and only the length mod 256 counts.
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::byte> data) { return siphash(data, 0, 0, 1, 3); }

HashFeed& HashFeed::u8(std::uint8_t v) {
  bytes_.push_back(std::byte{v});
  return *this;
}

HashFeed& HashFeed::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(std::byte(static_cast<std::uint8_t>(v >> (8 * i))));
  return *this;
}

HashFeed& HashFeed::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(std::byte(static_cast<std::uint8_t>(v >> (8 * i))));
  return *this;
}

// A list is its u64 item count followed by each item through the single-value writer, so i64 items
// are written as their two's-complement u64.
HashFeed& HashFeed::u8_list(std::span<const std::uint8_t> v) { return list(v, &HashFeed::u8); }
HashFeed& HashFeed::u32_list(std::span<const std::uint32_t> v) { return list(v, &HashFeed::u32); }
HashFeed& HashFeed::u64_list(std::span<const std::uint64_t> v) { return list(v, &HashFeed::u64); }
HashFeed& HashFeed::i64_list(std::span<const std::int64_t> v) { return list(v, &HashFeed::i64); }

}  // namespace tervox::core
