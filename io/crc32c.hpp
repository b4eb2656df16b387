// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, preset all ones, result inverted.
// "123456789" gives 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tervox::io {

// The CRC of `bytes`, using the SSE4.2 instruction when the CPU has it.
[[nodiscard]] std::uint32_t crc32c(std::span<const std::byte> bytes) noexcept;

// Continues a CRC: crc32c_extend(crc32c(a), b) == crc32c(a followed by b); crc32c_extend(0, x) == crc32c(x).
[[nodiscard]] std::uint32_t crc32c_extend(std::uint32_t crc, std::span<const std::byte> bytes) noexcept;

// The two implementations behind crc32c_extend, exposed so tests can hold them against each other.
[[nodiscard]] std::uint32_t crc32c_extend_portable(std::uint32_t crc, std::span<const std::byte> bytes) noexcept;
[[nodiscard]] bool crc32c_hardware_available() noexcept;
// Only valid when crc32c_hardware_available() is true.
[[nodiscard]] std::uint32_t crc32c_extend_hardware(std::uint32_t crc, std::span<const std::byte> bytes) noexcept;

}  // namespace tervox::io
