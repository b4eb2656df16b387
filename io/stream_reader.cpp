#include "io/stream_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "core/bytes.hpp"
#include "core/composite.hpp"
#include "core/small_vector.hpp"
#include "io/internal/tree_release.hpp"
#include "io/prefixed_read_transport.hpp"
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

// What an item reads: bytes carried from an earlier read first, then the transport's. Counts
// the bytes it hands over, so that a failure tells whether its item had begun.
class ItemSource final : public ReadTransport {
 public:
  ItemSource(ReadTransport& inner, HeldBytes& carried, std::uint64_t& count) : through_(carried, inner), count_(count) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override { return counted(through_.read(into)); }
  [[nodiscard]] Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override {
    return counted(through_.read_scattered(into));
  }
  [[nodiscard]] bool go_on_after_partial_read() noexcept override { return through_.go_on_after_partial_read(); }
  [[nodiscard]] bool can_look_ahead() const override { return through_.can_look_ahead(); }
  [[nodiscard]] Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override { return through_.peek(into); }

 private:
  Result<std::size_t> counted(Result<std::size_t> got) {
    if (got) count_ += *got;
    return got;
  }

  PrefixedRead through_;
  std::uint64_t& count_;
};

// The longest descriptor looked at, and the largest item read whole into the frame.
constexpr std::size_t kSeenBytes = std::size_t{8} << 10;

// A seen item's buffers are allocated whole before their bytes are read; at most this much in
// all, and larger items are read by the ordinary reads, whose blocks grow as bytes arrive.
constexpr std::uint64_t kSeenPayloadBytes = std::uint64_t{64} << 10;

// An item whose descriptor is among the bytes seen, and which passes every check that the
// ordinary reads would make before reading its buffers.
struct Plan {
  core::TensorDescriptor descriptor;
  std::uint32_t length;   // of the frame
  std::uint64_t payload;  // the buffers' bytes, 0 for a composite head
};

// Whether `seen` holds a frame header and all of the descriptor it declares, so that looking
// again would show the same item.
bool holds_descriptor(std::span<const std::byte> seen) {
  return seen.size() >= kFrameHeaderSize && core::load_le<std::uint32_t>(seen.data() + 6) <= seen.size();
}

std::optional<Plan> plan_item(std::span<const std::byte> seen, const StreamLimits& limits) {
  if (seen.size() < kFrameHeaderSize || !core::check_descriptor_start(seen.first(kFrameHeaderSize))) return std::nullopt;
  const std::uint32_t length = core::load_le<std::uint32_t>(seen.data() + 6);
  if (length < kFrameHeaderSize || length > limits.max_descriptor_bytes || length > seen.size()) return std::nullopt;
  auto decoded = core::TensorDescriptor::decode(seen.first(length));
  if (!decoded) return std::nullopt;
  std::uint64_t payload = 0;
  if (decoded->layout().get_if<core::CompositeLayout>() == nullptr) {
    for (const auto& entry : decoded->buffers()) {
      if (limits.cross_machine && core::to_byte(entry.sync_mode) != 0x00) return std::nullopt;
      if (entry.byte_size > limits.max_buffer_bytes || entry.byte_size > kSeenPayloadBytes - payload) return std::nullopt;
      payload += entry.byte_size;
    }
  }
  return Plan{std::move(*decoded), length, payload};
}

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
  // Between two calls anyone may have read the source (another reader of the socket, the
  // caller's own recv): what was seen then is no guide to what comes now.
  seen_begin_ = seen_end_ = 0;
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

Result<std::optional<StreamReader::SeenItem>> StreamReader::read_seen_item(ReadTransport& source) {
  if (!look_ahead_ || carried_.left()) return std::nullopt;
  const auto seen = [&] { return std::span<const std::byte>(seen_).subspan(seen_begin_, seen_end_ - seen_begin_); };
  if (!holds_descriptor(seen())) {
    // What was seen is short: look once more, at all of the descriptor when its header shows
    // it longer than the first look.
    seen_begin_ = seen_end_ = 0;
    for (std::size_t want = look_bytes_;;) {
      if (seen_.size() < want) seen_.resize(want);
      auto looked = source.peek(std::span(seen_).first(want));
      if (!looked) return std::unexpected(std::move(looked.error()));  // nothing taken: as a first read's failure
      if (!*looked) return std::nullopt;
      seen_end_ = **looked;
      if (seen_end_ < want || seen_end_ < kFrameHeaderSize) break;  // all that has arrived
      const std::uint32_t length = core::load_le<std::uint32_t>(seen_.data() + 6);
      if (length <= seen_end_ || length > kSeenBytes || length > limits_.max_descriptor_bytes) break;
      want = length;
    }
  }
  std::optional<Plan> plan = plan_item(seen(), limits_);
  if (!plan) {
    // The ordinary reads take what was seen, so a later item looks afresh.
    seen_begin_ = seen_end_ = 0;
    return std::nullopt;
  }

  const std::span<const std::byte> view = seen();
  const std::size_t length = plan->length;
  look_bytes_ = length;
  const std::size_t total = length + static_cast<std::size_t>(plan->payload);
  // A small item is read whole into the frame and its buffers copied out: a plain read costs
  // less than a scattered one.
  const bool whole = total <= kSeenBytes;
  std::vector<ByteBlock> blocks;
  core::SmallVector<std::span<std::byte>, 4> slices;
  frame_.resize(whole ? total : length);
  slices.push_back(frame_);
  if (plan->descriptor.layout().get_if<core::CompositeLayout>() == nullptr) {
    blocks.reserve(plan->descriptor.buffers().size());  // at most 255, from the decoded table
    for (const auto& entry : plan->descriptor.buffers()) {
      auto block = ByteBlock::allocate(static_cast<std::size_t>(entry.byte_size));
      if (!block) return std::nullopt;  // the ordinary reads meet the shortage where they would
      blocks.push_back(std::move(*block));
      if (!whole && !blocks.back().empty()) slices.push_back(blocks.back().span());
    }
  }

  auto got = whole ? source.read(frame_) : source.read_scattered(slices.all());
  if (!got) return std::unexpected(std::move(got.error()));  // nothing taken
  const std::size_t arrived = *got;
  if (arrived == 0) {
    seen_begin_ = seen_end_ = 0;
    return std::nullopt;  // someone else took the bytes seen, and the source ended
  }
  const std::size_t compared = std::min(arrived, length);
  if (compared < length || !std::equal(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(compared), view.begin())) {
    // Someone else read the source since it was looked at, or the descriptor came in part:
    // the bytes read are the stream's, and the ordinary reads take them first.
    seen_begin_ = seen_end_ = 0;
    carried_.bytes.assign(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(whole ? arrived : compared));
    std::size_t left = whole ? 0 : arrived - compared;
    for (const ByteBlock& block : blocks) {
      const std::size_t n = std::min(left, block.size());
      carried_.bytes.insert(carried_.bytes.end(), block.span().begin(), block.span().begin() + static_cast<std::ptrdiff_t>(n));
      left -= n;
    }
    carried_.taken = 0;
    if (arrived < total && !source.go_on_after_partial_read()) {
      return std::unexpected(Error::io(PlatformError::from_errno(errno, "read")));
    }
    return std::nullopt;
  }
  if (whole) {
    std::size_t at = length;
    for (ByteBlock& block : blocks) {
      const std::size_t n = std::min(block.size(), arrived - std::min(arrived, at));
      std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(at), n, block.span().begin());
      at += block.size();
    }
  }
  // The descriptor read is the one seen, so the item ends where it was seen to.
  seen_begin_ += std::min(arrived, view.size());
  if (arrived < total) {
    seen_begin_ = seen_end_ = 0;
    if (!source.go_on_after_partial_read()) return std::unexpected(Error::io(PlatformError::from_errno(errno, "read")));
    std::size_t filled = arrived - length;
    for (ByteBlock& block : blocks) {
      const std::size_t have = std::min(filled, block.size());
      filled -= have;
      if (have == block.size()) continue;
      if (auto rest = read_into(source, block.span().subspan(have)); !rest) return std::unexpected(std::move(rest.error()));
    }
  }
  return SeenItem{std::move(plan->descriptor), std::move(blocks)};
}

Result<std::optional<StreamItem>> StreamReader::read_item(std::uint64_t depth) {
  // Composites being read, innermost last; its size is the nesting below `depth`. A stream may
  // nest as deep as max_composite_depth allows, so the walk is iterative.
  std::vector<OpenComposite> open;
  ItemSource source(*transport_, carried_, consumed_);
  while (true) {
    auto seen = read_seen_item(source);
    if (!seen) return std::unexpected(std::move(seen.error()));
    std::optional<core::TensorDescriptor> decoded;
    std::optional<std::vector<ByteBlock>> seen_buffers;
    if (*seen) {
      decoded.emplace(std::move((*seen)->descriptor));
      seen_buffers.emplace(std::move((*seen)->buffers));
    } else {
      auto frame = read_frame(source, limits_.max_descriptor_bytes);
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (!*frame) {
        if (open.empty()) return std::nullopt;
        const OpenComposite& inner = open.back();
        return std::unexpected(Error::torn_composite(inner.declared, static_cast<std::uint32_t>(inner.members.size())));
      }
      auto frame_decoded = core::TensorDescriptor::decode(**frame);
      if (!frame_decoded) return std::unexpected(Error::format(std::move(frame_decoded.error())));
      decoded.emplace(std::move(*frame_decoded));
    }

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
      if (!seen_buffers) {
        auto buffers = read_buffers(source, *decoded);
        if (!buffers) return std::unexpected(std::move(buffers.error()));
        seen_buffers = std::move(*buffers);
      }
      done = StreamItem{StreamTensor{std::move(*decoded), std::move(*seen_buffers)}};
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
