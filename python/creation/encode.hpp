#pragma once
// Encodings of one binary64 value as one element of a constructor element type. Inline: the
// range loops call them once per element.
//
// float16: rounded once, to nearest with ties to even, straight from binary64 (no binary32
// step, which would round twice: 1 + 2^-11 + 2^-40 must give 0x3C01, not 0x3C00); beyond the
// range ±infinity; a NaN stays a quiet NaN with its sign and top payload bits.
// bfloat16: rounded to nearest with ties to even on the upper 32 bits of the binary64 value
// (its lower 32 significand bits take no part); a NaN is recognised on the whole value, so a
// payload only in the low bits still gives a quiet NaN rather than infinity.
// Integers: truncated toward zero and saturated to the type's range; NaN gives 0.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "python/values/binary32.hpp"

namespace tervox::python::encode {

// The fills store elements in host order straight into the buffer, which the format defines as
// little-endian.
static_assert(std::endian::native == std::endian::little, "creation fills assume a little-endian host");

// Rounds the finite or infinite binary64 `bits` to a binary format of `ExpBits` exponent bits
// and `FracBits` fraction bits (bias 2^(ExpBits-1) - 1, with subnormals), to nearest, ties to
// even. NaNs are the callers'.
template <int ExpBits, int FracBits>
constexpr std::uint16_t round_binary64(std::uint64_t bits) {
  constexpr int kBias = (1 << (ExpBits - 1)) - 1;
  constexpr int kMinExp = 1 - kBias;
  constexpr std::uint32_t kInfinity = ((1u << ExpBits) - 1) << FracBits;
  const auto sign = static_cast<std::uint16_t>((bits >> 63) << (ExpBits + FracBits));
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return static_cast<std::uint16_t>(sign | kInfinity);
  // A binary64 subnormal is far below the smallest subnormal of either format.
  if (biased == 0) return sign;
  const int exponent = biased - 1023;
  if (exponent > kBias) return static_cast<std::uint16_t>(sign | kInfinity);
  const std::uint64_t significand = fraction | (std::uint64_t{1} << 52);
  int shift = 52 - FracBits;
  std::uint32_t base = 0;
  if (exponent < kMinExp) {
    shift += kMinExp - exponent;  // a subnormal result: fewer significand bits survive
    if (shift > 53) return sign;  // below half the smallest subnormal
  } else {
    base = static_cast<std::uint32_t>(exponent - kMinExp) << FracBits;
  }
  // The implicit bit lands on the exponent field's lowest bit, so base + kept is the encoding,
  // and a rounding carry moves into the exponent (up to infinity) by itself.
  const std::uint64_t kept = significand >> shift;
  const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  std::uint32_t encoded = base + static_cast<std::uint32_t>(kept);
  if (rest > half || (rest == half && (kept & 1) != 0)) ++encoded;
  if (encoded >= kInfinity) encoded = kInfinity;
  return static_cast<std::uint16_t>(sign | encoded);
}

constexpr bool is_nan_bits(std::uint64_t bits) {
  return (bits & 0x7FF0000000000000u) == 0x7FF0000000000000u && (bits & 0x000FFFFFFFFFFFFFu) != 0;
}

constexpr std::uint16_t f64_to_f16(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (is_nan_bits(bits)) {
    return static_cast<std::uint16_t>(((bits >> 48) & 0x8000) | 0x7E00 | ((bits >> 42) & 0x03FF));
  }
  return round_binary64<5, 10>(bits);
}

constexpr std::uint16_t f64_to_bf16(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (is_nan_bits(bits)) {
    return static_cast<std::uint16_t>(((bits >> 48) & 0x8000) | 0x7FC0 | ((bits >> 45) & 0x007F));
  }
  return round_binary64<8, 7>(bits & 0xFFFFFFFF00000000u);
}

inline float f64_to_f32(double v) { return nearest_binary32(v); }

template <class Int>
constexpr Int saturate_to(double v) {
  using L = std::numeric_limits<Int>;
  if (std::isnan(v)) return 0;
  // Both bounds are exact in binary64: the minimum is 0 or -2^(n-1), the limit 2^n or 2^(n-1).
  constexpr double kMin = static_cast<double>(L::min());
  constexpr double kLimit = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (v <= kMin) return L::min();
  if (v >= kLimit) return L::max();
  return static_cast<Int>(v);
}

}  // namespace tervox::python::encode
