#pragma once

// Element types: what one element of a tensor is and how it is tagged on the wire.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tervox::core {

// The 26 named types in their fixed order, then Extension.
enum class ElementKind : std::uint8_t {
  Float16,
  BFloat16,
  Float32,
  Float64,
  Int8,
  Uint8,
  Int16,
  Uint16,
  Int32,
  Uint32,
  Int64,
  Uint64,
  Bool,
  Float8E4M3,
  Float8E5M2,
  Float8E8M0,
  Float4E2M1,
  Float6E2M3,
  Float6E3M2,
  Float128,
  Int4,
  Uint4,
  Int2,
  Uint2,
  Complex64,
  Complex128,
  Extension,
};

inline constexpr std::size_t kNamedElementKindCount = 26;

// Per-kind facts. For Extension the width, bytes and alignment are placeholders
// (0, 0, 1): the real width lives in the descriptor's extension-type section.
struct ElementInfo {
  ElementKind kind;
  std::uint8_t tag;  // wire tag; 0 for Extension, whose tag is per value
  const char* name;
  const char* case_name;
  std::uint32_t bit_width;
  std::uint32_t element_bytes;
  std::uint32_t element_alignment;
  std::uint8_t tier;
  bool is_float;
  bool is_signed;
  bool is_integer;
  bool is_sub_byte;
};

[[nodiscard]] const ElementInfo& element_info(ElementKind kind);

// The named kinds in their fixed order (Extension excluded).
[[nodiscard]] const std::array<ElementKind, kNamedElementKindCount>& named_element_kinds();

inline constexpr std::uint8_t kFirstPrivateTag = 0xF0;
inline constexpr std::uint8_t kLastPrivateTag = 0xFE;

[[nodiscard]] constexpr bool is_private_tag(std::uint8_t tag) {
  return tag >= kFirstPrivateTag && tag <= kLastPrivateTag;
}

class ElementType {
 public:
  // A named type. ElementKind::Extension alone is the first private tag 0xF0
  // (extension() picks another), so an extension's tag never leaves 0xF0-0xFE.
  constexpr ElementType(ElementKind kind)  // NOLINT: implicit on purpose
      : kind_(kind), ext_tag_(kind == ElementKind::Extension ? kFirstPrivateTag : std::uint8_t{0}) {}

  // A private element type. Errors: 0 UnsupportedElementType when `tag` is outside 0xF0-0xFE.
  [[nodiscard]] static Result<ElementType> extension(std::uint8_t tag);

  // Classifies a wire type tag. Errors, by tag: 27 InvalidTypeTag (0x00, 0xFF),
  // 28 ReservedTypeTag (0x47, 0x80-0xEF), 29 UnknownTypeTag (other unnamed tags).
  [[nodiscard]] static Result<ElementType> from_tag(std::uint8_t tag);

  [[nodiscard]] constexpr ElementKind kind() const { return kind_; }
  [[nodiscard]] constexpr bool is_extension() const { return kind_ == ElementKind::Extension; }
  // The wire tag; an extension type gives its raw tag.
  [[nodiscard]] std::uint8_t tag() const;
  [[nodiscard]] std::string_view name() const { return info().name; }
  [[nodiscard]] std::uint32_t bit_width() const { return info().bit_width; }
  [[nodiscard]] std::uint32_t element_bytes() const { return info().element_bytes; }
  [[nodiscard]] std::uint32_t element_alignment() const { return info().element_alignment; }
  [[nodiscard]] std::uint8_t tier() const { return info().tier; }
  [[nodiscard]] bool is_float() const { return info().is_float; }
  [[nodiscard]] bool is_signed() const { return info().is_signed; }
  [[nodiscard]] bool is_integer() const { return info().is_integer; }
  [[nodiscard]] bool is_sub_byte() const { return info().is_sub_byte; }
  [[nodiscard]] const ElementInfo& info() const { return element_info(kind_); }

  // The case name, "Extension(240)" for an extension type with tag 0xF0.
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(ElementType a, ElementType b) {
    return a.kind_ == b.kind_ && a.ext_tag_ == b.ext_tag_;
  }

 private:
  constexpr ElementType(ElementKind kind, std::uint8_t ext_tag) : kind_(kind), ext_tag_(ext_tag) {}

  ElementKind kind_;
  std::uint8_t ext_tag_ = 0;  // only for Extension
};

// Bytes needed for `count` elements of a named type, by its packing (bool one bit,
// 4-bit types two per byte, 2-bit four per byte, 6-bit four per three bytes).
// Errors: 0 UnsupportedElementType for an extension type (its width is in its
// extension-type section); 1 InvalidShape when the size does not fit in 64 bits.
[[nodiscard]] Result<std::uint64_t> buffer_size_bytes(ElementType type, std::uint64_t count);

}  // namespace tervox::core
