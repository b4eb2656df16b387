#pragma once

// tervox.Layout and its fourteen final subclasses, one per layout variant. Every layout object
// holds one core::LayoutDescriptor (a deep copy) and nothing else; the class always matches the
// variant held. The tensor, descriptor and composite classes build and read layouts through the
// conversions here.

#include <optional>
#include <string_view>

#include "core/layout.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// The value inside every layout object.
struct LayoutValue {
  core::LayoutDescriptor layout;

  static binding::ClassDef class_def();
};

// A new object of the variant's own class holding a copy of `layout`.
[[nodiscard]] binding::Ref layout_to_py(const core::LayoutDescriptor& layout);

// True for an instance of tervox.Layout (any subclass).
[[nodiscard]] bool is_layout(binding::Borrowed obj);

// A copy of the layout `obj` holds. Raises TypeError "layout must be a tervox.Layout instance
// (e.g. tervox.CsrLayout(nnz=4)), got {}" with the type's name otherwise.
[[nodiscard]] core::LayoutDescriptor extract_layout(binding::Borrowed obj);

// Raises tervox.InvalidDescriptorError with the core error's display text.
[[noreturn]] void layout_err(const core::Error& error);

// The rule of a composite from its Python texts; raises ValueError for an unknown rule or an
// operation that does not fit it (tervox.CompositeLayout and tervox.Composite share this).
[[nodiscard]] core::CompositionRule parse_composition_rule_or_raise(std::string_view composition_rule,
                                                                     std::optional<std::string_view> combine_op);

// Registration step: layout_tag_kind, then Layout and the fourteen subclasses.
void register_layouts(binding::Borrowed module);

}  // namespace tervox::python
