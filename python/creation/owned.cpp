/*
 * Turns a shape into an element count, and that count into a byte count, raising
 * tervox.InvalidDescriptorError naming the caller's label when either cannot be held. A creation
 * function sizes BufferStore::allocate with byte_count, fills the store, and then hands it to
 * make_owned_tensor. That function takes the store by value, builds a descriptor with one buffer
 * entry and moves the store into the Tensor it wraps.
 */
#include "python/creation/owned.hpp"

#include <string>
#include <utility>

#include "core/buffer.hpp"
#include "core/checked.hpp"
#include "core/descriptor.hpp"
#include "core/layout.hpp"
#include "python/interop/numpy_array.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::creation {

namespace b = binding;

std::uint64_t element_count(std::span<const std::uint64_t> shape, std::string_view label) {
  for (std::uint64_t d : shape) {
    // The dynamic check runs before the product, so a shape with a dynamic dimension gives 0 even
    // when its other dimensions would overflow.
    if (d == core::kDynamic) return 0;
  }
  if (auto count = core::checked_product(shape)) return *count;
  errors::raise_invalid_descriptor(
      b::str_cat(label, ": shape ", interop::shape_text(shape), " has more elements than a 64-bit count can hold"));
}

std::size_t byte_count(core::ElementType type, std::uint64_t count, std::string_view label) {
  // kMaxBlockLen keeps the owned block's size, rounded up, inside the address arithmetic.
  auto bytes = core::buffer_size_bytes(type, count);
  // All three conditions must hold: the size is representable at all, it is within kMaxBlockLen,
  // and it fits size_t on the host.
  if (bytes && *bytes <= kMaxBlockLen && *bytes <= SIZE_MAX) return static_cast<std::size_t>(*bytes);
  errors::raise_invalid_descriptor(b::str_cat(label, ": ", count, " elements of ", type.name(),
                                              " need more bytes than the largest buffer (", kMaxBlockLen,
                                              " bytes)"));
}

b::Ref make_owned_tensor(BufferStore store, core::ElementType type, std::vector<std::uint64_t> shape,
                         DeviceSelection device) {
  const std::uint64_t len = store.len();
  // Made directly: an owned, 64-byte aligned host block needs none of the entry checks.
  core::BufferHandle entry;
  entry.byte_size = len;
  // An empty store gets alignment 1; any other store gets kBlockAlignment.
  entry.alignment = len > 0 ? static_cast<std::uint32_t>(kBlockAlignment) : 1;
  entry.device_tag = device.device_tag;
  // Producer-synced, since the caller has finished writing the store before the tensor exists.
  entry.sync_mode = core::SyncMode::ProducerSynced;
  entry.memory_class = device.memory_class;
  // Byte offset 0, a default layout and the single entry; the four trailing optional sections are
  // all absent.
  auto descriptor = core::TensorDescriptor::create(core::kDescriptorMajor, core::kDescriptorMinor, type,
                                                   std::move(shape), 0, core::LayoutDescriptor{}, {entry},
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor) errors::raise_invalid_descriptor("invalid tensor descriptor: " + descriptor.error().display());
  // The store is moved into the Tensor next to the descriptor, so no copy of the filled bytes is
  // made.
  return wrap_tensor(Tensor{std::move(*descriptor), {}, std::move(store)});
}

}  // namespace tervox::python::creation
