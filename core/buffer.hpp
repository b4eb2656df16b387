#pragma once

// Where a buffer lives and how its producer synchronises it, and the buffer-table
// entry that combines them. Plain values; no owned memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tervox::core {

inline constexpr std::uint32_t kMinBufferAlignment = 64;

enum class DeviceKind : std::uint8_t {
  Cpu = 0x00,
  Cuda = 0x01,
  Rocm = 0x02,
  Metal = 0x03,
  Vulkan = 0x04,
  WebGpu = 0x05,
  Hexagon = 0x06,
  LevelZero = 0x07,
  OpenCl = 0x08,
  Private = 0xF0,  // the raw byte 0xF0-0xFE is kept in the tag
};

class DeviceTag {
 public:
  // A named device (Private needs from_byte for its raw byte).
  constexpr DeviceTag(DeviceKind kind = DeviceKind::Cpu)  // NOLINT: implicit on purpose
      : byte_(static_cast<std::uint8_t>(kind)) {}

  // Errors: 5 InvalidDeviceTag (0xFF), 6 ReservedDeviceTag (0x09-0xEF).
  [[nodiscard]] static Result<DeviceTag> from_byte(std::uint8_t byte);

  [[nodiscard]] constexpr DeviceKind kind() const {
    return byte_ >= 0xF0 ? DeviceKind::Private : static_cast<DeviceKind>(byte_);
  }
  // The wire byte; Private gives its raw byte.
  [[nodiscard]] constexpr std::uint8_t byte() const { return byte_; }
  // "Cpu", ..., "Private(240)".
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(DeviceTag a, DeviceTag b) { return a.byte_ == b.byte_; }

 private:
  std::uint8_t byte_;
};

enum class MemoryKind : std::uint8_t {
  Standard = 0x00,
  HostPinned = 0x01,
  Unified = 0x02,
  Peer = 0x03,
  Private = 0xF0,  // the raw byte 0xF0-0xFE is kept in the class
};

class MemoryClass {
 public:
  constexpr MemoryClass(MemoryKind kind = MemoryKind::Standard)  // NOLINT: implicit on purpose
      : byte_(static_cast<std::uint8_t>(kind)) {}

  // Errors: 9 InvalidMemoryClass (0xFF), 10 ReservedMemoryClass (0x04-0xEF).
  [[nodiscard]] static Result<MemoryClass> from_byte(std::uint8_t byte);

  [[nodiscard]] constexpr MemoryKind kind() const {
    return byte_ >= 0xF0 ? MemoryKind::Private : static_cast<MemoryKind>(byte_);
  }
  [[nodiscard]] constexpr std::uint8_t byte() const { return byte_; }
  // "Standard", ..., "Private(240)".
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(MemoryClass a, MemoryClass b) { return a.byte_ == b.byte_; }

 private:
  std::uint8_t byte_;
};

enum class SyncMode : std::uint8_t {
  ProducerSynced = 0x00,
  Event = 0x01,
  ConsumerStream = 0x02,
};

// Errors: 45 InvalidSyncMode for any byte above 0x02.
[[nodiscard]] Result<SyncMode> sync_mode_from_byte(std::uint8_t byte);
[[nodiscard]] constexpr std::uint8_t to_byte(SyncMode mode) { return static_cast<std::uint8_t>(mode); }
// "producer_synced", "event", "consumer_stream".
[[nodiscard]] std::string_view display(SyncMode mode);

// One entry of a descriptor's buffer table. The fields are public so the
// descriptor reader and the bindings can build entries with other memory
// classes under their own checks; create() is the checked way.
struct BufferHandle {
  std::uint64_t byte_size = 0;
  std::uint32_t alignment = kMinBufferAlignment;
  DeviceTag device_tag;
  SyncMode sync_mode = SyncMode::ProducerSynced;
  MemoryClass memory_class;

  // An entry with memory class Standard. Errors, in check order:
  // 3 AlignmentNotPowerOfTwo (0 included); 4 AlignmentBelowMinimum when
  // byte_size is not 0 and alignment is below 64; 45 InvalidSyncMode when the
  // device is Cpu and the mode is not ProducerSynced.
  [[nodiscard]] static Result<BufferHandle> create(std::uint64_t byte_size, std::uint32_t alignment,
                                                   DeviceTag device_tag, SyncMode sync_mode);

  friend bool operator==(const BufferHandle&, const BufferHandle&) = default;
};

}  // namespace tervox::core
