/*
 * Exposes five quantization schemes (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP)
 * as Python classes, each a NativeType over a QuantizationValue<S> holding one core scheme.
 * Constructors and static factories read their arguments and build the scheme through a core
 * create function; any core error goes through quant_err and is raised as InvalidDescriptorError.
 * Shared templates supply comparison, hashing, repr and encode by wrapping the scheme in a
 * QuantizationDescriptor, so all classes print, hash and serialize through the descriptor's code.
 * quantization_to_py and extract_quantization convert between the descriptor variant and these
 * objects, and decode_quantization goes from bytes straight to an object.
 */
#include "python/values/quantization.hpp"

#include <cfloat>
#include <cmath>
#include <string>

#include "core/format.hpp"
#include "python/values/binary32.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/quantization_text.hpp"
#include "python/values/value_compare.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::arg;
using b::Borrowed;
using b::Ref;

template <std::size_t N>
using Args = b::Args<N>;

template <class S>
using Type = b::NativeType<QuantizationValue<S>>;

template <class S>
Ref make(Borrowed cls, S scheme) {
  return Type<S>::create_in(cls, QuantizationValue<S>{scheme});
}

template <class S>
S built(core::Result<S> made) {
  if (!made) quant_err(made.error());
  return *made;
}


template <class S>
bool same_scheme(const QuantizationValue<S>& a, const QuantizationValue<S>& b) {
  return a.scheme == b.scheme;
}

template <class S>
Py_hash_t hash(const QuantizationValue<S>& v) {
  return static_cast<Py_hash_t>(quantization_hash(core::QuantizationDescriptor(v.scheme)));
}

template <class S>
std::string repr(const QuantizationValue<S>& v) {
  return quantization_repr(core::QuantizationDescriptor(v.scheme));
}

constexpr auto kEncodeSig =
    b::method_sig("encode", "The scheme's quantization_descriptor section, as bytes (version 1).");

template <class S>
Ref encode(const QuantizationValue<S>& v) {
  return b::bytes_to_py(core::QuantizationDescriptor(v.scheme).encode_to_vec());
}

// Maps an absent index to None, which is what symmetric schemes report for their zero-point
// buffer.
Ref optional_index(std::optional<std::uint32_t> index) { return index ? b::to_py(*index) : Ref::none(); }

template <class S>
Ref get_axis(const QuantizationValue<S>& v) { return b::to_py(v.scheme.axis); }
template <class S>
Ref get_block_size(const QuantizationValue<S>& v) { return b::to_py(v.scheme.block_size); }
template <class S>
Ref get_scale_buffer_index(const QuantizationValue<S>& v) { return b::to_py(v.scheme.scale_buffer_index); }
template <class S>
Ref get_zero_point_buffer_index(const QuantizationValue<S>& v) { return optional_index(v.scheme.zero_point_buffer_index); }
template <class S>
Ref get_scale_type(const QuantizationValue<S>& v) { return dtype::make(v.scheme.scale_type); }

// The scale is stored as binary32; widening it to double gives a Python float exactly equal to the
// stored value.
Ref get_scale(const QuantizationValue<core::PerTensorAffine>& v) { return b::to_py(static_cast<double>(v.scheme.scale)); }
Ref get_zero_point(const QuantizationValue<core::PerTensorAffine>& v) { return b::to_py(v.scheme.zero_point); }

constexpr const char* kAxisDoc = "The quantized axis.";
constexpr const char* kBlockDoc = "Elements per block along the axis.";
constexpr const char* kScaleIndexDoc = "Index of the scale buffer.";
constexpr const char* kZeroIndexDoc = "Index of the zero-point buffer, or None when symmetric.";
constexpr const char* kScaleTypeDoc = "Element type of the scales.";

// Slots every class shares; PerTensorAffine leaves out the hash (it is unhashable).
template <class S, bool kHashable>
std::span<const PyType_Slot> common_slots(PyType_Slot ctor) {
  // Order matters: ctor is first so a null ctor can be cut from the front, and hash is last so it
  // can be cut from the back. For example, PerChannelAffine passes {0, nullptr} with kHashable
  // true: skip is 1 and the length is 4-1 = 3 (richcompare, repr, hash). PerTensorAffine passes a
  // ctor with kHashable false: skip is 0 and the length is 3 (ctor, richcompare, repr). The array
  // is static per S and kHashable.
  static const PyType_Slot with_hash[] = {
      ctor,
      b::slot<&b::richcompare_slot<&compare_by_value<QuantizationValue<S>, &same_scheme<S>>>>(Py_tp_richcompare),
      b::slot<&b::unary_slot<&repr<S>>>(Py_tp_repr),
      b::slot<&b::hash_slot<&hash<S>>>(Py_tp_hash),
  };
  // A class without a constructor passes a null slot first; it is skipped.
  const std::size_t skip = ctor.slot == 0 ? 1 : 0;
  return std::span<const PyType_Slot>(with_hash + skip, (kHashable ? 4 : 3) - skip);
}

// --- PerTensorAffine ----------------------------------------------------------------------------

constexpr auto kPerTensorSig = b::class_sig(
    "PerTensorAffine", "Affine quantization with one scale and zero point for the whole tensor, kept inline.",
    arg("scale"), arg("zero_point"));

Ref new_per_tensor(Borrowed cls, const Args<2>& args) {
  // The scale arrives as a Python float (double) and is rounded to the nearest binary32 before the
  // core checks it, so the stored scale can differ slightly from the argument.
  const float scale = nearest_binary32(args.get<double>(kPerTensorSig["scale"]));
  const auto zero_point = args.get<std::int32_t>(kPerTensorSig["zero_point"]);
  // The checks on scale and zero_point are the core's; a failure becomes InvalidDescriptorError
  // through built.
  return make(cls, built(core::PerTensorAffine::create(scale, zero_point)));
}

// --- PerChannelAffine ---------------------------------------------------------------------------

constexpr auto kChannelSymSig = b::staticmethod_sig(
    "symmetric", "Per-channel scales along `axis`, no zero point.", arg("axis"), arg("scale_buffer_index"));
constexpr auto kChannelAsymSig =
    b::staticmethod_sig("asymmetric", "Per-channel scales and zero points along `axis`.", arg("axis"),
                        arg("scale_buffer_index"), arg("zero_point_buffer_index"));

Ref channel_symmetric(const Args<2>& args) {
  const auto axis = args.get<std::uint32_t>(kChannelSymSig["axis"]);
  const auto scale = args.get<std::uint32_t>(kChannelSymSig["scale_buffer_index"]);
  // Static methods get no cls, so the instance is always of the exact PerChannelAffine type.
  return make(Type<core::PerChannelAffine>::type(), built(core::PerChannelAffine::new_symmetric(axis, scale)));
}

Ref channel_asymmetric(const Args<3>& args) {
  const auto axis = args.get<std::uint32_t>(kChannelAsymSig["axis"]);
  const auto scale = args.get<std::uint32_t>(kChannelAsymSig["scale_buffer_index"]);
  const auto zero = args.get<std::uint32_t>(kChannelAsymSig["zero_point_buffer_index"]);
  // The asymmetric form adds the zero-point buffer index; the core factory decides which index
  // combinations are valid.
  return make(Type<core::PerChannelAffine>::type(), built(core::PerChannelAffine::new_asymmetric(axis, scale, zero)));
}

// --- PerBlockAffine -----------------------------------------------------------------------------

constexpr auto kBlockSymSig =
    b::staticmethod_sig("symmetric", "Per-block scales along `axis`, no zero point.", arg("axis"), arg("block_size"),
                        arg("scale_buffer_index"), arg("scale_type"));
constexpr auto kBlockAsymSig =
    b::staticmethod_sig("asymmetric", "Per-block scales and zero points along `axis`.", arg("axis"),
                        arg("block_size"), arg("scale_buffer_index"), arg("zero_point_buffer_index"),
                        arg("scale_type"));

Ref block_symmetric(const Args<4>& args) {
  const auto axis = args.get<std::uint32_t>(kBlockSymSig["axis"]);
  const auto block = args.get<std::uint32_t>(kBlockSymSig["block_size"]);
  const auto scale = args.get<std::uint32_t>(kBlockSymSig["scale_buffer_index"]);
  // scale_type must be a dtype instance. Only its element type is stored, and get_scale_type turns
  // that back into a dtype.
  const core::ElementType type = args.get<b::Instance<DtypeValue>>(kBlockSymSig["scale_type"]).value->element_type();
  return make(Type<core::PerBlockAffine>::type(),
              built(core::PerBlockAffine::new_symmetric(axis, block, scale, type)));
}

Ref block_asymmetric(const Args<5>& args) {
  const auto axis = args.get<std::uint32_t>(kBlockAsymSig["axis"]);
  const auto block = args.get<std::uint32_t>(kBlockAsymSig["block_size"]);
  const auto scale = args.get<std::uint32_t>(kBlockAsymSig["scale_buffer_index"]);
  const auto zero = args.get<std::uint32_t>(kBlockAsymSig["zero_point_buffer_index"]);
  const core::ElementType type = args.get<b::Instance<DtypeValue>>(kBlockAsymSig["scale_type"]).value->element_type();
  // As with PerChannelAffine, factory-built instances are always of the exact PerBlockAffine type.
  return make(Type<core::PerBlockAffine>::type(),
              built(core::PerBlockAffine::new_asymmetric(axis, block, scale, zero, type)));
}

// --- NF4 and MXFP -------------------------------------------------------------------------------

constexpr auto kNf4Sig = b::class_sig("NF4", "4-bit NormalFloat quantization with per-block scales.", arg("axis"),
                                      arg("block_size"), arg("scale_buffer_index"));
constexpr auto kMxfpSig = b::class_sig("MXFP", "Microscaling floating-point quantization with per-block scales.",
                                       arg("axis"), arg("block_size"), arg("scale_buffer_index"));

Ref new_nf4(Borrowed cls, const Args<3>& args) {
  const auto axis = args.get<std::uint32_t>(kNf4Sig["axis"]);
  const auto block = args.get<std::uint32_t>(kNf4Sig["block_size"]);
  const auto scale = args.get<std::uint32_t>(kNf4Sig["scale_buffer_index"]);
  // NF4 is built through make_nf4 rather than a core create call; its error still goes through
  // built.
  return make(cls, built(make_nf4(axis, block, scale)));
}

Ref new_mxfp(Borrowed cls, const Args<3>& args) {
  const auto axis = args.get<std::uint32_t>(kMxfpSig["axis"]);
  const auto block = args.get<std::uint32_t>(kMxfpSig["block_size"]);
  const auto scale = args.get<std::uint32_t>(kMxfpSig["scale_buffer_index"]);
  // MXFP's checks are those of core::Mxfp::create.
  return make(cls, built(core::Mxfp::create(axis, block, scale)));
}

template <class S>
PyGetSetDef* blocked_getters() {
  // Axis, block size and scale buffer index, shared by NF4 and MXFP; the table is static per S and
  // ends with the empty entry.
  static PyGetSetDef getters[] = {b::getter<&get_axis<S>>("axis", kAxisDoc),
                                  b::getter<&get_block_size<S>>("block_size", kBlockDoc),
                                  b::getter<&get_scale_buffer_index<S>>("scale_buffer_index", kScaleIndexDoc),
                                  {}};
  return getters;
}

template <class S>
PyMethodDef* encode_only() {
  // A per-S method table holding only encode, for the classes that have no static factories.
  static PyMethodDef methods[] = {b::method<kEncodeSig, &encode<S>>(), {}};
  return methods;
}

// --- decode_quantization ------------------------------------------------------------------------

constexpr auto kDecodeSig = b::function_sig(
    "decode_quantization", "Decode a quantization_descriptor section into its quantization object.", arg("data"));

Ref decode(const Args<1>& args) {
  // The raw argument is read as a byte span. A decode failure is raised as InvalidDescriptorError
  // with the core's message after the "cannot decode quantization: " prefix.
  const std::span<const std::byte> data = b::bytes_of(args.raw(kDecodeSig["data"]), args.where(kDecodeSig["data"]));
  auto scheme = core::QuantizationDescriptor::decode(data);
  if (!scheme) errors::raise_invalid_descriptor("cannot decode quantization: " + scheme.error().display());
  // The decoded alternative decides which class the result is.
  return quantization_to_py(*scheme);
}

}  // namespace

template <>
b::ClassDef QuantizationValue<core::PerTensorAffine>::class_def() {
  using S = core::PerTensorAffine;
  // PerTensorAffine has no axis or buffer getters, because its scale and zero point are held
  // inline.
  static PyGetSetDef getters[] = {b::getter<&get_scale>("scale", "The scale, a binary32 value widened to float."),
                                  b::getter<&get_zero_point>("zero_point", "The zero point."),
                                  {}};
  // The constructor slot is present and kHashable is false, so the slots are tp_new, richcompare
  // and repr.
  const auto slots = common_slots<S, false>(b::slot<&b::new_slot<kPerTensorSig, &new_per_tensor>>(Py_tp_new));
  return {"PerTensorAffine", b::doc_of<kPerTensorSig>(), encode_only<S>(), getters, slots};
}

template <>
b::ClassDef QuantizationValue<core::PerChannelAffine>::class_def() {
  using S = core::PerChannelAffine;
  static PyGetSetDef getters[] = {
      b::getter<&get_axis<S>>("axis", kAxisDoc),
      b::getter<&get_scale_buffer_index<S>>("scale_buffer_index", kScaleIndexDoc),
      b::getter<&get_zero_point_buffer_index<S>>("zero_point_buffer_index", kZeroIndexDoc),
      {}};
  // Passing {0, nullptr} as the constructor makes common_slots skip it, so this class gets no
  // tp_new slot of its own; the static methods build its instances.
  static PyMethodDef methods[] = {b::method<kChannelSymSig, &channel_symmetric>(METH_STATIC),
                                  b::method<kChannelAsymSig, &channel_asymmetric>(METH_STATIC),
                                  b::method<kEncodeSig, &encode<S>>(),
                                  {}};
  return {"PerChannelAffine",
          "Affine quantization with one scale (and zero point) per channel along an axis.\n\n"
          "Built with PerChannelAffine.symmetric or PerChannelAffine.asymmetric.",
          methods, getters, common_slots<S, true>({0, nullptr})};
}

template <>
b::ClassDef QuantizationValue<core::PerBlockAffine>::class_def() {
  using S = core::PerBlockAffine;
  static PyGetSetDef getters[] = {
      b::getter<&get_axis<S>>("axis", kAxisDoc),
      b::getter<&get_block_size<S>>("block_size", kBlockDoc),
      b::getter<&get_scale_buffer_index<S>>("scale_buffer_index", kScaleIndexDoc),
      b::getter<&get_zero_point_buffer_index<S>>("zero_point_buffer_index", kZeroIndexDoc),
      b::getter<&get_scale_type<S>>("scale_type", kScaleTypeDoc),
      {}};
  static PyMethodDef methods[] = {b::method<kBlockSymSig, &block_symmetric>(METH_STATIC),
                                  b::method<kBlockAsymSig, &block_asymmetric>(METH_STATIC),
                                  b::method<kEncodeSig, &encode<S>>(),
                                  {}};
  return {"PerBlockAffine",
          "Affine quantization with one scale (and zero point) per block of elements along an axis.\n\n"
          "Built with PerBlockAffine.symmetric or PerBlockAffine.asymmetric.",
          methods, getters, common_slots<S, true>({0, nullptr})};
}

template <>
b::ClassDef QuantizationValue<core::Nf4>::class_def() {
  using S = core::Nf4;
  // NF4 and MXFP share blocked_getters, which has no zero-point or scale-type getters.
  const auto slots = common_slots<S, true>(b::slot<&b::new_slot<kNf4Sig, &new_nf4>>(Py_tp_new));
  return {"NF4", b::doc_of<kNf4Sig>(), encode_only<S>(), blocked_getters<S>(), slots};
}

template <>
b::ClassDef QuantizationValue<core::Mxfp>::class_def() {
  using S = core::Mxfp;
  const auto slots = common_slots<S, true>(b::slot<&b::new_slot<kMxfpSig, &new_mxfp>>(Py_tp_new));
  return {"MXFP", b::doc_of<kMxfpSig>(), encode_only<S>(), blocked_getters<S>(), slots};
}

Ref quantization_to_py(const core::QuantizationDescriptor& scheme) {
  // std::visit gives the alternative's own type, so each scheme becomes an instance of its exact
  // class.
  return std::visit([](const auto& s) { return make(Type<std::decay_t<decltype(s)>>::type(), s); }, scheme.scheme());
}

// Tries each class in turn, and a match returns the held scheme as a descriptor. Anything else
// raises InvalidDescriptorError naming the object's type.
core::QuantizationDescriptor extract_quantization(Borrowed obj) {
  if (auto* v = Type<core::PerTensorAffine>::value_if(obj)) return v->scheme;
  if (auto* v = Type<core::PerChannelAffine>::value_if(obj)) return v->scheme;
  if (auto* v = Type<core::PerBlockAffine>::value_if(obj)) return v->scheme;
  if (auto* v = Type<core::Nf4>::value_if(obj)) return v->scheme;
  if (auto* v = Type<core::Mxfp>::value_if(obj)) return v->scheme;
  errors::raise_invalid_descriptor(core::format(
      "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, or MXFP), got {}",
      b::type_name(obj)));
}

// Every core construction error surfaces as InvalidDescriptorError with the core's display text.
void quant_err(const core::Error& error) { errors::raise_invalid_descriptor(error.display()); }

// Adds decode_quantization first, then the five classes under their Python names.
void register_quantization(Borrowed module) {
  b::add_function<kDecodeSig, &decode>(module);
  b::add(module, "PerTensorAffine", Type<core::PerTensorAffine>::type());
  b::add(module, "PerChannelAffine", Type<core::PerChannelAffine>::type());
  b::add(module, "PerBlockAffine", Type<core::PerBlockAffine>::type());
  b::add(module, "NF4", Type<core::Nf4>::type());
  b::add(module, "MXFP", Type<core::Mxfp>::type());
}

}  // namespace tervox::python
