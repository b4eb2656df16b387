#include "core/small_vector.hpp"

#include <gtest/gtest.h>

namespace tervox::core {
namespace {

// Elements keep their order across the move from the inline slots to the heap, whatever the
// reservation, and a moved-from vector is empty and usable again.
TEST(SmallVector, KeepsOrderInlineAndOnTheHeap) {
  for (std::size_t reserved : {0u, 3u, 10u}) {
    SmallVector<int, 3> v;
    v.reserve(reserved);
    for (int i = 0; i < 20; ++i) {
      v.push_back(i);
      ASSERT_EQ(v.size(), static_cast<std::size_t>(i + 1));
      for (int k = 0; k <= i; ++k) ASSERT_EQ(v[k], k) << reserved;
    }
    SmallVector<int, 3> taken = std::move(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(taken.size(), 20u);
    EXPECT_EQ(taken.all().back(), 19);
    v.push_back(7);
    EXPECT_EQ(v.all().size(), 1u);
    EXPECT_EQ(v[0], 7);
  }
}

}  // namespace
}  // namespace tervox::core
