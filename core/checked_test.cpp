/*
 * Checks that checked addition and multiplication return nullopt exactly when the true result
 * passes 64 bits, and that saturate turns such an overflow into UINT64_MAX.
 */
#include "core/checked.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tervox::core {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(Checked, AddAndMulRefuseWrap) {
  EXPECT_EQ(checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add(kMax, 1), std::nullopt);
  // 2^32 × (2^32 − 1) = 2^64 − 2^32, which still fits and equals kMax − 2^32 + 1, while 2^32 ×
  // 2^32 is one step too far.
  EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1), kMax - (std::uint64_t{1} << 32) + 1);
  EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_mul(kMax, 0), 0u);
}

TEST(Checked, Product) {
  EXPECT_EQ(checked_product({}), 1u);
  const std::array<std::uint64_t, 3> dims{3, 4, 5};
  EXPECT_EQ(checked_product(dims), 60u);
  // 2^63 × 2 = 2^64, the smallest product that overflows.
  const std::array<std::uint64_t, 2> big{std::uint64_t{1} << 63, 2};
  EXPECT_EQ(checked_product(big), std::nullopt);
  // A zero after an overflowing prefix still gives the exact product 0.
  const std::array<std::uint64_t, 3> zero_last{kMax, kMax, 0};
  EXPECT_EQ(checked_product(zero_last), 0u);
  EXPECT_EQ(saturate(checked_product(big)), kMax);
}

}  // namespace
}  // namespace tervox::core
