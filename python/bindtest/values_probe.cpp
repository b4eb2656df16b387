// Probes for the conversions the tensor, descriptor and composite classes use between layout,
// quantization and metadata objects and core values. This extension links its own copy of the
// module code, so the probes work on the classes registered into the submodule "values".
#include <optional>
#include <string_view>

#include "python/values/dtype.hpp"
#include "python/values/layout.hpp"
#include "python/values/metadata.hpp"
#include "python/values/quantization.hpp"

namespace {

namespace b = tervox::python::binding;
namespace tp = tervox::python;
using b::arg;
using b::Args;
using b::Ref;

// A new object of the value's class holding a copy of what `obj` holds.
constexpr auto kLayoutCopy = b::function_sig("layout_copy", "", arg("layout"));
Ref layout_copy(const Args<1>& a) { return tp::layout_to_py(tp::extract_layout(a.raw(kLayoutCopy["layout"]))); }

constexpr auto kQuantizationCopy = b::function_sig("quantization_copy", "", arg("quantization"));
Ref quantization_copy(const Args<1>& a) {
  return tp::quantization_to_py(tp::extract_quantization(a.raw(kQuantizationCopy["quantization"])));
}

// The section copies give None for an object of another class.
constexpr auto kStatisticsCopy = b::function_sig("statistics_copy", "", arg("statistics"));
Ref statistics_copy(const Args<1>& a) {
  const auto* s = tp::statistics_of(a.raw(kStatisticsCopy["statistics"]));
  return s ? tp::statistics_to_py(*s) : Ref::none();
}

constexpr auto kShardCopy = b::function_sig("shard_copy", "", arg("shard"));
Ref shard_copy(const Args<1>& a) {
  const auto* s = tp::shard_of(a.raw(kShardCopy["shard"]));
  return s ? tp::shard_to_py(*s) : Ref::none();
}

constexpr auto kExtensionCopy = b::function_sig("extension_type_copy", "", arg("extension_type"));
Ref extension_type_copy(const Args<1>& a) {
  const auto* t = tp::extension_type_of(a.raw(kExtensionCopy["extension_type"]));
  return t ? tp::extension_type_to_py(*t) : Ref::none();
}

// The wire bytes (rule, combine_op) of a composition rule given as Python texts.
constexpr auto kRule = b::function_sig("composition_rule", "", arg("composition_rule"), arg("combine_op", "None"));
Ref composition_rule(const Args<2>& a) {
  const auto rule = tp::parse_composition_rule_or_raise(a.get<std::string_view>(kRule["composition_rule"]),
                                                        a.get<std::optional<std::string_view>>(kRule["combine_op"]));
  return b::check(Py_BuildValue("(ii)", rule.rule_byte(), rule.combine_op_byte()));
}

}  // namespace

// Adds the probes and a submodule "values" with this copy's dtype, layout, quantization and
// metadata classes.
void add_value_probes(b::Borrowed module) {
  b::add_function<kLayoutCopy, layout_copy>(module);
  b::add_function<kQuantizationCopy, quantization_copy>(module);
  b::add_function<kStatisticsCopy, statistics_copy>(module);
  b::add_function<kShardCopy, shard_copy>(module);
  b::add_function<kExtensionCopy, extension_type_copy>(module);
  b::add_function<kRule, composition_rule>(module);
  Ref values = b::new_module("values");
  tp::register_layouts(values);
  tp::register_quantization(values);
  tp::register_metadata(values);
  b::add(module, "values", values.borrowed());
}
