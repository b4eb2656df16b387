#pragma once

// SipHash, the keyed 64-bit hash of short inputs. The Python value classes hash a fixed
// little-endian feed of their fields with SipHash-1-3 under two zero keys, so a value's hash is
// the same in every process (Python's own string hash is seeded per process).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervox::core {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds under the key (k0, k1).
[[nodiscard]] std::uint64_t siphash(std::span<const std::byte> data, std::uint64_t k0,
                                    std::uint64_t k1, int c_rounds, int d_rounds);

// SipHash-1-3 with both keys zero.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::byte> data);

// Collects the bytes of a hash feed: integers little-endian at their own width, a list as its
// u64 length followed by its items, an optional value as u64 0 (absent) or 1 then the value.
class HashFeed {
 public:
  HashFeed& u8(std::uint8_t v);
  HashFeed& boolean(bool v) { return u8(v ? 1 : 0); }
  HashFeed& u32(std::uint32_t v);
  HashFeed& u64(std::uint64_t v);
  HashFeed& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  HashFeed& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  HashFeed& u8_list(std::span<const std::uint8_t> v);
  HashFeed& u32_list(std::span<const std::uint32_t> v);
  HashFeed& u64_list(std::span<const std::uint64_t> v);
  HashFeed& i64_list(std::span<const std::int64_t> v);

  [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }
  // SipHash-1-3 with zero keys over the bytes fed so far.
  [[nodiscard]] std::uint64_t digest() const { return siphash13(bytes_); }

 private:
  template <typename T>
  HashFeed& list(std::span<const T> items, HashFeed& (HashFeed::*item)(T)) {
    u64(items.size());
    for (T x : items) (this->*item)(x);
    return *this;
  }

  std::vector<std::byte> bytes_;
};

}  // namespace tervox::core
