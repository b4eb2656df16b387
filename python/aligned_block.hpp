#pragma once

#include <cstddef>
#include <cstdint>

namespace tervox::python {

// Every owned buffer starts on this boundary; owned block sizes are whole multiples of it.
inline constexpr std::uint64_t kBlockAlignment = 64;

// Largest length an owned block may hold: rounding it up to 64 still fits in 63 bits.
inline constexpr std::uint64_t kMaxBlockLen = (std::uint64_t{1} << 63) - 64;

// Allocates a block of `len` rounded up to 64 bytes, aligned to 64, contents unset.
// Blocks of 2 MiB or more are mapped 2 MiB-aligned with huge-page advice, so that first
// touch costs one fault per 2 MiB instead of one per 4 KiB page.
// Returns null when `len` is 0, above kMaxBlockLen, or the memory is not available.
// The caller frees it with free_block and the same `len`.
[[nodiscard]] std::byte* allocate_block(std::uint64_t len) noexcept;

// Releases a block from allocate_block(len); null does nothing.
void free_block(std::byte* block, std::uint64_t len) noexcept;

}  // namespace tervox::python
