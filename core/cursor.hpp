#pragma once

// The descriptor reader's bounded view of its input. Every read of n bytes compares n with
// what is left before the limit; a read that does not fit fails with DescriptorTruncated
// (offset = position, needed = n, available = limit - position, 0 when past it) and leaves
// the position where it was.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace tervox::core {

class ByteCursor {
 public:
  // `limit` is clamped to the input length, so no read can leave the input whatever a header
  // claims.
  ByteCursor(std::span<const std::byte> input, std::size_t limit, std::size_t position = 0) noexcept
      : data_(input.data()), limit_(limit < input.size() ? limit : input.size()), pos_(position) {}

  // A cursor only views its input, so it cannot be made over a temporary buffer.
  ByteCursor(std::vector<std::byte>&&, std::size_t, std::size_t = 0) = delete;

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return pos_ < limit_ ? limit_ - pos_ : 0; }

  [[nodiscard]] Result<std::uint8_t> read_u8() noexcept { return read_le<std::uint8_t>(); }
  [[nodiscard]] Result<std::uint16_t> read_u16_le() noexcept { return read_le<std::uint16_t>(); }
  [[nodiscard]] Result<std::uint32_t> read_u32_le() noexcept { return read_le<std::uint32_t>(); }
  [[nodiscard]] Result<std::uint64_t> read_u64_le() noexcept { return read_le<std::uint64_t>(); }
  [[nodiscard]] Result<std::int64_t> read_i64_le() noexcept { return read_le<std::int64_t>(); }
  [[nodiscard]] Result<double> read_f64_le() noexcept { return read_le<double>(); }

  // The returned view points into the input, which outlives the cursor.
  [[nodiscard]] Result<std::span<const std::byte>> read_bytes(std::size_t n) noexcept {
    if (n > remaining()) return std::unexpected(truncated(n));
    std::span<const std::byte> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

  // The next n bytes, or null (position unchanged) when they do not all fit: the fast path of a
  // reader that falls back to field-by-field reads, which report the truncation.
  [[nodiscard]] const std::byte* take(std::size_t n) noexcept {
    if (n > remaining()) return nullptr;
    const std::byte* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  // The error a read of n bytes at the current position reports when it does not fit.
  [[nodiscard]] Error truncated(std::size_t n) const noexcept;

  template <typename T>
  [[nodiscard]] Result<T> read_le() noexcept {
    if (sizeof(T) > remaining()) return std::unexpected(truncated(sizeof(T)));
    T v = load_le<T>(data_ + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // `count` values read one after another. When they do not all fit, the result is what the
  // single reads would give: the entries that fit are consumed and the first one that does not
  // reports the truncation. Nothing is allocated before the count is known to fit.
  template <typename T>
  [[nodiscard]] Result<std::vector<T>> read_list(std::size_t count) {
    const std::size_t fit = remaining() / sizeof(T);
    if (count > fit) {
      pos_ += fit * sizeof(T);
      return std::unexpected(truncated(sizeof(T)));
    }
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = load_le<T>(data_ + pos_ + i * sizeof(T));
    pos_ += count * sizeof(T);
    return out;
  }

 private:
  const std::byte* data_;
  std::size_t limit_;
  std::size_t pos_;
};

}  // namespace tervox::core
