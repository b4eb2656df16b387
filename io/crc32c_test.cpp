#include "io/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace tervox::io {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Crc32c, CheckValue) {
  EXPECT_EQ(crc32c(as_bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c_extend_portable(0, as_bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32c, ExtendSplitsAnywhere) {
  const std::string_view s = "123456789abcdefghijklmnopq";
  const std::uint32_t whole = crc32c(as_bytes(s));
  for (std::size_t cut = 0; cut <= s.size(); ++cut)
    EXPECT_EQ(crc32c_extend(crc32c(as_bytes(s.substr(0, cut))), as_bytes(s.substr(cut))), whole) << cut;
}

// Both paths over random data of every length up to 100 and at every start offset mod 8, so the
// 8-byte loops and their byte tails all run.
TEST(Crc32c, HardwareAgreesWithPortable) {
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2";
  std::mt19937_64 rng(42);
  std::vector<std::byte> data(4096 + 16);
  for (auto& b : data) b = static_cast<std::byte>(rng());
  EXPECT_EQ(crc32c_extend_hardware(0, as_bytes("123456789")), 0xE3069283u);
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t len = 0; len <= 100; ++len) {
      const auto s = std::span(data).subspan(start, len);
      ASSERT_EQ(crc32c_extend_hardware(0x1234, s), crc32c_extend_portable(0x1234, s)) << start << " " << len;
    }
  EXPECT_EQ(crc32c_extend_hardware(0, data), crc32c_extend_portable(0, data));
}

}  // namespace
}  // namespace tervox::io
