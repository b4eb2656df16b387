/*
 * Implements the element-type queries over one constexpr table of per-kind facts, indexed directly
 * by ElementKind, plus a 256-entry tag map built from that table at compile time. element_info and
 * the ElementType accessors read the table. from_tag sends a wire byte through the tag map to a
 * named kind, a private extension type or one of three errors. buffer_size_bytes turns an element
 * count into bytes, packing the sub-byte types and using a checked multiply for the rest. Static
 * assertions tie the table's length and row order to the enum.
 */
#include "core/element_type.hpp"

#include "core/checked.hpp"
#include "core/format.hpp"

namespace tervox::core {
namespace {

using K = ElementKind;

// Row i must describe ElementKind i, because element_info indexes this array by the kind's numeric
// value.
constexpr ElementInfo kInfo[] = {
    // kind, tag, name, case, bits, bytes, align, tier, float, signed, integer, sub-byte
    {K::Float16, 0x01, "float16", "Float16", 16, 2, 2, 1, true, true, false, false},
    {K::BFloat16, 0x02, "bfloat16", "BFloat16", 16, 2, 2, 1, true, true, false, false},
    {K::Float32, 0x03, "float32", "Float32", 32, 4, 4, 1, true, true, false, false},
    {K::Float64, 0x04, "float64", "Float64", 64, 8, 8, 1, true, true, false, false},
    {K::Int8, 0x10, "int8", "Int8", 8, 1, 1, 1, false, true, true, false},
    {K::Uint8, 0x11, "uint8", "Uint8", 8, 1, 1, 1, false, false, true, false},
    {K::Int16, 0x12, "int16", "Int16", 16, 2, 2, 1, false, true, true, false},
    {K::Uint16, 0x13, "uint16", "Uint16", 16, 2, 2, 1, false, false, true, false},
    {K::Int32, 0x14, "int32", "Int32", 32, 4, 4, 1, false, true, true, false},
    {K::Uint32, 0x15, "uint32", "Uint32", 32, 4, 4, 1, false, false, true, false},
    {K::Int64, 0x16, "int64", "Int64", 64, 8, 8, 1, false, true, true, false},
    {K::Uint64, 0x17, "uint64", "Uint64", 64, 8, 8, 1, false, false, true, false},
    {K::Bool, 0x20, "bool", "Bool", 1, 1, 1, 1, false, false, false, true},
    {K::Float8E4M3, 0x40, "float8_e4m3", "Float8E4M3", 8, 1, 1, 2, true, true, false, false},
    {K::Float8E5M2, 0x41, "float8_e5m2", "Float8E5M2", 8, 1, 1, 2, true, true, false, false},
    {K::Float8E8M0, 0x42, "float8_e8m0", "Float8E8M0", 8, 1, 1, 2, true, false, false, false},
    {K::Float4E2M1, 0x43, "float4_e2m1", "Float4E2M1", 4, 1, 1, 2, true, true, false, true},
    {K::Float6E2M3, 0x44, "float6_e2m3", "Float6E2M3", 6, 3, 1, 2, true, true, false, true},
    {K::Float6E3M2, 0x45, "float6_e3m2", "Float6E3M2", 6, 3, 1, 2, true, true, false, true},
    {K::Float128, 0x46, "float128", "Float128", 128, 16, 16, 2, true, true, false, false},
    {K::Int4, 0x48, "int4", "Int4", 4, 1, 1, 2, false, true, true, true},
    {K::Uint4, 0x49, "uint4", "Uint4", 4, 1, 1, 2, false, false, true, true},
    {K::Int2, 0x4A, "int2", "Int2", 2, 1, 1, 2, false, true, true, true},
    {K::Uint2, 0x4B, "uint2", "Uint2", 2, 1, 1, 2, false, false, true, true},
    {K::Complex64, 0x50, "complex64", "Complex64", 64, 8, 4, 2, true, true, false, false},
    {K::Complex128, 0x51, "complex128", "Complex128", 128, 16, 8, 2, true, true, false, false},
    {K::Extension, 0x00, "extension", "Extension", 0, 0, 1, 2, false, false, false, false},
};
// One row for each of the 26 named kinds, plus the Extension row.
static_assert(std::size(kInfo) == kNamedElementKindCount + 1);

// Enumerators 0 to 25 in order, which are exactly the named kinds because Extension is the last
// enumerator.
constexpr std::array<ElementKind, kNamedElementKindCount> kNamed = [] {
  std::array<ElementKind, kNamedElementKindCount> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<ElementKind>(i);
  return a;
}();

// A row inserted or moved out of place fails the build here, instead of silently giving one kind
// another's facts.
constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kInfo); ++i) {
    if (kInfo[i].kind != static_cast<ElementKind>(i)) return false;
  }
  return true;
}
static_assert(table_in_kind_order());

// What each wire tag is: a named kind's index, or one of the classes below. Built once from
// kInfo so that decoding a type tag is one load instead of a search of the table.
constexpr std::uint8_t kTagInvalid = 0xFF;
// The class markers 0xFC-0xFF all exceed every named index (0-25), so from_tag separates named
// kinds from classes with one comparison.
constexpr std::uint8_t kTagReserved = 0xFE;
constexpr std::uint8_t kTagUnknown = 0xFD;
constexpr std::uint8_t kTagPrivate = 0xFC;

// Classes are filled first, then the second loop overwrites each named kind's tag with its index.
// The order matters because named tags lie where the first loop wrote "unknown": 0x03 is first
// marked unknown, then set to 2, Float32's index.
constexpr std::array<std::uint8_t, 256> kTagClass = [] {
  std::array<std::uint8_t, 256> a{};
  for (std::size_t tag = 0; tag < a.size(); ++tag) {
    if (tag == 0x00 || tag == 0xFF)
      a[tag] = kTagInvalid;
    else if (is_private_tag(static_cast<std::uint8_t>(tag)))
      a[tag] = kTagPrivate;
    else if (tag == 0x47 || (tag >= 0x80 && tag <= 0xEF))
      a[tag] = kTagReserved;
    else
      a[tag] = kTagUnknown;
  }
  // Only the named rows are used; the Extension row's tag 0 would otherwise overwrite the invalid
  // marker at 0x00.
  for (std::size_t i = 0; i < kNamedElementKindCount; ++i) a[kInfo[i].tag] = static_cast<std::uint8_t>(i);
  return a;
}();

}  // namespace

// Direct indexing is correct only because table_in_kind_order holds.
const ElementInfo& element_info(ElementKind kind) { return kInfo[static_cast<std::size_t>(kind)]; }

const std::array<ElementKind, kNamedElementKindCount>& named_element_kinds() { return kNamed; }

Result<ElementType> ElementType::extension(std::uint8_t tag) {
  if (!is_private_tag(tag)) {
    return std::unexpected(Error::unsupported_element_type(
        format("extension type tag 0x{:02X} is outside the private range 0xF0\u20130xFE", tag)));
  }
  return ElementType(ElementKind::Extension, tag);
}

Result<ElementType> ElementType::from_tag(std::uint8_t tag) {
  // For example, 0xF5 maps to private and yields Extension with tag 0xF5; 0x47 maps to reserved
  // and yields an error; 0x05 falls to default, unknown.
  const std::uint8_t c = kTagClass[tag];
  if (c < kNamedElementKindCount) [[likely]]
    return ElementType(static_cast<ElementKind>(c));
  switch (c) {
    case kTagInvalid: return std::unexpected(Error::invalid_type_tag(tag));
    case kTagPrivate: return ElementType(ElementKind::Extension, tag);
    case kTagReserved: return std::unexpected(Error::reserved_type_tag(tag));
    default: return std::unexpected(Error::unknown_type_tag(tag));
  }
}

// The Extension row's tag is 0, so an extension's tag must come from ext_tag_.
std::uint8_t ElementType::tag() const { return is_extension() ? ext_tag_ : info().tag; }

std::string ElementType::debug() const {
  // The tag prints in decimal, so 0xF0 gives "Extension(240)".
  if (is_extension()) return format("Extension({})", ext_tag_);
  return info().case_name;
}

Result<std::uint64_t> buffer_size_bytes(ElementType type, std::uint64_t count) {
  // Ceilings are written as count / n + (count % n != 0) so count near 2^64 cannot wrap.
  auto ceil_div = [](std::uint64_t v, std::uint64_t n) { return v / n + (v % n != 0 ? 1 : 0); };
  switch (type.kind()) {
    case ElementKind::Extension:
      return std::unexpected(Error::unsupported_element_type(
          "an extension type's width lives in its extension-type section, not its element type"));
    // Eight per byte: 9 elements give 9/8 + 1 = 2 bytes, and 0 elements give 0.
    case ElementKind::Bool: return ceil_div(count, 8);
    case ElementKind::Float4E2M1:
    case ElementKind::Int4:
    case ElementKind::Uint4: return ceil_div(count, 2);
    case ElementKind::Int2:
    case ElementKind::Uint2: return ceil_div(count, 4);
    case ElementKind::Float6E2M3:
    // Four 6-bit values fill three bytes: 5 elements give ceil(5/4) = 2 groups, so 6 bytes.
    case ElementKind::Float6E3M2: return ceil_div(count, 4) * 3;  // at most (2^62) * 3, fits
    default: break;
  }
  // Whole-byte types multiply by element_bytes. 2^62 Float32 elements need 2^64 bytes, so
  // checked_mul fails and InvalidShape is returned.
  if (auto bytes = checked_mul(count, type.element_bytes())) return *bytes;
  return std::unexpected(Error::invalid_shape(
      format("{} elements of {} need more than 2^64 - 1 bytes", count, type.name())));
}

}  // namespace tervox::core
