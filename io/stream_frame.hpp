#pragma once

// The frame step of the stream reader: one encoded descriptor off the transport.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "io/byte_block.hpp"
#include "io/error.hpp"
#include "io/transport.hpp"

namespace tervox::io::stream {

inline constexpr std::uint32_t kFrameHeaderSize = 10;

// Reads one encoded descriptor and returns its bytes, or nothing when the source is exhausted
// exactly where the item would begin. The first read asks for the 10-byte header, which every
// item begins with, so nothing past the current item is ever consumed. Errors, in check order:
//   Io (the first read fails; passed through unchanged);
//   UnexpectedEof / Io (the rest of the header; through map_unexpected_eof), and as soon as
//     their bytes are in, Format (InvalidMagic, then UnsupportedDescriptorVersion);
//   InvalidFrameHeader "descriptor_length {} is below minimum 10";
//   FrameTooLarge ("descriptor", length, max_descriptor_bytes);
//   UnexpectedEof / Io (the rest of the descriptor).
[[nodiscard]] Result<std::optional<std::vector<std::byte>>> read_frame(
    ReadTransport& transport, std::uint64_t max_descriptor_bytes);

// "unexpected end of file" becomes UnexpectedEof; any other kind stays Io. The stream's name for
// the rule every exact read of this layer follows.
[[nodiscard]] inline Error map_unexpected_eof(PlatformError error) { return eof_to_unexpected(std::move(error)); }

// Appends exactly `size` bytes from the transport to `out`. The block grows as bytes arrive, so
// a size declared by a stream costs memory only once the bytes are there. A source that ends
// first gives UnexpectedEof; `out` then holds what had arrived. Io (ENOMEM) when the bytes
// arrive but memory runs out.
[[nodiscard]] Result<void> read_exact(ReadTransport& transport, std::vector<std::byte>& out,
                                                    std::uint64_t size);

// Fills `target` exactly from the transport. Errors as read_exact.
[[nodiscard]] Result<void> read_into(ReadTransport& transport, std::span<std::byte> target);

// Exactly `size` bytes from the transport in a block of their own (a buffer's contents). Up to
// 64 MiB is reserved at once, untouched until bytes arrive; a larger block grows by doubling as
// they do, by remapping its pages rather than copying them. Errors as read_exact.
[[nodiscard]] Result<ByteBlock> read_block(ReadTransport& transport, std::uint64_t size);

}  // namespace tervox::io::stream
