#pragma once

#include <span>

#include "core/buffer.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// tervox.BufferHandle: one buffer-table entry with the tervox.Device it lives on.
struct BufferHandleValue {
  binding::Ref device;
  core::BufferHandle entry;

  int traverse(visitproc visit, void* arg) const { return binding::visit_ref(device, visit, arg); }
  void clear() { device.reset(); }
  static const binding::ClassDef& class_def();
};

// One handle per entry, in table order, all holding `device`.
[[nodiscard]] binding::Ref buffer_handles_tuple(std::span<const core::BufferHandle> entries, binding::Borrowed device);

// Registration step: adds BufferHandle, MIN_BUFFER_ALIGNMENT and PAGE_ALIGNMENT.
void register_buffer_handle(binding::Borrowed module);

}  // namespace tervox::python
