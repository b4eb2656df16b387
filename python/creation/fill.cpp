/*
 * Builds the bytes of one element of a constructor element type and writes them into result
 * buffers. from_f64, one_of and encode_number each return an Element: up to 16 bytes in host order
 * (little-endian, as encode.hpp asserts) plus its size. fill_repeated then copies that element
 * count times, choosing a word type from the size. Bool has no Element: fill_bool_ones packs its
 * true bits directly. write_integer_steps writes clamped integer progressions. Each dispatch ends
 * in b::fault for a kind it does not handle.
 */
#include "python/creation/fill.hpp"

#include <algorithm>
#include <limits>

namespace tervox::python::creation {

namespace b = binding;
using K = core::ElementKind;

bool Element::all_zero() const {
  // Only the first `size` bytes are checked, so an Element with size 0 counts as all zero.
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size),
                     [](std::byte x) { return x == std::byte{0}; });
}

// Bool has no case here because it is packed one bit per element, so it reaches the fault like any
// other unlisted kind.
std::size_t element_size(core::ElementType type) {
  switch (type.kind()) {
    case K::Int8:
    case K::Uint8: return 1;
    case K::Float16:
    case K::BFloat16:
    case K::Int16:
    case K::Uint16: return 2;
    case K::Float32:
    case K::Int32:
    case K::Uint32: return 4;
    case K::Float64:
    case K::Int64:
    case K::Uint64:
    // Complex64 holds two binary32 parts and Complex128 two binary64 parts, real part first.
    case K::Complex64: return 8;
    case K::Complex128: return 16;
    default: b::fault("element_size: not a byte-sized constructor element type");
  }
}

namespace {

template <class T>
Element element_of(const T& value) {
  Element e;
  static_assert(sizeof(T) <= sizeof e.bytes);
  std::memcpy(e.bytes.data(), &value, sizeof value);
  e.size = sizeof value;
  return e;
}

template <class A, class B>
Element pair_of(const A& first, const B& second) {
  Element e;
  std::memcpy(e.bytes.data(), &first, sizeof first);
  std::memcpy(e.bytes.data() + sizeof first, &second, sizeof second);
  e.size = sizeof first + sizeof second;
  return e;
}

Element from_f64(core::ElementType type, double v) {
  switch (type.kind()) {
    // Float64 is stored unchanged; the other kinds round through encode.hpp's encoders.
    case K::Float64: return element_of(v);
    case K::Float32: return element_of(encode::f64_to_f32(v));
    case K::Float16: return element_of(encode::f64_to_f16(v));
    case K::BFloat16: return element_of(encode::f64_to_bf16(v));
    default: b::fault("from_f64: not a floating-point element type");
  }
}

// A complex part: the attribute, then the float conversion. A value without the attribute is
// the wrong type, not a missing attribute.
double complex_part(b::Borrowed value, const char* part, const b::Where& where) {
  b::Ref attribute = b::Ref::steal(PyObject_GetAttrString(value.get(), part));
  if (!attribute) {
    // Only an AttributeError is cleared and replaced by the type error; any other exception from
    // the lookup is rethrown as it stands.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) b::throw_pending();
    PyErr_Clear();
    b::raise_wrong_type(where, "complex", value);
  }
  // The attribute's value still goes through the float conversion, which raises its own error when
  // the value cannot become a binary64.
  return b::from_py<double>(attribute, where);
}

}  // namespace

Element one_of(core::ElementType type) {
  switch (type.kind()) {
    case K::Float64:
    case K::Float32:
    case K::Float16:
    // Floating kinds encode 1.0 through the same path as any other value; for example, float16
    // gives 0x3C00.
    case K::BFloat16: return from_f64(type, 1.0);
    case K::Int8: return element_of(std::int8_t{1});
    case K::Uint8: return element_of(std::uint8_t{1});
    case K::Int16: return element_of(std::int16_t{1});
    case K::Uint16: return element_of(std::uint16_t{1});
    case K::Int32: return element_of(std::int32_t{1});
    case K::Uint32: return element_of(std::uint32_t{1});
    case K::Int64: return element_of(std::int64_t{1});
    case K::Uint64: return element_of(std::uint64_t{1});
    case K::Complex64: return pair_of(1.0f, 0.0f);
    case K::Complex128: return pair_of(1.0, 0.0);
    default: b::fault("one_of: not a byte-sized constructor element type");
  }
}

Element encode_number(core::ElementType type, b::Borrowed value, const b::Where& where) {
  switch (type.kind()) {
    case K::Float64:
    case K::Float32:
    case K::Float16:
    case K::BFloat16: return from_f64(type, b::from_py<double>(value, where));
    case K::Int8: return element_of(b::from_py<std::int8_t>(value, where));
    case K::Uint8: return element_of(b::from_py<std::uint8_t>(value, where));
    case K::Int16: return element_of(b::from_py<std::int16_t>(value, where));
    case K::Uint16: return element_of(b::from_py<std::uint16_t>(value, where));
    case K::Int32: return element_of(b::from_py<std::int32_t>(value, where));
    case K::Uint32: return element_of(b::from_py<std::uint32_t>(value, where));
    case K::Int64: return element_of(b::from_py<std::int64_t>(value, where));
    case K::Uint64: return element_of(b::from_py<std::uint64_t>(value, where));
    case K::Complex64: {
      // "real" is read before "imag", so when both fail, the error reported is the one for "real".
      // Each part is converted to binary64 first and then rounded to binary32 on its own.
      const double re = complex_part(value, "real", where);
      const double im = complex_part(value, "imag", where);
      return pair_of(encode::f64_to_f32(re), encode::f64_to_f32(im));
    }
    case K::Complex128: {
      const double re = complex_part(value, "real", where);
      const double im = complex_part(value, "imag", where);
      return pair_of(re, im);
    }
    default: b::fault("encode_number: not a byte-sized constructor element type");
  }
}

namespace {

template <class Word>
void fill_words(std::byte* dst, std::size_t count, const Element& element) {
  Word word;
  std::memcpy(&word, element.bytes.data(), sizeof word);
  std::fill_n(reinterpret_cast<Word*>(dst), count, word);
}

}  // namespace

void fill_repeated(std::byte* dst, std::size_t count, const Element& element) {
  switch (element.size) {
    // One-byte elements take memset, which writes `count` bytes.
    case 1: std::memset(dst, static_cast<int>(element.bytes[0]), count); return;
    case 2: return fill_words<std::uint16_t>(dst, count, element);
    case 4: return fill_words<std::uint32_t>(dst, count, element);
    case 8: return fill_words<std::uint64_t>(dst, count, element);
    // 16-byte elements (Complex128) are written as two 64-bit words, with the low word taken from
    // bytes 0 to 7.
    case 16: {
      struct Pair {
        std::uint64_t low, high;
      };
      return fill_words<Pair>(dst, count, element);
    }
    // Any other size faults, including 0 from a default-constructed Element.
    default: b::fault("fill_repeated: unexpected element size");
  }
}

void fill_bool_ones(std::byte* dst, std::uint64_t count) {
  // For count 11, one whole byte becomes 0xFF and dst[1] becomes 0x07. For a multiple of 8,
  // dst[whole] is never touched, and count 0 writes nothing.
  const auto whole = static_cast<std::size_t>(count / 8);
  std::memset(dst, 0xFF, whole);
  if (const unsigned rest = count % 8; rest != 0) dst[whole] = static_cast<std::byte>((1u << rest) - 1);
}

namespace {

template <class Int>
void integer_steps(Int* out, std::uint64_t n, std::int64_t first, std::int64_t step) {
  using L = std::numeric_limits<Int>;
  // Every value lies within 2^53 of zero, so these bounds never wrap in 64 bits.
  constexpr auto kMin = static_cast<std::int64_t>(L::min());
  // The maximum of Uint64 does not fit in int64, so its clamp stops at INT64_MAX; values within
  // 2^53 never reach that bound.
  constexpr std::int64_t kMax = L::max() > std::uint64_t{INT64_MAX} ? INT64_MAX : static_cast<std::int64_t>(L::max());
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t v = first + static_cast<std::int64_t>(i) * step;
    out[i] = static_cast<Int>(v < kMin ? kMin : v > kMax ? kMax : v);
  }
}

}  // namespace

void write_integer_steps(core::ElementType type, std::byte* dst, std::uint64_t n, std::int64_t first,
                         std::int64_t step) {
  // `dst` is reinterpreted as the element type, so it must be aligned for that type and hold n
  // elements of it.
  switch (type.kind()) {
    case K::Int8: return integer_steps(reinterpret_cast<std::int8_t*>(dst), n, first, step);
    case K::Uint8: return integer_steps(reinterpret_cast<std::uint8_t*>(dst), n, first, step);
    case K::Int16: return integer_steps(reinterpret_cast<std::int16_t*>(dst), n, first, step);
    case K::Uint16: return integer_steps(reinterpret_cast<std::uint16_t*>(dst), n, first, step);
    case K::Int32: return integer_steps(reinterpret_cast<std::int32_t*>(dst), n, first, step);
    case K::Uint32: return integer_steps(reinterpret_cast<std::uint32_t*>(dst), n, first, step);
    case K::Int64: return integer_steps(reinterpret_cast<std::int64_t*>(dst), n, first, step);
    case K::Uint64: return integer_steps(reinterpret_cast<std::uint64_t*>(dst), n, first, step);
    default: b::fault("write_integer_steps: not an integer element type");
  }
}

}  // namespace tervox::python::creation
