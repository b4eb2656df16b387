#include "io/stream_frame.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "core/bytes.hpp"
#include "core/descriptor.hpp"
#include "core/format.hpp"

namespace tervox::io::stream {
namespace {

// Growth step of a block whose size the stream declared: doubling from 1 MiB up to 4 MiB, so a
// stream declaring 2^64 - 1 bytes and then ending costs memory in proportion to what arrived,
// while blocks up to 1 MiB are sized once.
constexpr std::uint64_t kFirstStep = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxStep = std::uint64_t{4} << 20;

// The part of a declared buffer reserved before its bytes arrive. Large blocks are mapped, so
// pages that no byte reached cost address space only.
constexpr std::uint64_t kFirstBlock = std::uint64_t{64} << 20;

// Fills `target` completely, calling `arrived(count)` with the count filled so far after each
// read. A source that ends first is an unexpected end of stream; other failures go through the
// same end-of-file rule.
template <class Arrived>
Result<void> fill(ReadTransport& transport, std::span<std::byte> target, Arrived arrived) {
  std::size_t filled = 0;
  while (filled < target.size()) {
    auto got = transport.read(target.subspan(filled));
    if (!got) return std::unexpected(eof_to_unexpected(std::move(got.error())));
    if (*got == 0) return std::unexpected(Error::unexpected_eof());
    filled += std::min(*got, target.size() - filled);
    if (auto checked = arrived(filled); !checked) return checked;
    // A signal that arrived while the transport waited may have cut this read short: let its
    // handlers run before waiting again.
    if (filled < target.size() && !transport.go_on_after_partial_read())
      return std::unexpected(Error::io(PlatformError::from_errno(errno, "read")));
  }
  return {};
}

}  // namespace

Result<void> read_into(ReadTransport& transport, std::span<std::byte> target) {
  return fill(transport, target, [](std::size_t) { return Result<void>{}; });
}

Result<void> read_exact(ReadTransport& transport, std::vector<std::byte>& out, std::uint64_t size) {
  std::uint64_t remaining = size;
  while (remaining > 0) {
    const std::uint64_t step = std::min({remaining, std::clamp<std::uint64_t>(out.size(), kFirstStep, kMaxStep)});
    const std::size_t start = out.size();
    try {
      out.resize(start + step);
    } catch (const std::exception&) {  // bad_alloc or length_error, the only ones resize throws
      // A buffer that really arrives but does not fit in memory fails like any allocation.
      return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
    }
    if (auto filled = read_into(transport, std::span(out).subspan(start)); !filled) return filled;
    remaining -= step;
  }
  return {};
}

Result<ByteBlock> read_block(ReadTransport& transport, std::uint64_t size) {
  const auto no_memory = [] { return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate"))); };
  if (size > SIZE_MAX) return no_memory();
  auto block = ByteBlock::allocate(static_cast<std::size_t>(std::min(size, kFirstBlock)));
  if (!block) return std::unexpected(std::move(block.error()));
  std::size_t filled = 0;
  while (true) {
    if (auto got = read_into(transport, block->span().subspan(filled)); !got) return std::unexpected(std::move(got.error()));
    filled = block->size();
    if (filled == size) return std::move(*block);
    const std::uint64_t next = std::min<std::uint64_t>(size, std::uint64_t{filled} * 2);
    if (auto grown = block->grow(static_cast<std::size_t>(next)); !grown) return std::unexpected(std::move(grown.error()));
  }
}

Result<std::optional<std::vector<std::byte>>> read_frame(ReadTransport& transport,
                                                                       std::uint64_t max_descriptor_bytes) {
  std::array<std::byte, kFrameHeaderSize> header{};
  // The whole header is asked for at once: every item begins with these ten bytes, so nothing
  // beyond the current item is asked for, and an exhausted source here is the clean end.
  auto first = transport.read(header);
  if (!first) return std::unexpected(std::move(first.error()));  // not passed through map_unexpected_eof
  if (*first == 0) return std::nullopt;
  // The magic and the version are checked as soon as their bytes are in: a peer that speaks
  // another protocol is refused at once, not after the length its bytes seem to declare.
  const std::size_t arrived = std::min(*first, header.size());
  const auto check_start = [&](std::size_t filled) -> Result<void> {
    auto start = core::check_descriptor_start(std::span(header).first(arrived + filled));
    if (!start) return std::unexpected(Error::format(std::move(start.error())));
    return {};
  };
  if (auto checked = check_start(0); !checked) return std::unexpected(std::move(checked.error()));
  if (arrived < header.size() && !transport.go_on_after_partial_read()) {
    return std::unexpected(Error::io(PlatformError::from_errno(errno, "read")));
  }
  if (auto rest = fill(transport, std::span(header).subspan(arrived), check_start); !rest) {
    return std::unexpected(std::move(rest.error()));
  }

  const std::uint32_t length = core::load_le<std::uint32_t>(header.data() + 6);
  if (length < kFrameHeaderSize) {
    return std::unexpected(
        Error::invalid_frame_header(core::format("descriptor_length {} is below minimum {}", length, kFrameHeaderSize)));
  }
  if (length > max_descriptor_bytes) return std::unexpected(Error::frame_too_large("descriptor", length, max_descriptor_bytes));

  std::vector<std::byte> block(header.begin(), header.end());
  if (auto rest = read_exact(transport, block, length - kFrameHeaderSize); !rest) return std::unexpected(std::move(rest.error()));
  return block;
}

}  // namespace tervox::io::stream
