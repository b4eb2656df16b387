#pragma once

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"
#include "python/values/device.hpp"

namespace tervox::python {

// tervox.Descriptor: an owned copy of one TensorDescriptor, read-only.
struct DescriptorValue {
  core::TensorDescriptor descriptor;
  static const binding::ClassDef& class_def();
};

// A new tervox.Descriptor holding a copy of `descriptor`.
[[nodiscard]] binding::Ref descriptor_to_py(const core::TensorDescriptor& descriptor);

// Python values of a descriptor's parts, shared by tervox.Descriptor and tervox.Tensor: None
// when absent, else a new object. quantization raises tervox.InvalidDescriptorError "failed to
// decode quantization: ..." for undecodable bytes; size is None for a dynamic or overflowing count.
namespace descriptor_parts {
[[nodiscard]] binding::Ref size(const core::TensorDescriptor& d);
[[nodiscard]] binding::Ref quantization(const core::TensorDescriptor& d);
[[nodiscard]] binding::Ref shard(const core::TensorDescriptor& d);
[[nodiscard]] binding::Ref statistics(const core::TensorDescriptor& d);
[[nodiscard]] binding::Ref extension_type(const core::TensorDescriptor& d);
// The descriptor carries no device number, so its device has number 0 and the first buffer's
// kind and memory class (cpu and standard without buffers).
[[nodiscard]] DeviceValue device(const core::TensorDescriptor& d);
}  // namespace descriptor_parts

// Registration step: adds Descriptor.
void register_descriptor(binding::Borrowed module);

}  // namespace tervox::python
