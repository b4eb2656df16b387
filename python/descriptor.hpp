#pragma once

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// tervox.Descriptor: an owned copy of one TensorDescriptor, read-only.
struct DescriptorValue {
  core::TensorDescriptor descriptor;
  static const binding::ClassDef& class_def();
};

// A new tervox.Descriptor holding a copy of `descriptor`.
[[nodiscard]] binding::Ref descriptor_to_py(const core::TensorDescriptor& descriptor);

// Registration step: adds Descriptor.
void register_descriptor(binding::Borrowed module);

}  // namespace tervox::python
