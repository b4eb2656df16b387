#include "core/box_overlap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// How many dimensions tell the boxes apart: those where not every box has the same range.
std::size_t divided_dimensions(const std::vector<Box>& boxes) {
  std::size_t count = 0;
  for (std::size_t k = 0; !boxes.empty() && k < boxes.front().offset.size(); ++k) {
    const Box& first = boxes.front();
    count += std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
      return b.offset[k] != first.offset[k] || b.offset[k] + b.shape[k] != first.offset[k] + first.shape[k];
    });
  }
  return count;
}

// Small coordinates make empty ranges, repeats, shared edges and nesting common. With at most two
// divided dimensions the pair is the first in order; with more, a pair that overlaps.
TEST(OverlappingPair, AgreesWithComparingEveryPairInOrder) {
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 40000; ++round) {
    const std::size_t rank = rng() % 6;
    const std::size_t n = rng() % (round % 4 == 0 ? 60 : 10);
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
    const auto got = overlapping_pair(boxes);
    const auto first = every_pair_in_order(boxes);
    if (divided_dimensions(boxes) <= 2) {
      ASSERT_EQ(got, first) << "round " << round;
    } else {
      ASSERT_EQ(got.has_value(), first.has_value()) << "round " << round;
      if (got) {
        EXPECT_LT(got->first, got->second) << "round " << round;
        EXPECT_TRUE(boxes_overlap(boxes[got->first], boxes[got->second])) << "round " << round;
      }
    }
  }
}

TEST(OverlappingPair, EmptyRangesMeetOnlyRangesHoldingThemStrictly) {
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
  bool any_pair = false;  // some overlapping pair, not a given one
  double bound = 200;     // steps allowed, in units of n log2 n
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

// A cube of unit cubes, side by side in three dimensions.
CostCase cubes(std::size_t side) {
  CostCase c{"cubes", {}, std::nullopt, false, 40};
  for (std::size_t x = 0; x < side; ++x)
    for (std::size_t y = 0; y < side; ++y)
      for (std::size_t z = 0; z < side; ++z) c.boxes.push_back(Box{{x, y, z}, {1, 1, 1}});
  return c;
}

// Rank-3 boxes that all hold [0, 2)^3, each of its own shape: every box meets every other.
CostCase all_overlapping(std::size_t n) {
  CostCase c{"all_overlapping", {}, std::nullopt, true, 40};
  for (std::size_t i = 0; i < n; ++i) c.boxes.push_back(Box{{0, 0, 0}, {2 + i % 7, 2 + i % 11, 2 + i % 13}});
  return c;
}

// The cost stays within a small multiple of n log n; comparing every pair would take n^2 / 2
// (3.2e9 for 80,000 members), and sweeping a cube of 64,000 cubes along one side 1.0e8.
TEST(OverlappingPair, CostGrowsAsNLogN) {
  for (const CostCase& c : {row(80000, false), row(80000, true), grid(200, 400), apart_in_one_dimension(80000),
                            cubes(40), all_overlapping(32000)}) {
    std::uint64_t steps = 0;
    const auto pair = overlapping_pair(c.boxes, &steps);
    if (c.any_pair) {
      ASSERT_TRUE(pair) << c.name;
      EXPECT_TRUE(boxes_overlap(c.boxes[pair->first], c.boxes[pair->second])) << c.name;
    } else {
      EXPECT_EQ(pair, c.first) << c.name;
    }
    const double n = static_cast<double>(c.boxes.size());
    EXPECT_LT(static_cast<double>(steps), c.bound * n * std::log2(n)) << c.name << ": " << steps << " steps";
  }
}

}  // namespace
}  // namespace tervox::core
