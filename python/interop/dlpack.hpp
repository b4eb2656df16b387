#pragma once
// DLPack 1.0 export of tervox.Tensor: __dlpack__ and __dlpack_device__, the capsule they make,
// and the release of what it holds.

#include <cstdint>
#include <optional>
#include <span>

#include "core/buffer.hpp"
#include "python/binding/binding.hpp"
#include "python/interop/dlpack_records.hpp"
#include "python/tensor/tensor.hpp"

namespace tervox::python::interop {

// The DLPack device type of a device kind and memory class, private raw bytes included;
// tervox.UnsupportedError when DLPack has none.
std::int32_t device_to_dlpack(core::DeviceTag device_tag, core::MemoryClass memory_class);

// What a caller asks of an export beyond the tensor itself.
struct ExportRequest {
  binding::Copy copy = binding::Copy::IfNeeded;  // Always: an owned copy flagged IS_COPIED
  std::optional<dlpack::DLDevice> device;        // the consumer's dl_device; must be the tensor's own
};

// The checks and the capsule of __dlpack__, in their order: sync modes, layout kind, device,
// the requested device, host access, element type, strides, the bytes reached, the copy.
// `self` is the tervox.Tensor whose record is `tensor`; the capsule keeps it alive.
binding::Ref export_capsule(binding::Borrowed self, const Tensor& tensor, const ExportRequest& request);

// The tervox.Tensor whose DLPack export `capsule` holds: the capsule NumPy made over one of our
// records (the base of the array it made), however the export reached NumPy; null for any other
// object, for an export that handed out a copy, for one whose deleter has run and for another
// producer's capsule that a consumer has taken over (its record may be gone). A new
// reference: the capsule may be all that keeps the tensor alive.
[[nodiscard]] binding::Ref exporting_tensor(binding::Borrowed capsule);

// __dlpack__ and __dlpack_device__, for the Tensor class's method table.
std::span<const PyMethodDef> dlpack_tensor_methods();

}  // namespace tervox::python::interop
