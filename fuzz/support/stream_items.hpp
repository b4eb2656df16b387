#pragma once

// What the stream fuzz targets share: their limits, and items compared as the stream writer
// writes them again.

#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "io/stream_reader.hpp"
#include "io/stream_writer.hpp"
#include "io/transport.hpp"

namespace tervox::fuzz {

// Small limits, so that fuzzed streams meet them.
inline io::stream::StreamLimits limits(bool cross_machine) {
  return {.max_descriptor_bytes = 4096, .max_buffer_bytes = 1 << 16, .max_composite_depth = 8,
          .cross_machine = cross_machine};
}

// Borrowed views of a read item, for writing it again. Nesting is bounded by the targets' limits.
inline io::stream::CompositeNode node_of(const io::stream::StreamItem& item) {
  using namespace io::stream;
  if (const auto* tensor = std::get_if<StreamTensor>(&item.item)) {
    std::vector<Bytes> views;
    for (const io::ByteBlock& block : tensor->buffers) views.push_back(block.span());
    return {CompositeNode::Tensor{&tensor->descriptor, std::move(views)}};
  }
  const auto& composite = std::get<StreamComposite>(item.item);
  std::vector<CompositeNode> members;
  for (const StreamItem& member : composite.members) members.push_back(node_of(member));
  return {CompositeNode::Composite(&composite.head, std::move(members))};
}

// The item's bytes as the writer writes them; what the reader accepted, the writer must take.
inline std::vector<std::byte> write_again(const io::stream::StreamItem& item, bool cross_machine) {
  using namespace io::stream;
  io::SharedBuffer kept;
  StreamWriter writer(std::make_unique<io::SharedBuffer>(kept), cross_machine);
  const CompositeNode node = node_of(item);
  io::Result<void> written;
  if (const auto* tensor = std::get_if<CompositeNode::Tensor>(&node.node)) {
    written = writer.write_tensor(*tensor->descriptor, tensor->buffers);
  } else {
    const auto& composite = std::get<CompositeNode::Composite>(node.node);
    written = writer.write_composite(*composite.head, composite.members);
  }
  if (!written) std::abort();
  return kept.copy_out();
}

}  // namespace tervox::fuzz
