#include "io/stream_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "core/composite.hpp"
#include "core/small_vector.hpp"
#include "io/caller_lock.hpp"
#include "io/internal/tree_release.hpp"

namespace tervox::io::stream {
namespace {

// The most items of a composite checked and encoded under the caller's lock.
constexpr std::size_t kQuickCompositeItems = 64;

// For a sink that takes an item per call, buffers of at most this many bytes in all go out copied
// behind their descriptor, as one piece: a plain write of one piece costs less than a gathered one.
constexpr std::size_t kCopiedBufferBytes = 2048;

// A node's own members; none for a tensor.
std::span<const CompositeNode> members_of(const CompositeNode& node) {
  if (const auto* nested = std::get_if<CompositeNode::Composite>(&node.node)) return nested->members;
  return {};
}

// Visits every node below `members`, a composite before its own members, with a stack of its
// own: a caller's tree may be nested deeper than the C++ stack could follow.
template <class Visit>
auto walk_depth_first(std::span<const CompositeNode> members, Visit visit) {
  return internal::visit_depth_first(members, &members_of, visit);
}

const core::TensorDescriptor& member_descriptor(const CompositeNode& node) {
  if (const auto* tensor = std::get_if<CompositeNode::Tensor>(&node.node)) return *tensor->descriptor;
  return *std::get<CompositeNode::Composite>(node.node).head;
}

// Head, every member's descriptor in order, then the member count: one level, nothing nested.
core::Result<void> validate_level(const core::TensorDescriptor& head, std::span<const CompositeNode> members) {
  auto validator = core::CompositeValidator::create(head);
  if (!validator) return std::unexpected(std::move(validator.error()));
  for (const CompositeNode& member : members) {
    if (auto pushed = validator->push_member(member_descriptor(member)); !pushed) return pushed;
  }
  return std::move(*validator).finish();
}

}  // namespace

CompositeNode::Composite::Composite(const core::TensorDescriptor* head_, std::vector<CompositeNode> members_)
    : head(head_), members(std::move(members_)) {}

CompositeNode::Composite::~Composite() {
  internal::release_tree(members, [](CompositeNode& node) {
    auto* nested = std::get_if<Composite>(&node.node);
    return nested ? &nested->members : nullptr;
  });
}

core::Result<void> validate_composite_node(const core::TensorDescriptor& head, std::span<const CompositeNode> members) {
  // Levels in pre-order: each level whole, then its nested levels in member order.
  if (auto level = validate_level(head, members); !level) return level;
  return walk_depth_first(members, [](const CompositeNode& member) -> core::Result<void> {
    const auto* nested = std::get_if<CompositeNode::Composite>(&member.node);
    return nested ? validate_level(*nested->head, nested->members) : core::Result<void>{};
  });
}

template <class Write>
Result<void> StreamWriter::guarded(Write write) {
  if (broken_) return std::unexpected(*broken_);
  const std::uint64_t before = sent_;
  Result<void> written;
  try {
    written = write();
  } catch (const std::bad_alloc&) {
    // The encodings of a composite of millions of members outgrew memory.
    written = std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
  }
  if (!written && sent_ != before) broken_ = written.error();
  return written;
}

Result<void> StreamWriter::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    auto taken = transport_->write(bytes);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == 0) return std::unexpected(Error::io(PlatformError::write_zero("stream write")));
    // A transport that claims more than it was offered is broken; stop rather than run past the slice.
    if (*taken > bytes.size()) return std::unexpected(Error::io(PlatformError::other("transport took more bytes than offered")));
    sent_ += *taken;
    bytes = bytes.subspan(*taken);
  }
  return {};
}

Result<void> StreamWriter::write_all_gathered(std::span<Bytes> left) {
  while (!left.empty()) {
    std::size_t offered = 0;
    for (const Bytes& piece : left) offered += piece.size();
    auto taken = transport_->write_gathered(left);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == 0) return std::unexpected(Error::io(PlatformError::write_zero("stream write")));
    if (*taken > offered) return std::unexpected(Error::io(PlatformError::other("transport took more bytes than offered")));
    sent_ += *taken;
    for (std::size_t n = *taken; n > 0;) {
      const std::size_t step = std::min(n, left.front().size());
      left.front() = left.front().subspan(step);
      n -= step;
      if (left.front().empty()) left = left.subspan(1);
    }
  }
  return {};
}

Result<std::vector<std::byte>> StreamWriter::checked_item(const core::TensorDescriptor& descriptor,
                                                          std::span<const Bytes> buffers,
                                                          std::vector<std::byte> out) const {
  const auto& table = descriptor.buffers();
  if (buffers.size() != table.size()) return std::unexpected(Error::buffer_count_mismatch(table.size(), buffers.size()));
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].byte_size != buffers[i].size()) {
      return std::unexpected(Error::buffer_size_mismatch(i, table[i].byte_size, buffers[i].size()));
    }
    const auto sync = core::to_byte(table[i].sync_mode);
    if (cross_machine_ && sync != 0x00) return std::unexpected(Error::invalid_cross_machine_sync_mode(i, sync));
  }
  out.clear();
  if (auto encoded = descriptor.encode_append(out); !encoded) return std::unexpected(Error::format(std::move(encoded.error())));
  return out;
}

Result<void> StreamWriter::send_item(const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers) {
  auto encoded = checked_item(descriptor, buffers, std::move(scratch_));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::size_t payload = 0;
  for (const Bytes& slice : buffers) payload += slice.size();
  Result<void> sent;
  if (payload <= kCopiedBufferBytes && transport_->prefers_gathered()) {
    for (const Bytes& slice : buffers) encoded->insert(encoded->end(), slice.begin(), slice.end());
    sent = send_encoded(*encoded, {});
  } else {
    sent = send_encoded(*encoded, buffers);
  }
  scratch_ = std::move(*encoded);  // kept for the next item: one allocation for a whole stream of small ones
  return sent;
}

Result<void> StreamWriter::send_encoded(Bytes encoded, std::span<const Bytes> buffers) {
  if (transport_->prefers_gathered()) {
    // One system call for the whole item where the sink allows it: a reader waiting for the item
    // is woken once, not once per piece.
    core::SmallVector<Bytes, 4> pieces;
    pieces.reserve(1 + buffers.size());
    pieces.push_back(encoded);
    for (const Bytes& slice : buffers) {
      if (!slice.empty()) pieces.push_back(slice);
    }
    return write_all_gathered(pieces.all());
  }
  if (auto written = write_all(encoded); !written) return written;
  for (const Bytes& slice : buffers) {
    if (slice.empty()) continue;  // an empty buffer occupies no bytes and costs no write call
    if (auto written = write_all(slice); !written) return written;
  }
  return {};
}

Result<void> StreamWriter::send_composite(const core::TensorDescriptor& head, std::span<const CompositeNode> members,
                                          const std::vector<std::vector<std::byte>>* encoded) {
  // Item k of the walk (the head is 0) goes out with its checked encoding when one was made.
  std::size_t k = 0;
  const auto send = [&](const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers) {
    return encoded ? send_encoded((*encoded)[k++], buffers) : send_item(descriptor, buffers);
  };
  if (auto written = send(head, {}); !written) return written;
  return walk_depth_first(members, [&](const CompositeNode& member) -> Result<void> {
    if (const auto* tensor = std::get_if<CompositeNode::Tensor>(&member.node)) {
      return send(*tensor->descriptor, tensor->buffers);
    }
    return send(*std::get<CompositeNode::Composite>(member.node).head, {});  // a head item has no buffers
  });
}

Result<void> StreamWriter::write_tensor(const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers) {
  return guarded([&] { return send_item(descriptor, buffers); });
}

Result<void> StreamWriter::write_composite(const core::TensorDescriptor& head, std::span<const CompositeNode> members) {
  return guarded([&]() -> Result<void> {
    // Checking and encoding a large tree is long work: the caller's lock goes first.
    std::size_t items = 1;
    (void)walk_depth_first(members, [&](const CompositeNode&) -> Result<void> {
      ++items;
      return {};
    });
    if (items > kQuickCompositeItems) release_caller_lock();
    if (auto valid = validate_composite_node(head, members); !valid) return std::unexpected(Error::format(std::move(valid.error())));
    // Every item's own checks too, before the head goes out: a member refused half-way would
    // leave the head and the members before it in the stream, and the next item would be taken
    // as the rest of the composite. The encodings made by the checks are the ones sent.
    std::vector<std::vector<std::byte>> encoded;
    const auto check = [&](const core::TensorDescriptor& descriptor, std::span<const Bytes> buffers) -> Result<void> {
      auto item = checked_item(descriptor, buffers, {});
      if (!item) return std::unexpected(std::move(item.error()));
      encoded.push_back(std::move(*item));
      return {};
    };
    if (auto checked = check(head, {}); !checked) return checked;
    auto all_checked = walk_depth_first(members, [&](const CompositeNode& member) -> Result<void> {
      if (const auto* tensor = std::get_if<CompositeNode::Tensor>(&member.node)) return check(*tensor->descriptor, tensor->buffers);
      return check(*std::get<CompositeNode::Composite>(member.node).head, {});
    });
    if (!all_checked) return all_checked;
    return send_composite(head, members, &encoded);
  });
}

Result<void> StreamWriter::write_composite_unchecked(const core::TensorDescriptor& head,
                                                     std::span<const CompositeNode> members) {
  return guarded([&] { return send_composite(head, members, nullptr); });
}

Result<std::unique_ptr<WriteTransport>> StreamWriter::finish() && {
  std::unique_ptr<WriteTransport> transport = std::move(transport_);
  if (broken_) return std::unexpected(std::move(*broken_));
  if (auto flushed = transport->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  // Closing is where a deferred write error shows; the stream is not finished until it passed.
  if (auto closed = transport->close(); !closed) return std::unexpected(std::move(closed.error()));
  return transport;
}

}  // namespace tervox::io::stream
