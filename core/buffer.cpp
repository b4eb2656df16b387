/*
 * Turns wire bytes into device tags, memory classes and sync modes, and builds checked
 * buffer-table entries. DeviceTag and MemoryClass share one classification, where named bytes come
 * first, then the private range, then 0xFF, with the rest reserved. The same name tables also
 * serve debug(). create() runs its checks in a fixed order, so the first failing one picks the
 * error.
 */
#include "core/buffer.hpp"

#include <bit>

#include "core/element_type.hpp"
#include "core/format.hpp"

namespace tervox::core {
namespace {

// Shared by device tags and memory classes: named values below `named_end`,
// the private range kept raw, 0xFF invalid, everything between reserved.
enum class ByteClass { Named, Private, Invalid, Reserved };

// Private is tested before 0xFF, so 0xFF is Invalid only when is_private_tag rejects it.
ByteClass classify(std::uint8_t byte, std::uint8_t named_end) {
  if (byte < named_end) return ByteClass::Named;
  if (is_private_tag(byte)) return ByteClass::Private;
  if (byte == 0xFF) return ByteClass::Invalid;
  return ByteClass::Reserved;
}

// Indexes `names` directly, so a non-private byte must be below the table's size; from_byte keeps
// only such bytes.
std::string private_or_named(const char* const* names, std::uint8_t byte) {
  if (is_private_tag(byte)) return format("Private({})", byte);
  return names[byte];
}

constexpr const char* kDeviceNames[] = {"Cpu",    "Cuda",    "Rocm",      "Metal", "Vulkan",
                                        "WebGpu", "Hexagon", "LevelZero", "OpenCl"};
constexpr const char* kMemoryNames[] = {"Standard", "HostPinned", "Unified", "Peer"};

}  // namespace

Result<DeviceTag> DeviceTag::from_byte(std::uint8_t byte) {
  // Nine device names, so bytes 0x00 to 0x08 are Named.
  switch (classify(byte, std::size(kDeviceNames))) {
    case ByteClass::Invalid: return std::unexpected(Error::invalid_device_tag(byte));
    case ByteClass::Reserved: return std::unexpected(Error::reserved_device_tag(byte));
    // Named and Private bytes are both kept as they are.
    default: break;
  }
  DeviceTag tag;
  tag.byte_ = byte;
  return tag;
}

std::string DeviceTag::debug() const { return private_or_named(kDeviceNames, byte_); }

Result<MemoryClass> MemoryClass::from_byte(std::uint8_t byte) {
  switch (classify(byte, std::size(kMemoryNames))) {
    case ByteClass::Invalid: return std::unexpected(Error::invalid_memory_class(byte));
    case ByteClass::Reserved: return std::unexpected(Error::reserved_memory_class(byte));
    default: break;
  }
  MemoryClass mc;
  mc.byte_ = byte;
  return mc;
}

std::string MemoryClass::debug() const { return private_or_named(kMemoryNames, byte_); }

Result<SyncMode> sync_mode_from_byte(std::uint8_t byte) {
  // Bytes 0 to 2 equal the enumerators, so the cast is direct.
  if (byte > 0x02) return std::unexpected(Error::invalid_sync_mode(byte));
  return static_cast<SyncMode>(byte);
}

std::string_view display(SyncMode mode) {
  switch (mode) {
    case SyncMode::ProducerSynced: return "producer_synced";
    case SyncMode::Event: return "event";
    case SyncMode::ConsumerStream: return "consumer_stream";
  }
  // Reached only for a value outside the enumerators.
  return "producer_synced";
}

Result<BufferHandle> BufferHandle::create(std::uint64_t byte_size, std::uint32_t alignment, DeviceTag device_tag,
                                          SyncMode sync_mode) {
  // has_single_bit(0) is false, so an alignment of 0 fails here.
  if (!std::has_single_bit(alignment)) return std::unexpected(Error::alignment_not_power_of_two(alignment));
  // An empty buffer may have any power-of-two alignment, e.g. size 0 with alignment 1 passes.
  if (byte_size != 0 && alignment < kMinBufferAlignment) {
    return std::unexpected(Error::alignment_below_minimum(alignment, kMinBufferAlignment));
  }
  if (device_tag.kind() == DeviceKind::Cpu && sync_mode != SyncMode::ProducerSynced) {
    return std::unexpected(Error::invalid_sync_mode(to_byte(sync_mode)));
  }
  return BufferHandle{byte_size, alignment, device_tag, sync_mode, MemoryKind::Standard};
}

}  // namespace tervox::core
