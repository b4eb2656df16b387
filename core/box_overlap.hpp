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

// The first overlapping pair (i, j), i < j, in the order of i and then j: the pair that comparing
// every pair in that order finds first. Boxes sharing one rank (a composite's members do) cost
// O(n log n) when the ranges differ in at most two dimensions; otherwise O(n log n) plus the
// pairs whose ranges meet in the dimension where the fewest meet at one point (n^(5/3) for a
// cube of n tiles). `steps`, when given, receives the number of comparisons made, so tests can
// bound the cost.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> first_overlapping_pair(std::span<const Box> boxes,
                                                                                       std::uint64_t* steps = nullptr);

}  // namespace tervox::core
