#pragma once
// The writers' borrowed node lists over a composite's member tree (python/tensor/composite.hpp):
// FileCompositeNode lists for tervox.save, CompositeNode lists for tervox.StreamWriter.

#include <span>
#include <utility>
#include <vector>

#include "io/file_writer.hpp"
#include "io/stream_writer.hpp"
#include "python/tensor/composite.hpp"

namespace tervox::python {

// The lists in node order; every view borrows from `nodes`, which must outlive the list.
// with_*_nodes calls `callback(list)` once, while the list exists, and returns its result.
// Recursion is bounded by kMaxCompositeLevels.
[[nodiscard]] std::vector<io::FileCompositeNode> file_nodes(const std::vector<LentMember>& nodes);
[[nodiscard]] std::vector<io::stream::CompositeNode> stream_nodes(const std::vector<LentMember>& nodes);

template <class F>
auto with_file_nodes(const std::vector<LentMember>& nodes, F&& callback) {
  const std::vector<io::FileCompositeNode> list = file_nodes(nodes);
  return std::forward<F>(callback)(std::span<const io::FileCompositeNode>(list));
}

template <class F>
auto with_stream_nodes(const std::vector<LentMember>& nodes, F&& callback) {
  const std::vector<io::stream::CompositeNode> list = stream_nodes(nodes);
  return std::forward<F>(callback)(std::span<const io::stream::CompositeNode>(list));
}

}  // namespace tervox::python
