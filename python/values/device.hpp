#pragma once
// tervox.Device: where a tensor's buffers live (device kind, device number, memory class), and
// the submodule tervox.device with its nine constants.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffer.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// What one tervox.Device holds. Frozen: never changes after creation. The device kind and memory
// class are kept as their wire values, private raw bytes included.
struct DeviceValue {
  std::int32_t device_id = 0;
  core::DeviceTag device_tag;
  core::MemoryClass memory_class;

  // The kind number 0..8, or 9 for a private kind; the memory-class number 0..3, or 4 for private.
  [[nodiscard]] std::uint8_t kind_number() const;
  [[nodiscard]] std::uint8_t memory_class_number() const;

  // The packed form other code passes around: device_id in bits 0..31, kind number in 32..39,
  // private kind byte in 40..47, memory-class number in 48..55, private class byte in 56..63
  // (the private bytes are 0 for named kinds and classes).
  [[nodiscard]] std::uint64_t pack() const;
  // Faults on a value that pack() cannot have produced.
  static DeviceValue unpack(std::uint64_t packed);

  friend bool operator==(const DeviceValue&, const DeviceValue&) = default;

  static binding::ClassDef class_def();
};
using DeviceType = binding::NativeType<DeviceValue>;

// The kind number 0..8 of an exact kind name ("cpu" ... "opencl"), 255 for any other text
// ("private" included).
std::uint8_t device_tag_from_str(std::string_view name);

// "tervox.Device(kind='cuda', device_id=1, memory_class='standard')"; a private kind or class
// shows as 'private' (0xF2).
std::string device_repr(const DeviceValue& device);

// Registration step: Device and tervox.device.
void register_devices(binding::Borrowed module);

}  // namespace tervox::python
