#pragma once

// Reads the tensor stream item by item, as the bytes arrive, under limits that protect it from a
// hostile or damaged stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/descriptor.hpp"
#include "io/byte_block.hpp"
#include "io/error.hpp"
#include "io/prefixed_read_transport.hpp"
#include "io/transport.hpp"

namespace tervox::io::stream {

struct StreamItem;

struct StreamTensor {
  core::TensorDescriptor descriptor;
  std::vector<ByteBlock> buffers;  // block i is exactly byte_size of entry i long
};

struct StreamComposite {
  core::TensorDescriptor head;
  std::vector<StreamItem> members;  // in stream order, as many as the head declares

  StreamComposite(core::TensorDescriptor head_, std::vector<StreamItem> members_);
  StreamComposite(StreamComposite&&) noexcept = default;
  StreamComposite& operator=(StreamComposite&&) noexcept = default;
  // Releases nested members one level at a time: a stream may nest deeper than recursive
  // destruction could follow on the C++ stack.
  ~StreamComposite();
};

struct StreamItem {
  std::variant<StreamTensor, StreamComposite> item;
};

// Defaults are those a caller gets for the limits it leaves out.
struct StreamLimits {
  std::uint64_t max_descriptor_bytes = 16777216;
  std::uint64_t max_buffer_bytes = UINT64_MAX;  // no limit
  // A composite head at nesting depth >= this is refused; the top level is depth 0.
  std::uint64_t max_composite_depth = 64;
  // When true, every buffer must be ProducerSynced.
  bool cross_machine = false;
};

class StreamReader {
 public:
  StreamReader(std::unique_ptr<ReadTransport> transport, StreamLimits limits)
      : transport_(std::move(transport)), limits_(limits), look_ahead_(transport_->can_look_ahead()) {}

  // The next top-level item, or nothing at the clean end of the stream. May be called again after
  // any result. A failure before the item's first byte (a timeout, a signal) leaves the reader
  // as it was; one after it breaks the reader (see broken()). Memory that runs out while the item
  // is read is Io (ENOMEM).
  [[nodiscard]] Result<std::optional<StreamItem>> next_item();

  // Reads one item at nesting depth `depth`. Errors, in the order the bytes meet them:
  //   those of read_frame;
  //   Format (the descriptor does not decode);
  //   for a composite head: CompositeNestingTooDeep, Format (validator refuses the head), then for
  //     each member its own errors, TornComposite (the source ends cleanly before member i),
  //     Format (validator refuses member i), and Format (the validator's final check);
  //   for a tensor, per buffer entry i in order, after entries 0..i-1 are consumed:
  //     InvalidCrossMachineSyncMode, FrameTooLarge ("buffer", size, max_buffer_bytes),
  //     UnexpectedEof / Io.
  // Nesting is walked with an explicit stack, so a deep stream cannot exhaust the C++ stack.
  [[nodiscard]] Result<std::optional<StreamItem>> read_item(std::uint64_t depth);

  [[nodiscard]] const StreamLimits& limits() const { return limits_; }

  // The failure of a next_item that stopped after the item's first byte had been read, or null.
  // The rest of that item would be taken for the next one, so every later next_item fails with
  // this error.
  [[nodiscard]] const Error* broken() const { return broken_ ? &*broken_ : nullptr; }

 private:
  // An item read whole through the bytes seen ahead: a composite head, or a tensor and its
  // buffers.
  struct SeenItem {
    core::TensorDescriptor descriptor;
    std::vector<ByteBlock> buffers;
  };

  [[nodiscard]] Result<std::vector<ByteBlock>> read_buffers(ReadTransport& source,
                                                            const core::TensorDescriptor& descriptor);
  // The next frame and a tensor's buffers in one read, when the source has already received the
  // whole descriptor and the item passes every check; nothing (and nothing taken) when the
  // ordinary reads must find out. The bytes read are compared with those seen: when someone
  // else read the source meanwhile, what was read is carried to the ordinary reads.
  [[nodiscard]] Result<std::optional<SeenItem>> read_seen_item(ReadTransport& source);

  std::unique_ptr<ReadTransport> transport_;
  StreamLimits limits_;
  std::uint64_t consumed_ = 0;  // bytes handed to items
  std::optional<Error> broken_;
  // The source can look ahead (a stream socket): bytes it has received are looked at without
  // taking them, so that each item is taken in one read and nothing past it ever is. Every
  // next_item looks afresh: what was seen in an earlier call may have been read by someone else.
  bool look_ahead_;
  std::vector<std::byte> seen_;  // scratch for what was looked at; [seen_begin_, seen_end_) is ahead
  std::size_t seen_begin_ = 0;
  std::size_t seen_end_ = 0;
  // How much the next look takes in: as much as the last descriptor was long. Items of a stream
  // tend to look alike, and a look costs by the pieces the socket holds the bytes in, so it
  // should take in the descriptor and no more.
  std::size_t look_bytes_ = 64;
  std::vector<std::byte> frame_;  // the descriptor bytes read with a seen item, kept for the next
  // Bytes taken from the transport that no item has used yet (see read_seen_item); items take
  // them before the transport's.
  HeldBytes carried_;
};

}  // namespace tervox::io::stream
