#pragma once

// Writes the tensor stream: items back to back, each an encoded descriptor followed at once by
// the raw contents of its buffers in table order. No header, no padding, no end marker.
// A composite is its head item followed by its members, depth first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/descriptor.hpp"
#include "io/error.hpp"
#include "io/transport.hpp"

namespace tervox::io::stream {

using Bytes = std::span<const std::byte>;

// One member of a composite as handed to the writer. Borrows everything: the caller keeps the
// descriptors and buffer memory alive and unchanged for the duration of the call.
struct CompositeNode {
  struct Tensor {
    const core::TensorDescriptor* descriptor;
    std::vector<Bytes> buffers;  // one per buffer-table entry, in table order
  };
  struct Composite {
    const core::TensorDescriptor* head;  // composite-head layout
    std::vector<CompositeNode> members;  // in member order

    Composite(const core::TensorDescriptor* head_, std::vector<CompositeNode> members_);
    Composite(Composite&&) noexcept = default;
    Composite& operator=(Composite&&) noexcept = default;
    // Releases nested levels iteratively; a caller's tree may be deeper than the C++ stack.
    ~Composite();
  };
  std::variant<Tensor, Composite> node;
};

// Checks a composite tree level by level: a level (head, every member's descriptor, the member
// count) is checked completely before any nested level; nested levels in member order.
// Errors: those of CompositeValidator new, push_member and finish, first failure first.
[[nodiscard]] core::Result<void> validate_composite_node(const core::TensorDescriptor& head,
                                                         std::span<const CompositeNode> members);

class StreamWriter {
 public:
  // When cross_machine is true, every buffer written must be ProducerSynced.
  StreamWriter(std::unique_ptr<WriteTransport> transport, bool cross_machine)
      : transport_(std::move(transport)), cross_machine_(cross_machine) {}

  // Writes one item whatever its layout (a head written this way must be followed by its members).
  // Errors, in check order, all before the first byte is offered:
  //   the first failure of a broken writer (see broken());
  //   BufferCountMismatch (declared = table entries, actual = slices);
  //   per entry i in order: BufferSizeMismatch, then InvalidCrossMachineSyncMode;
  //   Format (the descriptor does not encode).
  // Then, while writing: Io (transport error, or kind "write zero" when it takes nothing).
  // A sink that prefers gathered writes is offered the whole item at once; the bytes are the same.
  [[nodiscard]] Result<void> write_tensor(const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers);

  // Validates the whole tree (Format on failure), then checks every item of it as write_tensor
  // does, so a composite that any of those checks refuses writes nothing; then writes it.
  [[nodiscard]] Result<void> write_composite(const core::TensorDescriptor& head, std::span<const CompositeNode> members);

  // Writes the head, then its members depth first, checking only what write_tensor checks.
  // The first failure stops the walk; items already written stay written.
  [[nodiscard]] Result<void> write_composite_unchecked(const core::TensorDescriptor& head,
                                                       std::span<const CompositeNode> members);

  // Flushes, closes what the transport owns, and hands the transport back. Errors: the first
  // failure of a broken writer, Io from the flush, then Io from the close; on failure the
  // transport is released with the writer.
  [[nodiscard]] Result<std::unique_ptr<WriteTransport>> finish() &&;

  [[nodiscard]] bool cross_machine() const { return cross_machine_; }

  // The failure of a write that stopped after part of its bytes had gone out, or null. The
  // stream then ends in a torn item that a reader would take the next bytes into, so every
  // later call fails with this error; a failure before a call's first byte leaves the writer
  // usable.
  [[nodiscard]] const Error* broken() const { return broken_ ? &*broken_ : nullptr; }

 private:
  // Runs one public write: refused when broken; broken when it fails after sending a byte.
  template <class Write>
  [[nodiscard]] Result<void> guarded(Write write);
  // write_tensor's checks; the encoded descriptor, in `out` (cleared first, its room reused).
  [[nodiscard]] Result<std::vector<std::byte>> checked_item(const core::TensorDescriptor& descriptor,
                                                            std::span<const Bytes> buffers,
                                                            std::vector<std::byte> out) const;
  [[nodiscard]] Result<void> send_item(const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers);
  // One item from its encoded descriptor and its buffers.
  [[nodiscard]] Result<void> send_encoded(Bytes encoded, std::span<const Bytes> buffers);
  // The head, then its members depth first; each item's encoding from `encoded` (in that order)
  // when given, else made and checked as it goes.
  [[nodiscard]] Result<void> send_composite(const core::TensorDescriptor& head, std::span<const CompositeNode> members,
                                            const std::vector<std::vector<std::byte>>* encoded);
  [[nodiscard]] Result<void> write_all(Bytes bytes);
  // The same loop over several pieces in order, for a sink that prefers gathered writes.
  [[nodiscard]] Result<void> write_all_gathered(std::span<Bytes> pieces);

  std::unique_ptr<WriteTransport> transport_;
  bool cross_machine_;
  std::uint64_t sent_ = 0;  // bytes the transport has taken
  std::optional<Error> broken_;
  std::vector<std::byte> scratch_;  // room for one item's encoded descriptor, and its buffers when small
};

}  // namespace tervox::io::stream
