/*
 * Turns a composite's lent member tree into the node lists that the file writer and the stream
 * writer take, in member order, recursing into each child composite; every node points at its
 * member's descriptor and views its buffers, so the members must outlive the list.
 */
#include "python/files/writer_nodes.hpp"

namespace tervox::python {

std::vector<io::FileCompositeNode> file_nodes(const std::vector<LentMember>& nodes) {
  std::vector<io::FileCompositeNode> out;
  out.reserve(nodes.size());
  for (const LentMember& n : nodes) {
    if (n.is_composite) {
      out.push_back(io::FileCompositeNode{io::FileCompositeNode::Composite{n.name, &n.descriptor, file_nodes(n.children)}});
    } else {
      out.push_back(io::FileCompositeNode{io::FileCompositeNode::Tensor{n.name, &n.descriptor, views_of(n.buffers)}});
    }
  }
  return out;
}

std::vector<io::stream::CompositeNode> stream_nodes(const std::vector<LentMember>& nodes) {
  std::vector<io::stream::CompositeNode> out;
  out.reserve(nodes.size());
  for (const LentMember& n : nodes) {
    if (n.is_composite) {
      // Unlike the file node, a stream node keeps no member name, only the descriptor and its
      // children.
      out.push_back(io::stream::CompositeNode{io::stream::CompositeNode::Composite(&n.descriptor, stream_nodes(n.children))});
    } else {
      out.push_back(io::stream::CompositeNode{io::stream::CompositeNode::Tensor{&n.descriptor, views_of(n.buffers)}});
    }
  }
  return out;
}

}  // namespace tervox::python
