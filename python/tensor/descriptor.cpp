/*
 * Exposes a core::TensorDescriptor to Python as the immutable tervox.Descriptor type. Each getter
 * reads the wrapped descriptor and returns a newly converted Python value. encode and the decode
 * classmethod convert to and from the binary form, raising tervox.InvalidDescriptorError on
 * failure. Equality compares the wrapped descriptors by value, and hashing is disabled. The
 * descriptor_parts helpers turn single descriptor sections into Python values for the getters
 * here, and descriptor_to_py is how other code obtains a Descriptor object from a core descriptor.
 */
#include "python/tensor/descriptor.hpp"

#include "python/tensor/buffer_handle.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/layout.hpp"
#include "python/values/metadata.hpp"
#include "python/values/quantization.hpp"
#include "python/values/shape_tuple.hpp"
#include "python/values/value_compare.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;
using binding::Ref;
using Type = binding::NativeType<DescriptorValue>;

constexpr char kDoc[] = R"(What a tensor declares about itself, without its data.

Obtained from ``Tensor.descriptor``, ``Composite.descriptor`` or ``Descriptor.decode``;
never constructed directly. A descriptor round-trips through its binary form::

    d = tervox.Tensor(bytes(24), tervox.float32, [2, 3]).descriptor
    assert tervox.Descriptor.decode(d.encode()) == d
)";

constexpr char kDecodeDoc[] = R"(Decode a binary descriptor from ``data`` (bytes).

Bytes after the descriptor's own length are ignored. Raises tervox.InvalidDescriptorError
"cannot decode: ..." for malformed input.)";

constexpr auto kDecodeSig = binding::classmethod_sig("decode", kDecodeDoc, binding::arg("data"));
constexpr auto kEncodeSig = binding::method_sig("encode", "The binary descriptor, as bytes.");

const core::TensorDescriptor& of(const DescriptorValue& v) { return v.descriptor; }

// A descriptor that cannot be encoded raises InvalidDescriptorError instead of yielding partial
// bytes.
std::vector<std::byte> encoded(const core::TensorDescriptor& d) {
  auto bytes = d.encode();
  if (!bytes) errors::raise_invalid_descriptor("cannot encode: " + bytes.error().display());
  return std::move(*bytes);
}

// Every call creates a new Device object, so two reads of the device property give distinct
// objects.
Ref device_of(const core::TensorDescriptor& d) { return DeviceType::create(descriptor_parts::device(d)); }

// dtype::singleton returns the canonical Dtype for the element type; per the getter's doc, an
// extension type yields a new one.
Ref dtype(const DescriptorValue& self) { return dtype::singleton(of(self).element_type()); }
Ref device(const DescriptorValue& self) { return device_of(of(self)); }
Ref buffer_handles(const DescriptorValue& self) {
  // One device object is built and shared by all handles, instead of one per buffer.
  Ref device = device_of(of(self));
  return buffer_handles_tuple(of(self).buffers(), device);
}
Ref shape(const DescriptorValue& self) { return shape_tuple(of(self).shape()); }
Ref ndim(const DescriptorValue& self) { return binding::to_py(of(self).shape().size()); }
Ref size(const DescriptorValue& self) { return descriptor_parts::size(of(self)); }
Ref buffer_count(const DescriptorValue& self) { return binding::to_py(of(self).buffers().size()); }
Ref layout(const DescriptorValue& self) { return layout_to_py(of(self).layout()); }
Ref quantization(const DescriptorValue& self) { return descriptor_parts::quantization(of(self)); }
Ref shard(const DescriptorValue& self) { return descriptor_parts::shard(of(self)); }
Ref statistics(const DescriptorValue& self) { return descriptor_parts::statistics(of(self)); }
Ref extension_type(const DescriptorValue& self) { return descriptor_parts::extension_type(of(self)); }
Ref byte_offset(const DescriptorValue& self) { return binding::to_py(of(self).byte_offset()); }
Ref version(const DescriptorValue& self) {
  return binding::check(Py_BuildValue("(ii)", of(self).major(), of(self).minor()));
}
// The length is found by encoding in full, so this getter fails exactly when encode does.
Ref encoded_len(const DescriptorValue& self) { return binding::to_py(encoded(of(self)).size()); }
Ref encode(const DescriptorValue& self) { return binding::bytes_to_py(encoded(of(self))); }

// As a classmethod it ignores the class argument and always returns a plain Descriptor. Decoding
// reads only the descriptor's own length, so trailing bytes are accepted.
Ref decode(Borrowed, const binding::Args<1>& args) {
  std::span<const std::byte> data = binding::bytes_of(args.raw(kDecodeSig["data"]), args.where(kDecodeSig["data"]));
  auto d = core::TensorDescriptor::decode(data);
  if (!d) errors::raise_invalid_descriptor("cannot decode: " + d.error().display());
  return Type::create(DescriptorValue{std::move(*d)});
}

// The shape goes through Python's repr of the shape tuple, so a dynamic dimension appears as None.
// The dtype and layout names are copied into std::string first so that they are NUL-terminated for
// %s.
Ref repr(const DescriptorValue& self) {
  const core::TensorDescriptor& d = of(self);
  Ref shape_repr = binding::check(PyObject_Repr(shape_tuple(d.shape()).get()));
  const std::string dtype(d.element_type().name());
  const std::string layout(d.layout().name());
  return binding::check(PyUnicode_FromFormat("tervox.Descriptor(dtype=%s, shape=%U, layout='%s', buffers=%zu)",
                                             dtype.c_str(), shape_repr.get(), layout.c_str(), d.buffers().size()));
}

// Value equality of the core descriptors, applied to both == and != through compare_by_value.
bool same(const DescriptorValue& a, const DescriptorValue& b) { return a.descriptor == b.descriptor; }

PyMethodDef methods[] = {
    binding::method<kEncodeSig, &encode>(),
    binding::method<kDecodeSig, &decode>(METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    binding::getter<&dtype>("dtype", "The element type: the canonical tervox.Dtype (a new one for an extension type)."),
    binding::getter<&shape>("shape", "Tuple of ints, None for a dynamic dimension."),
    binding::getter<&ndim>("ndim", "The number of dimensions."),
    binding::getter<&size>("size",
                           "The product of the dimensions (1 for rank 0); None when a dimension is dynamic or "
                           "the product exceeds 64 bits."),
    binding::getter<&layout>("layout", "A new layout object of the matching tervox.Layout subclass."),
    binding::getter<&buffer_handles>("buffer_handles",
                                     "A tuple of new tervox.BufferHandle objects, one per buffer in table order, all "
                                     "sharing one new device object."),
    binding::getter<&buffer_count>("buffer_count", "The number of buffers (0 for a composite head)."),
    binding::getter<&device>("device",
                             "A new tervox.Device with device_id 0 and the first buffer's kind and memory class "
                             "(cpu and standard without buffers)."),
    binding::getter<&quantization>("quantization", "None, or a new object of the matching quantization class."),
    binding::getter<&shard>("shard", "None, or a new tervox.Shard with copies of parent_shape and shard_offset."),
    binding::getter<&statistics>("statistics", "None, or a new tervox.Statistics holding a copy of the section."),
    binding::getter<&extension_type>("extension_type",
                                     "None, or a new tervox.ExtensionType holding a copy of the section."),
    binding::getter<&byte_offset>("byte_offset", "Offset in bytes from the start of buffer 0 to the first element."),
    binding::getter<&version>("version", "The format version as (major, minor)."),
    binding::getter<&encoded_len>("encoded_len", "The length in bytes that encode() produces."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hash is disabled, so descriptors are unhashable despite their value equality.
const PyType_Slot slots[] = {
    binding::slot<&PyObject_HashNotImplemented>(Py_tp_hash),
    binding::slot<&binding::unary_slot<&repr>>(Py_tp_repr),
    binding::slot<&binding::richcompare_slot<&compare_by_value<DescriptorValue, &same>>>(Py_tp_richcompare),
};

}  // namespace

const binding::ClassDef& DescriptorValue::class_def() {
  static const binding::ClassDef def{"Descriptor", kDoc, methods, getters, slots};
  return def;
}

namespace descriptor_parts {

DeviceValue device(const core::TensorDescriptor& d) {
  // The device id is always 0, while kind and memory class come from the first buffer. A
  // descriptor without buffers, such as a composite head, therefore reports cpu and standard
  // memory.
  DeviceValue device{0, core::DeviceKind::Cpu, core::MemoryKind::Standard};
  if (!d.buffers().empty()) {
    device.device_tag = d.buffers().front().device_tag;
    device.memory_class = d.buffers().front().memory_class;
  }
  return device;
}

Ref size(const core::TensorDescriptor& d) {
  // shape_size yields nothing for a dynamic dimension or for a product past 64 bits, which becomes
  // None.
  auto n = shape_size(d.shape());
  return n ? binding::to_py(*n) : Ref::none();
}
Ref quantization(const core::TensorDescriptor& d) {
  if (!d.quantization()) return Ref::none();
  // The quantization section is stored raw and decoded on each read. A section that fails to
  // decode raises instead of returning None.
  auto scheme = core::QuantizationDescriptor::decode(*d.quantization());
  if (!scheme) errors::raise_invalid_descriptor("failed to decode quantization: " + scheme.error().display());
  return quantization_to_py(*scheme);
}
Ref shard(const core::TensorDescriptor& d) { return d.shard() ? shard_to_py(*d.shard()) : Ref::none(); }
Ref statistics(const core::TensorDescriptor& d) {
  return d.statistics() ? statistics_to_py(*d.statistics()) : Ref::none();
}
Ref extension_type(const core::TensorDescriptor& d) {
  return d.extension_type() ? extension_type_to_py(*d.extension_type()) : Ref::none();
}

}  // namespace descriptor_parts

// Wraps a copy of the descriptor, so later changes to the caller's value do not reach the Python
// object.
Ref descriptor_to_py(const core::TensorDescriptor& descriptor) { return Type::create(DescriptorValue{descriptor}); }

void register_descriptor(Borrowed module) { binding::add(module, "Descriptor", Type::type()); }

}  // namespace tervox::python
