#pragma once

// Little-endian loads and stores of fixed-width values, and the growable output buffer the
// encoders append to. Loads take exactly sizeof(T) bytes the caller has already bounded.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace tervox::core {

template <typename T>
  requires std::is_trivially_copyable_v<T> && (sizeof(T) <= 8)
[[nodiscard]] inline T load_le(const std::byte* p) noexcept {
  if constexpr (std::is_integral_v<T> && sizeof(T) > 1 && std::endian::native == std::endian::big) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return std::byteswap(v);
  } else if constexpr (std::is_floating_point_v<T> && std::endian::native == std::endian::big) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return std::bit_cast<T>(load_le<U>(p));
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
}

template <typename T>
  requires std::is_trivially_copyable_v<T> && (sizeof(T) <= 8)
inline void store_le(std::byte* p, T v) noexcept {
  if constexpr (std::is_integral_v<T> && sizeof(T) > 1 && std::endian::native == std::endian::big) {
    v = std::byteswap(v);
    std::memcpy(p, &v, sizeof(T));
  } else if constexpr (std::is_floating_point_v<T> && std::endian::native == std::endian::big) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    store_le<U>(p, std::bit_cast<U>(v));
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

[[nodiscard]] inline bool all_zero(std::span<const std::byte> bytes) noexcept {
  for (std::byte b : bytes)
    if (b != std::byte{0}) return false;
  return true;
}

// Append-only little-endian writer over a caller's vector; the vector holds exactly what was
// written at every point, so callers may mix writer calls with their own appends. Appends never
// fail; size limits are the encoder's concern.
class ByteWriter {
 public:
  // `reserve` is room to set aside up front, so a writer of known size grows once.
  explicit ByteWriter(std::vector<std::byte>& out, std::size_t reserve = 0) : out_(out) {
    if (reserve != 0) out_.reserve(out_.size() + reserve);
  }

  template <typename T>
  void put(T v) {
    store_le<T>(extend(sizeof(T)), v);
  }
  void put_u8(std::uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void put_u16(std::uint16_t v) { put(v); }
  void put_u32(std::uint32_t v) { put(v); }
  void put_u64(std::uint64_t v) { put(v); }
  void put_i64(std::int64_t v) { put(v); }
  void put_f64(double v) { put(v); }
  void put_zeros(std::size_t n) { out_.resize(out_.size() + n); }
  void put_bytes(std::span<const std::byte> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // Appends n zero bytes and returns where they start, for a run of fixed-size fields stored
  // with store_le at known offsets (one resize instead of one per field). The pointer is valid
  // until the next append.
  [[nodiscard]] std::byte* extend(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }

  // Overwrites a u32 written earlier (the descriptor length, known only at the end).
  void patch_u32(std::size_t at, std::uint32_t v) noexcept { store_le<std::uint32_t>(out_.data() + at, v); }

  [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }

 private:
  std::vector<std::byte>& out_;
};

}  // namespace tervox::core
