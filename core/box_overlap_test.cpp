#include "core/box_overlap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tervox::core {
namespace {

using Pair = std::pair<std::size_t, std::size_t>;

std::optional<Pair> every_pair_in_order(const std::vector<Box>& boxes) {
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j)
      if (boxes_overlap(boxes[i], boxes[j])) return Pair{i, j};
  return std::nullopt;
}

// Small coordinates make empty ranges, repeats, shared edges and nesting common.
TEST(FirstOverlappingPair, AgreesWithComparingEveryPairInOrder) {
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t rank = rng() % 4;
    const std::size_t n = rng() % 10;
    const std::uint64_t span = 1 + rng() % 5;
    std::vector<Box> boxes(n);
    for (Box& b : boxes)
      for (std::size_t k = 0; k < rank; ++k) {
        b.offset.push_back(rng() % span);
        b.shape.push_back(rng() % 3 == 0 ? 0 : rng() % span);
      }
    // Some rounds keep a dimension identical across boxes, as tiles of one row do.
    if (rank > 1 && round % 3 == 0)
      for (Box& b : boxes) b.offset[0] = 1, b.shape[0] = round % 2;
    ASSERT_EQ(first_overlapping_pair(boxes), every_pair_in_order(boxes)) << "round " << round;
  }
}

TEST(FirstOverlappingPair, EmptyRangesMeetOnlyRangesHoldingThemStrictly) {
  const Box point{{2}, {0}};
  EXPECT_TRUE(boxes_overlap(point, Box{{1}, {3}}));
  EXPECT_FALSE(boxes_overlap(point, Box{{2}, {3}}));
  EXPECT_FALSE(boxes_overlap(point, Box{{0}, {2}}));
  EXPECT_FALSE(boxes_overlap(point, point));
  EXPECT_TRUE(boxes_overlap(Box{}, point));
}

struct CostCase {
  const char* name;
  std::vector<Box> boxes;
  std::optional<Pair> first;
};

// n tiles of one row; with `clash`, the last tile is moved onto the one before it.
CostCase row(std::size_t n, bool clash) {
  CostCase c{clash ? "row_with_last_overlapping" : "row", {}, std::nullopt};
  for (std::size_t i = 0; i < n; ++i) c.boxes.push_back(Box{{i}, {1}});
  if (clash) {
    c.boxes.back().offset[0] = n - 2;
    c.first = Pair{n - 2, n - 1};
  }
  return c;
}

CostCase grid(std::size_t rows, std::size_t cols) {
  CostCase c{"grid", {}, std::nullopt};
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < cols; ++k) c.boxes.push_back(Box{{2 * r, 3 * k, 0}, {2, 3, 7}});
  return c;
}

// Ranges that all meet in two dimensions and are apart only in the third: the sweep must go
// along the third.
CostCase apart_in_one_dimension(std::size_t n) {
  CostCase c{"apart_in_one_dimension", {}, std::nullopt};
  for (std::size_t i = 0; i < n; ++i) c.boxes.push_back(Box{{i, i, i}, {n, n, 1}});
  return c;
}

// The cost stays within a small multiple of n log n; comparing every pair would take n^2 / 2
// (3.2e9 for 80,000 members).
TEST(FirstOverlappingPair, CostGrowsAsNLogN) {
  for (const CostCase& c : {row(80000, false), row(80000, true), grid(200, 400), apart_in_one_dimension(80000)}) {
    std::uint64_t steps = 0;
    EXPECT_EQ(first_overlapping_pair(c.boxes, &steps), c.first) << c.name;
    const double n = static_cast<double>(c.boxes.size());
    EXPECT_LT(static_cast<double>(steps), 200 * n * std::log2(n)) << c.name << ": " << steps << " steps";
  }
}

}  // namespace
}  // namespace tervox::core
