#pragma once
// tervox.Tensor: a descriptor and the bytes of every buffer its buffer table declares. The
// record never changes after construction; its bytes may be written through the arrays its
// export methods hand out, which share its memory.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"
#include "python/values/device.hpp"

namespace tervox::python {

// The native state of one tervox.Tensor. Producers keep these invariants: the buffer table has
// 1 + aux_stores.size() entries and entry i's byte size is store i's length (store 0 is the
// primary store); the dtype describes the descriptor's element type; the device's kind and memory
// class are those of the buffer handles.
//
// The dtype and device objects are made on first read when a producer leaves them out (most
// tensors are never asked for them, and making two objects per tensor is a large part of the
// cost of making one); once made, every read returns the same object.
class Tensor {
 public:
  core::TensorDescriptor descriptor;
  std::vector<BufferStore> aux_stores;

  // A record whose dtype and device follow from its descriptor: the element type, and device
  // number 0 with buffer entry 0's kind and memory class.
  Tensor(core::TensorDescriptor descriptor, std::vector<BufferStore> aux_stores, BufferStore primary_store)
      : descriptor(std::move(descriptor)), aux_stores(std::move(aux_stores)), primary_store(std::move(primary_store)) {}
  // A record that keeps the caller's objects (a tervox.Dtype and a tervox.Device, both set).
  Tensor(core::TensorDescriptor descriptor, std::vector<BufferStore> aux_stores, binding::Ref dtype,
         binding::Ref device, BufferStore primary_store)
      : descriptor(std::move(descriptor)),
        aux_stores(std::move(aux_stores)),
        dtype_(std::move(dtype)),
        device_(std::move(device)),
        primary_store(std::move(primary_store)) {}

  // The tensor's tervox.Dtype and tervox.Device, made on first use; the same object every time.
  // Raise only when the object cannot be made (MemoryError).
  [[nodiscard]] binding::Borrowed dtype_object() const;
  [[nodiscard]] binding::Borrowed device_object() const;
  // The device's value without making the object.
  [[nodiscard]] DeviceValue device_value() const;

 private:
  mutable binding::Ref dtype_;   // a tervox.Dtype, or empty until first read
  mutable binding::Ref device_;  // a tervox.Device, or empty until first read

 public:
  BufferStore primary_store;

  // Store i in descriptor buffer order; null past the last one.
  [[nodiscard]] const BufferStore* store(std::size_t index) const {
    if (index == 0) return &primary_store;
    return index - 1 < aux_stores.size() ? &aux_stores[index - 1] : nullptr;
  }
  [[nodiscard]] std::size_t store_count() const { return 1 + aux_stores.size(); }

  // A view over buffer `index` as a new row-major tensor of `shape` and `element_type` that
  // borrows the parent's memory (`self`, the parent object, is kept alive by the view).
  // Raises as the component views do (producer sync, missing buffer, alignment, descriptor).
  [[nodiscard]] static binding::Ref component_view(binding::Borrowed self, std::size_t index,
                                                   std::vector<std::uint64_t> shape, core::ElementType element_type);

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static const binding::ClassDef& class_def();
};
using TensorType = binding::NativeType<Tensor>;

// The creation path: wraps a complete record in a new tervox.Tensor. Every producer of tensors
// (loading, streaming, creation, import, views, capsules) builds the record and comes here.
[[nodiscard]] binding::Ref wrap_tensor(Tensor&& record);

// Refuses byte access when any buffer is not producer-synced: tervox.UnsupportedError
// "{what} cannot hand out the bytes of buffer {i}: ..." for the first such entry.
void require_producer_synced(std::span<const core::BufferHandle> buffers, std::string_view what);

// The rights of memory native code lends under this entry's label: host readable and writable
// on the CPU and in pinned or unified memory, neither on any other device. Code that borrows
// memory lent that way adopts it with these rights.
[[nodiscard]] MemoryRights lent_memory_rights(const core::BufferHandle& entry);

// Refuses to read buffer `index` of `t` when its store's record says the host may not read it
// (native code lent it for a device, so a host read could fault). Memory the module made, or
// borrowed from NumPy, is host memory whatever the tensor's device label says:
// tervox.UnsupportedError "{what} cannot read buffer {index}: it is not in host memory (device
// ..., memory class ...)".
void require_host_readable(const Tensor& t, std::size_t index, std::string_view what);

// Raises the AttributeError "'Tensor' object has no attribute '{}'; this is a {} tensor" for a
// component that this layout lacks.
[[noreturn]] void no_such_attribute(std::string_view attribute, std::string_view layout_name);

// The Tensor methods that rooms above this one define (the export methods, the capsule
// protocol), so that this room never includes theirs. module.cpp supplies them before the class
// is first made. Once it exists, supplying the same methods again (a re-import) does nothing,
// and supplying others is an internal fault, so a late supply fails the import instead of
// leaving the class without them.
void supply_tensor_methods(std::span<const PyMethodDef> methods);

// Registration step: adds Tensor.
void register_tensor(binding::Borrowed module);

}  // namespace tervox::python
