#pragma once
// The bytes of the creation functions: one element's encoding (of a Python number, of one, of a
// binary64 value) and the loops that repeat it over a buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/element_type.hpp"
#include "python/binding/binding.hpp"
#include "python/creation/encode.hpp"

namespace tervox::python::creation {

// One element of a constructor element type other than bool, little-endian.
struct Element {
  std::array<std::byte, 16> bytes{};
  std::size_t size = 0;
  [[nodiscard]] bool all_zero() const;
};

// Bytes of one element (not bool).
[[nodiscard]] std::size_t element_size(core::ElementType type);

// The encoding of one: binary16 0x3C00, bfloat16 0x3F80, 1.0, integer 1, complex (1.0, 0.0).
[[nodiscard]] Element one_of(core::ElementType type);

// A Python number as one element (not bool), converted once: floats by the interpreter's float
// conversion then rounded to the type; integers to exactly their width (TypeError for a float,
// OverflowError out of range); complex types through the value's "real" then "imag" (TypeError
// when it has no such attribute). Errors name `where`'s argument.
[[nodiscard]] Element encode_number(core::ElementType type, binding::Borrowed value, const binding::Where& where);

// `count` copies of `element` from `dst`.
void fill_repeated(std::byte* dst, std::size_t count, const Element& element);

// `count` true bits from bit 0 of `dst` (least significant first); the rest of the last byte 0.
void fill_bool_ones(std::byte* dst, std::uint64_t count);

// Element i = enc(value_of(i as binary64)) for i in [0, n). Indices below 2^31 take the 32-bit
// conversion to binary64, which vectorises where the unsigned 64-bit one does not; the values
// are the same.
template <class Out, class Enc, class ValueOf>
void write_each(Out* out, std::uint64_t n, Enc enc, ValueOf value_of) {
  const std::uint64_t low = n < std::uint64_t{INT32_MAX} ? n : std::uint64_t{INT32_MAX};
  const auto low32 = static_cast<std::int32_t>(low);
  for (std::int32_t i = 0; i < low32; ++i) out[i] = enc(value_of(static_cast<double>(i)));
  for (std::uint64_t i = low; i < n; ++i) out[i] = enc(value_of(static_cast<double>(i)));
}

// Writes element i = encoding of value_of(i) for i in [0, n), value_of taking i as binary64:
// the range functions' loop, one instantiation per element type so that each encoder inlines.
template <class ValueOf>
void write_values(core::ElementType type, std::byte* dst, std::uint64_t n, ValueOf value_of) {
  using K = core::ElementKind;
  auto each = [&](auto* out, auto enc) { write_each(out, n, enc, value_of); };
  struct C64 {
    float re, im;
  };
  struct C128 {
    double re, im;
  };
  switch (type.kind()) {
    case K::Float64: return each(reinterpret_cast<double*>(dst), [](double v) { return v; });
    case K::Float32: return each(reinterpret_cast<float*>(dst), encode::f64_to_f32);
    case K::Float16: return each(reinterpret_cast<std::uint16_t*>(dst), encode::f64_to_f16);
    case K::BFloat16: return each(reinterpret_cast<std::uint16_t*>(dst), encode::f64_to_bf16);
    case K::Int8: return each(reinterpret_cast<std::int8_t*>(dst), encode::saturate_to<std::int8_t>);
    case K::Uint8: return each(reinterpret_cast<std::uint8_t*>(dst), encode::saturate_to<std::uint8_t>);
    case K::Int16: return each(reinterpret_cast<std::int16_t*>(dst), encode::saturate_to<std::int16_t>);
    case K::Uint16: return each(reinterpret_cast<std::uint16_t*>(dst), encode::saturate_to<std::uint16_t>);
    case K::Int32: return each(reinterpret_cast<std::int32_t*>(dst), encode::saturate_to<std::int32_t>);
    case K::Uint32: return each(reinterpret_cast<std::uint32_t*>(dst), encode::saturate_to<std::uint32_t>);
    case K::Int64: return each(reinterpret_cast<std::int64_t*>(dst), encode::saturate_to<std::int64_t>);
    case K::Uint64: return each(reinterpret_cast<std::uint64_t*>(dst), encode::saturate_to<std::uint64_t>);
    case K::Complex64:
      return each(reinterpret_cast<C64*>(dst), [](double v) { return C64{encode::f64_to_f32(v), 0.0f}; });
    case K::Complex128: return each(reinterpret_cast<C128*>(dst), [](double v) { return C128{v, 0.0}; });
    default: binding::fault("write_values: not a constructor element type");
  }
}

// Integer element i = first + i * step, clamped to the type's range, for an integer type: the
// same values write_values gives when first, step and every value are integers of magnitude at
// most 2^53 (each binary64 product and sum is then exact), without a binary64 step per element.
void write_integer_steps(core::ElementType type, std::byte* dst, std::uint64_t n, std::int64_t first,
                         std::int64_t step);

}  // namespace tervox::python::creation
