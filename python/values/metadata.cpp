/*
 * Binds three value classes, Statistics, Shard and ExtensionType, each a native type wrapping one
 * core descriptor and exposing it through getters and repr. Construction goes through a tp_new
 * slot that reads the arguments by their signature entries. A core factory then validates them,
 * and failures raise through errors::raise_invalid_descriptor. The *_to_py functions wrap existing
 * descriptors, the *_of functions read them back from objects, and register_metadata adds the
 * three types to the module.
 */
#include "python/values/metadata.hpp"

#include <optional>
#include <span>
#include <string>

#include "core/format.hpp"
#include "python/values/args.hpp"
#include "python/values/errors.hpp"
#include "python/values/int_tuple.hpp"
#include "python/values/metadata_text.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::arg;
using b::Borrowed;
using b::kwarg;
using b::Ref;

template <std::size_t N>
using Args = b::Args<N>;

using StatsType = b::NativeType<StatisticsValue>;
using ShardType = b::NativeType<ShardValue>;
using ExtType = b::NativeType<ExtensionTypeValue>;

// --- Statistics -------------------------------------------------------------------------------

constexpr auto kStatisticsSig = b::class_sig(
    "Statistics",
    "Precomputed statistics of a tensor's values. Fields that share a validity bit are supplied "
    "together; a field not supplied reads as None.",
    kwarg("nnz"), kwarg("sparsity_ratio"), kwarg("value_min"), kwarg("value_max"), kwarg("value_abs_max"),
    kwarg("value_mean"), kwarg("value_stddev"), kwarg("nm_n"), kwarg("nm_m"), kwarg("has_nan"), kwarg("has_inf"));

// Every argument is read as an optional, so an omitted field stays empty. make_statistics decides
// which combinations are valid. create_in(cls, ...) builds an instance of cls, so a Python
// subclass of Statistics gets an object of its own type.
Ref new_statistics(Borrowed cls, const Args<11>& a) {
  StatisticsArgs s;
  s.nnz = a.get<std::optional<std::uint64_t>>(kStatisticsSig["nnz"]);
  s.sparsity_ratio = a.get<std::optional<double>>(kStatisticsSig["sparsity_ratio"]);
  s.value_min = a.get<std::optional<double>>(kStatisticsSig["value_min"]);
  s.value_max = a.get<std::optional<double>>(kStatisticsSig["value_max"]);
  s.value_abs_max = a.get<std::optional<double>>(kStatisticsSig["value_abs_max"]);
  s.value_mean = a.get<std::optional<double>>(kStatisticsSig["value_mean"]);
  s.value_stddev = a.get<std::optional<double>>(kStatisticsSig["value_stddev"]);
  s.nm_n = a.get<std::optional<std::uint8_t>>(kStatisticsSig["nm_n"]);
  s.nm_m = a.get<std::optional<std::uint8_t>>(kStatisticsSig["nm_m"]);
  s.has_nan = a.get<std::optional<bool>>(kStatisticsSig["has_nan"]);
  s.has_inf = a.get<std::optional<bool>>(kStatisticsSig["has_inf"]);
  auto stats = make_statistics(s);
  if (!stats) errors::raise_invalid_descriptor(stats.error());
  return StatsType::create_in(cls, StatisticsValue{*stats});
}

// A field reads as None when its group's validity bit is clear.
template <auto Field, std::uint32_t kBit>
Ref stat(const StatisticsValue& v) {
  if ((v.stats.computed_mask & kBit) == 0) return Ref::none();
  return b::to_py(v.stats.*Field);
}

// The raw mask is exposed as an int, so callers can see which groups are set without probing each
// field.
Ref get_computed_mask(const StatisticsValue& v) { return b::to_py(v.stats.computed_mask); }
std::string repr_statistics(const StatisticsValue& v) { return statistics_repr(v.stats); }

// --- Shard --------------------------------------------------------------------------------------

constexpr auto kShardSig = b::class_sig("Shard", "Where a tensor sits inside a larger logical (parent) tensor.",
                                        arg("parent_shape"), arg("shard_offset"));

// Both arguments are read by rank_list_arg as uint64 lists. ShardDescriptor::create validates the
// pair, and the core error's display text becomes the exception message.
Ref new_shard(Borrowed cls, const Args<2>& a) {
  auto parent = rank_list_arg<std::uint64_t>(a, kShardSig["parent_shape"]);
  auto offset = rank_list_arg<std::uint64_t>(a, kShardSig["shard_offset"]);
  auto shard = core::ShardDescriptor::create(std::move(parent), std::move(offset));
  if (!shard) errors::raise_invalid_descriptor(shard.error().display());
  return ShardType::create_in(cls, ShardValue{std::move(*shard)});
}

// Each call builds a fresh tuple from the stored vector, so callers cannot change the descriptor
// through the result.
Ref get_parent_shape(const ShardValue& v) { return int_tuple(std::span(v.shard.parent_shape)); }
Ref get_shard_offset(const ShardValue& v) { return int_tuple(std::span(v.shard.shard_offset)); }
std::string repr_shard(const ShardValue& v) { return shard_repr(v.shard); }

// --- ExtensionType ------------------------------------------------------------------------------

constexpr auto kExtensionSig = b::class_sig(
    "ExtensionType", "The bit-level description of a private extension element type.", arg("bit_width"),
    kwarg("is_float", "False"), kwarg("is_signed", "False"), kwarg("sign_bits", "0"), kwarg("exponent_bits", "0"),
    kwarg("mantissa_bits", "0"), kwarg("exponent_bias", "0"), kwarg("has_nan", "False"), kwarg("has_inf", "False"));

// A flag with a default: omitted gives the default, None is refused like any other non-bool.
template <std::size_t N>
bool flag(const Args<N>& a, b::ArgIndex<N> i) {
  return a.given(i) ? b::from_py<bool>(a.raw(i), a.where(i)) : false;
}

// bit_width is the only required argument. The other integers default to 0 and the flags to False,
// matching the default texts in kExtensionSig, so a changed default must change in both places.
// make_extension_type then judges the whole combination.
Ref new_extension_type(Borrowed cls, const Args<9>& a) {
  const auto bit_width = a.get<std::uint32_t>(kExtensionSig["bit_width"]);
  const bool is_float = flag(a, kExtensionSig["is_float"]);
  const bool is_signed = flag(a, kExtensionSig["is_signed"]);
  const auto sign_bits = a.get_or<std::uint8_t>(kExtensionSig["sign_bits"], 0);
  const auto exponent_bits = a.get_or<std::uint8_t>(kExtensionSig["exponent_bits"], 0);
  const auto mantissa_bits = a.get_or<std::uint8_t>(kExtensionSig["mantissa_bits"], 0);
  const auto exponent_bias = a.get_or<std::uint32_t>(kExtensionSig["exponent_bias"], 0);
  const bool has_nan = flag(a, kExtensionSig["has_nan"]);
  const bool has_inf = flag(a, kExtensionSig["has_inf"]);
  auto type = make_extension_type(bit_width, is_float, is_signed, sign_bits, exponent_bits, mantissa_bits,
                                  exponent_bias, has_nan, has_inf);
  if (!type) errors::raise_invalid_descriptor(type.error());
  return ExtType::create_in(cls, ExtensionTypeValue{*type});
}

// Unlike stat, there is no validity bit here: every ExtensionType member is read and converted
// directly.
template <auto Field>
Ref ext(const ExtensionTypeValue& v) {
  return b::to_py(v.type.*Field);
}

std::string repr_extension_type(const ExtensionTypeValue& v) { return extension_type_repr(v.type); }

constexpr auto kBufferSizeSig = b::method_sig(
    "buffer_size_bytes",
    "Bytes needed for `element_count` elements: sub-byte types pack several elements per byte, wider "
    "types take their width rounded up to whole bytes per element.",
    arg("element_count"));

// extension_buffer_size gives an empty result when the byte count does not fit in 64 bits. That
// case raises OverflowError naming the count and the bit width, instead of returning a number.
Ref buffer_size_bytes(const ExtensionTypeValue& v, const Args<1>& a) {
  const auto count = a.get<std::uint64_t>(kBufferSizeSig["element_count"]);
  const auto size = extension_buffer_size(v.type, count);
  if (!size) {
    b::raise_overflow_error(core::format("{} elements of a {}-bit extension type take more than 2**64 - 1 bytes",
                                         count, v.type.bit_width));
  }
  return b::to_py(*size);
}

}  // namespace

// The getter table is static because the created type keeps pointers into it. The empty {} entry
// ends the table, as the CPython API requires of getset arrays.
b::ClassDef StatisticsValue::class_def() {
  using S = core::Statistics;
  static PyGetSetDef getters[] = {
      b::getter<&stat<&S::nnz, core::kStatNnz>>("nnz", "Number of non-zero elements, or None."),
      b::getter<&stat<&S::sparsity_ratio, core::kStatSparsity>>("sparsity_ratio", "Fraction of zero elements, or None."),
      b::getter<&stat<&S::value_min, core::kStatRange>>("value_min", "Smallest value, or None."),
      b::getter<&stat<&S::value_max, core::kStatRange>>("value_max", "Largest value, or None."),
      b::getter<&stat<&S::value_abs_max, core::kStatRange>>("value_abs_max", "Largest magnitude, or None."),
      b::getter<&stat<&S::value_mean, core::kStatMoments>>("value_mean", "Mean value, or None."),
      b::getter<&stat<&S::value_stddev, core::kStatMoments>>("value_stddev",
                                                             "Population standard deviation, or None."),
      b::getter<&stat<&S::nm_n, core::kStatNm>>("nm_n", "N of N:M structured sparsity, or None."),
      b::getter<&stat<&S::nm_m, core::kStatNm>>("nm_m", "M of N:M structured sparsity, or None."),
      b::getter<&stat<&S::has_nan, core::kStatNanInf>>("has_nan", "Whether a NaN occurs, or None."),
      b::getter<&stat<&S::has_inf, core::kStatNanInf>>("has_inf", "Whether an infinity occurs, or None."),
      b::getter<&get_computed_mask>("computed_mask", "Validity bits of the field groups."),
      {}};
  static const PyType_Slot slots[] = {b::slot<&b::new_slot<kStatisticsSig, &new_statistics>>(Py_tp_new),
                                      b::slot<&b::unary_slot<&repr_statistics>>(Py_tp_repr)};
  // nullptr stands for the method table, which Statistics does not have.
  return {"Statistics", b::doc_of<kStatisticsSig>(), nullptr, getters, slots};
}

b::ClassDef ShardValue::class_def() {
  static PyGetSetDef getters[] = {b::getter<&get_parent_shape>("parent_shape", "The parent tensor's shape."),
                                  b::getter<&get_shard_offset>("shard_offset",
                                                               "Index in the parent of this tensor's first element."),
                                  {}};
  static const PyType_Slot slots[] = {b::slot<&b::new_slot<kShardSig, &new_shard>>(Py_tp_new),
                                      b::slot<&b::unary_slot<&repr_shard>>(Py_tp_repr)};
  return {"Shard", b::doc_of<kShardSig>(), nullptr, getters, slots};
}

b::ClassDef ExtensionTypeValue::class_def() {
  using E = core::ExtensionTypeDescriptor;
  static PyGetSetDef getters[] = {
      b::getter<&ext<&E::bit_width>>("bit_width", "Bits per element."),
      b::getter<&ext<&E::packing_factor>>("packing_factor", "Elements per byte for sub-byte widths, else 1."),
      b::getter<&ext<&E::is_float>>("is_float", "Whether the type is a floating-point type."),
      b::getter<&ext<&E::is_signed>>("is_signed", "Whether an integer type is signed."),
      b::getter<&ext<&E::sign_bits>>("sign_bits", "Sign bits of a float type (0 or 1)."),
      b::getter<&ext<&E::exponent_bits>>("exponent_bits", "Exponent bits of a float type."),
      b::getter<&ext<&E::mantissa_bits>>("mantissa_bits", "Mantissa bits of a float type."),
      b::getter<&ext<&E::exponent_bias>>("exponent_bias", "Exponent bias of a float type."),
      b::getter<&ext<&E::has_nan>>("has_nan", "Whether the type has NaN values."),
      b::getter<&ext<&E::has_inf>>("has_inf", "Whether the type has infinities."),
      {}};
  // buffer_size_bytes is the only method among the three classes, and its table ends with a {}
  // entry like the getter tables.
  static PyMethodDef methods[] = {b::method<kBufferSizeSig, &buffer_size_bytes>(), {}};
  static const PyType_Slot slots[] = {b::slot<&b::new_slot<kExtensionSig, &new_extension_type>>(Py_tp_new),
                                      b::slot<&b::unary_slot<&repr_extension_type>>(Py_tp_repr)};
  return {"ExtensionType", b::doc_of<kExtensionSig>(), methods, getters, slots};
}

// These use create rather than create_in, so the result is always of the base class. Each wraps a
// copy of the given descriptor in a fresh value.
Ref statistics_to_py(const core::Statistics& stats) { return StatsType::create(StatisticsValue{stats}); }
Ref shard_to_py(const core::ShardDescriptor& shard) { return ShardType::create(ShardValue{shard}); }
Ref extension_type_to_py(const core::ExtensionTypeDescriptor& type) {
  return ExtType::create(ExtensionTypeValue{type});
}

// Returns a pointer into obj's stored value, valid only while obj lives, or nullptr when value_if
// finds none. This lets callers test the type and read the value in one step.
const core::Statistics* statistics_of(Borrowed obj) {
  const StatisticsValue* v = StatsType::value_if(obj);
  return v ? &v->stats : nullptr;
}
const core::ShardDescriptor* shard_of(Borrowed obj) {
  const ShardValue* v = ShardType::value_if(obj);
  return v ? &v->shard : nullptr;
}
const core::ExtensionTypeDescriptor* extension_type_of(Borrowed obj) {
  const ExtensionTypeValue* v = ExtType::value_if(obj);
  return v ? &v->type : nullptr;
}

// Each type is added under the same name its ClassDef uses.
void register_metadata(Borrowed module) {
  b::add(module, "Statistics", StatsType::type());
  b::add(module, "Shard", ShardType::type());
  b::add(module, "ExtensionType", ExtType::type());
}

}  // namespace tervox::python
