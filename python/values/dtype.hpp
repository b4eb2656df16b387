#pragma once
// tervox.Dtype: the Python value for an element type, the canonical objects (tervox.dtype.<name>,
// and tervox.<name> for the 13 Tier 1 types) and tervox.buffer_size_bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/element_type.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// What one tervox.Dtype holds. Frozen: never changes after creation.
struct DtypeValue {
  std::uint8_t index = 0;    // position in the element-type order; 26 is the extension type
  std::uint8_t ext_tag = 0;  // wire tag 0xF0-0xFE of an extension type; 0 for the others

  static DtypeValue of(core::ElementType type);
  [[nodiscard]] core::ElementType element_type() const;
  [[nodiscard]] bool is_extension() const { return index == kExtensionIndex; }
  // The wire tag (ext_tag for an extension type).
  [[nodiscard]] std::uint8_t tag() const;

  static constexpr std::uint8_t kExtensionIndex = static_cast<std::uint8_t>(core::ElementKind::Extension);
  static binding::ClassDef class_def();
};
using DtypeType = binding::NativeType<DtypeValue>;

namespace dtype {

// The canonical object of the type when one exists (every named type once the module has
// registered), else a new object. Extension types always get a new object.
binding::Ref singleton(std::uint8_t index, std::uint8_t ext_tag);
binding::Ref singleton(core::ElementType type);

// A new object that is equal to, but not, the canonical one: the dtype of a tensor the module
// makes itself.
binding::Ref make(core::ElementType type);

}  // namespace dtype

// "float32", ..., "extension" for index 26.
std::string_view element_type_name(std::uint8_t index);
// The repr: "tervox.float32" (Tier 1), "tervox.dtype.int4" (Tier 2),
// "tervox.Dtype.from_tag(0xF3)" (extension).
std::string dtype_expr(std::uint8_t index, std::uint8_t ext_tag);

// The NumPy dtype name of an element type ("float32", "bool", ...), or null when NumPy has none.
const char* numpy_dtype_name(core::ElementType type);

// Registration step: Dtype, buffer_size_bytes, the canonical objects and tervox.dtype.
void register_dtypes(binding::Borrowed module);

}  // namespace tervox::python
