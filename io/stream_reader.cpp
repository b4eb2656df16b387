#include "io/stream_reader.hpp"

#include <cerrno>
#include <new>
#include <utility>

#include "core/composite.hpp"
#include "io/internal/tree_release.hpp"
#include "io/stream_frame.hpp"

namespace tervox::io::stream {
namespace {

// A composite whose members are still arriving. The validator copies what it needs of the head,
// so the head may move with the frame.
struct OpenComposite {
  core::TensorDescriptor head;
  core::CompositeValidator validator;
  std::uint32_t declared;
  std::vector<StreamItem> members;  // grows as members arrive, never reserved from `declared`
};

// Counts the bytes it hands over, so that a failure tells whether its item had begun.
class CountingSource final : public ReadTransport {
 public:
  CountingSource(ReadTransport& inner, std::uint64_t& count) : inner_(inner), count_(count) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override {
    auto got = inner_.read(into);
    if (got) count_ += *got;
    return got;
  }
  [[nodiscard]] bool go_on_after_partial_read() noexcept override { return inner_.go_on_after_partial_read(); }

 private:
  ReadTransport& inner_;
  std::uint64_t& count_;
};

const core::TensorDescriptor& descriptor_of(const StreamItem& item) {
  if (const auto* tensor = std::get_if<StreamTensor>(&item.item)) return tensor->descriptor;
  return std::get<StreamComposite>(item.item).head;
}

}  // namespace

StreamComposite::StreamComposite(core::TensorDescriptor head_, std::vector<StreamItem> members_)
    : head(std::move(head_)), members(std::move(members_)) {}

StreamComposite::~StreamComposite() {
  internal::release_tree(members, [](StreamItem& item) {
    auto* nested = std::get_if<StreamComposite>(&item.item);
    return nested ? &nested->members : nullptr;
  });
}

Result<std::optional<StreamItem>> StreamReader::next_item() {
  if (broken_) return std::unexpected(*broken_);
  const std::uint64_t before = consumed_;
  Result<std::optional<StreamItem>> item = std::nullopt;
  try {
    item = read_item(0);
  } catch (const std::bad_alloc&) {
    // The item's members, descriptors or blocks outgrew memory (a composite of millions of
    // members); the partial item is released by now.
    item = std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
  }
  if (!item && consumed_ != before) broken_ = item.error();
  return item;
}

Result<std::vector<ByteBlock>> StreamReader::read_buffers(ReadTransport& source,
                                                          const core::TensorDescriptor& descriptor) {
  std::vector<ByteBlock> blocks;
  blocks.reserve(descriptor.buffers().size());  // at most 255, from the decoded table
  for (std::size_t i = 0; i < descriptor.buffers().size(); ++i) {
    const auto& entry = descriptor.buffers()[i];
    const auto sync = core::to_byte(entry.sync_mode);
    if (limits_.cross_machine && sync != 0x00) return std::unexpected(Error::invalid_cross_machine_sync_mode(i, sync));
    if (entry.byte_size > limits_.max_buffer_bytes) {
      return std::unexpected(Error::frame_too_large("buffer", entry.byte_size, limits_.max_buffer_bytes));
    }
    auto block = read_block(source, entry.byte_size);
    if (!block) return std::unexpected(std::move(block.error()));
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

Result<std::optional<StreamItem>> StreamReader::read_item(std::uint64_t depth) {
  // Composites being read, innermost last; its size is the nesting below `depth`. A stream may
  // nest as deep as max_composite_depth allows, so the walk is iterative.
  std::vector<OpenComposite> open;
  CountingSource source(*transport_, consumed_);
  while (true) {
    auto frame = read_frame(source, limits_.max_descriptor_bytes);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) {
      if (open.empty()) return std::nullopt;
      const OpenComposite& inner = open.back();
      return std::unexpected(Error::torn_composite(inner.declared, static_cast<std::uint32_t>(inner.members.size())));
    }
    auto decoded = core::TensorDescriptor::decode(**frame);
    if (!decoded) return std::unexpected(Error::format(std::move(decoded.error())));
    frame->reset();  // the descriptor block is not needed past decoding

    std::optional<StreamItem> done;
    if (const auto* composite = decoded->layout().get_if<core::CompositeLayout>()) {
      // depth + open.size() cannot wrap: open.size() <= max_composite_depth - depth.
      if (depth + open.size() >= limits_.max_composite_depth) {
        return std::unexpected(Error::composite_nesting_too_deep(limits_.max_composite_depth));
      }
      const std::uint32_t declared = composite->member_count;
      auto validator = core::CompositeValidator::create(*decoded);
      if (!validator) return std::unexpected(Error::format(std::move(validator.error())));
      open.push_back({std::move(*decoded), std::move(*validator), declared, {}});
    } else {
      auto buffers = read_buffers(source, *decoded);
      if (!buffers) return std::unexpected(std::move(buffers.error()));
      done = StreamItem{StreamTensor{std::move(*decoded), std::move(*buffers)}};
    }

    // Hand each finished item to the composite waiting for it; a composite whose last member
    // arrived is finished in turn. A head declaring no members finishes at once.
    while (!open.empty()) {
      OpenComposite& inner = open.back();
      if (done) {
        if (auto pushed = inner.validator.push_member(descriptor_of(*done)); !pushed) {
          return std::unexpected(Error::format(std::move(pushed.error())));
        }
        inner.members.push_back(std::move(*done));
        done.reset();
      }
      if (inner.members.size() < inner.declared) break;
      if (auto finished = std::move(inner.validator).finish(); !finished) {
        return std::unexpected(Error::format(std::move(finished.error())));
      }
      done = StreamItem{StreamComposite{std::move(inner.head), std::move(inner.members)}};
      open.pop_back();
    }
    if (open.empty()) return done;
  }
}

}  // namespace tervox::io::stream
