#pragma once

// Releasing trees whose nesting depth comes from outside (a stream, a caller's composite) without
// a destructor call per level on the C++ stack.

#include <utility>
#include <vector>

namespace tervox::io::internal {

// Empties `members`, releasing the tree below it one node at a time. `children(node)` gives the
// node's own member list, or nullptr for a leaf; each node is destroyed with that list empty.
template <class Node, class Children>
void release_tree(std::vector<Node>& members, Children children) {
  std::vector<Node> pending = std::move(members);
  members.clear();
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    if (std::vector<Node>* nested = children(node)) {
      for (Node& member : *nested) pending.push_back(std::move(member));
      nested->clear();
    }
  }
}

}  // namespace tervox::io::internal
