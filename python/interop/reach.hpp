#pragma once
// The one bounds check of every export: the bytes that a shape, strides and byte offset reach
// must lie inside the buffer they describe. Imports and creation use it too.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervox::python::interop {

// The bytes an array view touches, as offsets from its buffer's start: [first, end). Empty
// (first == end) when some extent is 0.
struct ByteReach {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// The largest extent or stride magnitude a consumer's signed 64-bit fields can carry.
inline constexpr std::uint64_t kMaxExtent = (std::uint64_t{1} << 63) - 1;

// Where the elements of `shape` lie, each `item_bytes` wide, starting `byte_offset` bytes into
// a buffer of `buffer_len` bytes. `strides` are in elements; absent means compact row-major.
// Every product and sum is checked. The error is the reason as a sentence fragment, e.g.
// "dimension 0 is dynamic" or "the elements reach byte 48, but buffer 0 holds 24 bytes".
// Refused: a dynamic (all-ones) extent, an extent above 2^63 - 1, a stride whose bytes
// a signed 64-bit value cannot hold, a reach outside 64 bits, bytes before the buffer's start or past its end.
[[nodiscard]] std::expected<ByteReach, std::string> byte_reach(std::span<const std::uint64_t> shape,
                                                               std::optional<std::span<const std::int64_t>> strides,
                                                               std::uint64_t item_bytes, std::uint64_t byte_offset,
                                                               std::uint64_t buffer_len, std::size_t buffer_index);

// byte_reach, raising tervox.BufferError "{what}: {reason}" on refusal.
ByteReach require_inside_buffer(std::string_view what, std::span<const std::uint64_t> shape,
                                std::optional<std::span<const std::int64_t>> strides, std::uint64_t item_bytes,
                                std::uint64_t byte_offset, std::uint64_t buffer_len, std::size_t buffer_index);

}  // namespace tervox::python::interop
