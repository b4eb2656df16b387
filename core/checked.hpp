#pragma once

// Checked unsigned 64-bit arithmetic for sizes, counts and offsets: every sum and
// product of them goes through here so nothing wraps. nullopt means the exact
// value does not fit in 64 bits; callers turn that into their own error.

#include <cstdint>
#include <optional>
#include <span>

namespace tervox::core {

[[nodiscard]] constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The product of all values (1 for none). A zero anywhere makes the product 0
// even when the other factors alone would overflow.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> values) {
  std::uint64_t r = 1;
  bool overflowed = false;
  for (std::uint64_t v : values) {
    if (v == 0) return 0;
    if (!overflowed && __builtin_mul_overflow(r, v, &r)) overflowed = true;
  }
  if (overflowed) return std::nullopt;
  return r;
}

// Sizes that must not pass a limit but may be compared with one: an overflowing
// value becomes UINT64_MAX, which no real buffer reaches.
[[nodiscard]] constexpr std::uint64_t saturate(std::optional<std::uint64_t> v) {
  return v.value_or(UINT64_MAX);
}

}  // namespace tervox::core
