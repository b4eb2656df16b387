/*
 * Tests ByteCursor's little-endian reads and its position and remaining counts. Also tests how a
 * short read reports the offset, the bytes needed and the bytes available while leaving the
 * position where it was.
 */
#include "core/cursor.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tervox::core {
namespace {

TEST(ByteCursor, ReadsLittleEndianAndAdvances) {
  // Distinct bytes so a swapped or shifted read shows.
  const std::array<std::byte, 15> in{std::byte{0x01}, std::byte{0x34}, std::byte{0x12}, std::byte{0x78},
                                     std::byte{0x56}, std::byte{0x34}, std::byte{0x12}, std::byte{0x88},
                                     std::byte{0x77}, std::byte{0x66}, std::byte{0x55}, std::byte{0x44},
                                     std::byte{0x33}, std::byte{0x22}, std::byte{0x11}};
  // The limit equals the input size, so the reads of 1 + 2 + 4 + 8 = 15 bytes exhaust it exactly.
  ByteCursor c(in, in.size());
  EXPECT_EQ(c.read_u8().value(), 0x01);
  EXPECT_EQ(c.read_u16_le().value(), 0x1234);
  EXPECT_EQ(c.read_u32_le().value(), 0x12345678u);
  EXPECT_EQ(c.read_u64_le().value(), 0x1122334455667788ull);
  EXPECT_EQ(c.position(), 15u);
  EXPECT_EQ(c.remaining(), 0u);
}

TEST(ByteCursor, ShortReadReportsOffsetNeededAvailableAndStays) {
  const std::array<std::byte, 12> in{};
  ByteCursor c(in, 100, 10);  // the limit is clamped to the input
  EXPECT_EQ(c.limit(), 12u);
  auto r = c.read_u32_le();
  ASSERT_FALSE(r);
  // Position 10 under a limit of 12 leaves 2 bytes, short of the 4 a u32 needs, and the failed
  // read does not move the cursor.
  EXPECT_EQ(r.error().display(), "descriptor truncated: need 4 bytes at offset 10, have 2");
  EXPECT_EQ(c.position(), 10u);
  EXPECT_EQ(c.read_bytes(2).value().size(), 2u);
  // The two-byte read moved the position to 12, the limit, so a one-byte read reports offset 12,
  // need 1, have 0.
  EXPECT_EQ(c.read_u8().error(), Error::descriptor_truncated(12, 1, 0));
}

TEST(ByteCursor, LimitBelowInputHidesTheRest) {
  const std::array<std::byte, 8> in{};
  ByteCursor c(in, 4);
  // A limit of 4 hides the other 4 input bytes, so an 8-byte read at offset 0 sees only 4.
  EXPECT_EQ(c.read_u64_le().error(), Error::descriptor_truncated(0, 8, 4));
  // A position past the limit has nothing available rather than a wrapped count.
  ByteCursor past(in, 4, 6);
  EXPECT_EQ(past.read_u8().error(), Error::descriptor_truncated(6, 1, 0));
}

}  // namespace
}  // namespace tervox::core
