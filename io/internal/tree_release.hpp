#pragma once

// Walking and releasing trees whose nesting depth comes from outside (a stream, a file, a
// caller's composite) without a call per level on the C++ stack.

#include <span>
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

// Calls `visit(node)` on every node of the trees under `members`, a node before its members,
// and returns the first failure (visit returns a Result<void>). `children(node)` gives the node's
// own members as a span, empty for a leaf. A level costs a span of heap, not a stack frame.
template <class Node, class Children, class Visit>
auto visit_depth_first(std::span<const Node> members, Children children, Visit visit) -> decltype(visit(members.front())) {
  std::vector<std::span<const Node>> rest{members};
  while (!rest.empty()) {
    if (rest.back().empty()) {
      rest.pop_back();
      continue;
    }
    const Node& node = rest.back().front();
    rest.back() = rest.back().subspan(1);
    if (auto r = visit(node); !r) return r;
    if (const std::span<const Node> nested = children(node); !nested.empty()) rest.push_back(nested);
  }
  return {};
}

}  // namespace tervox::io::internal
