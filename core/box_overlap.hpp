#pragma once

// Overlap of axis-aligned boxes, as the partition check of composites needs it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tervox::core {

// In each dimension k the half-open range [offset[k], offset[k] + shape[k]); ends saturate.
struct Box {
  std::vector<std::uint64_t> offset;
  std::vector<std::uint64_t> shape;
};

// Over the smaller rank n of the two, every dimension's ranges intersect: [a, a + x) and
// [b, b + y) are apart when a >= b + y or b >= a + x. So an empty range meets a range that holds
// it strictly inside, two empty ranges never meet, and a rank-0 box overlaps every box.
[[nodiscard]] bool boxes_overlap(const Box& a, const Box& b);

// An overlapping pair (i, j), i < j, or none when no two boxes overlap. Where the ranges differ
// in at most two dimensions (boxes sharing one rank, as a composite's members do), it is the
// first pair, the one comparing every pair in the order of i and then j finds first, at
// O(n log n). Where they differ in three or more it is the first pair the search meets, which
// stops there: finding the first in order is not known to cost less than the pairs that meet;
// the search costs O(n log^d n) for d such dimensions, and far less when an overlap is met early
// (boxes that all meet one another) or for grids. Boxes of different ranks are compared in order.
// `steps`, when given, receives the number of comparisons made, so tests can bound the cost.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> overlapping_pair(std::span<const Box> boxes,
                                                                                 std::uint64_t* steps = nullptr);

}  // namespace tervox::core
