/*
 * Checks that header and trailer encode byte for byte, which header bytes parsing checks and in
 * what order, the writer's alignment range, align_up's rounding and overflow, and that value tags
 * follow kind order. Each parameterised header case starts from a default-encoded header and
 * overwrites a single byte, so it exercises one field against parse.
 */
#include "io/file_types.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tervox::io {
namespace {

// Each int is truncated to one byte, so values must lie in 0-255 to mean what they say.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

TEST(FileHeader, EncodesByteExact) {
  FileHeader h;
  // Sorted plus CRC gives flags 0x06; 0x10000 encodes little-endian as 0, 0, 1, 0.
  h.header_flags = kHasIndexCrc | kIndexSorted;
  h.data_buffer_alignment = 0x10000;
  const auto b = h.encode();
  const auto expected = bytes({'T', 'V', 'O', 'X', 'F', 'I', 'L', 'E', 1, 0, 0, 0,  // magic, version, reserved
                               0x06, 0, 0, 0,                                   // flags
                               0, 0, 1, 0,                                      // alignment 65536
                               64, 0, 0, 0, 0, 0, 0, 0,                         // header_length at 20
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); // sentinel at 28
  ASSERT_TRUE(std::equal(expected.begin(), expected.end(), b.begin()));
  // Everything after the sentinel must be zero.
  for (std::size_t i = 36; i < 64; ++i) EXPECT_EQ(b[i], std::byte{0}) << i;
  auto back = FileHeader::parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header_flags, 0x06u);
  EXPECT_EQ(back->data_buffer_alignment, 0x10000u);
}

struct HeaderCase {
  const char* name;
  std::size_t at;
  int value;
  std::optional<Error> error;
};

class HeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

// The default header has version 1, flags 0x04 and alignment 4096; byte `at` is set to `value`,
// and parse must then fail with exactly the given error or succeed.
TEST_P(HeaderChecks, ParseCheck) {
  auto b = FileHeader{}.encode();
  b[GetParam().at] = static_cast<std::byte>(GetParam().value);
  auto r = FileHeader::parse(b);
  if (GetParam().error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *GetParam().error);
  } else {
    EXPECT_TRUE(r) << r.error().display();
  }
}

// "flagsHigh" puts 0x80 into the top flag byte over the default 0x04, giving 0x80000004;
// "reservedUnread" and "sentinelUnread" show that bytes parse never reads may hold anything.
INSTANTIATE_TEST_SUITE_P(
    All, HeaderChecks,
    ::testing::Values(HeaderCase{"magic", 7, 'X', Error::invalid_file_magic()},
                      HeaderCase{"version0", 8, 0, std::nullopt}, HeaderCase{"version1", 8, 1, std::nullopt},
                      HeaderCase{"version2", 8, 2, Error::unsupported_container_version(2)},
                      HeaderCase{"flags7", 12, 7, std::nullopt},
                      HeaderCase{"flags8", 12, 8, Error::reserved_header_flag_bits_set(8)},
                      HeaderCase{"flagsHigh", 15, 0x80, Error::reserved_header_flag_bits_set(0x80000004)},
                      HeaderCase{"reservedUnread", 10, 0x55, std::nullopt},
                      HeaderCase{"sentinelUnread", 30, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With both magic and version bad, the magic error wins, which fixes the check order.
TEST(FileHeader, MagicIsCheckedBeforeVersion) {
  auto b = FileHeader{}.encode();
  b[0] = std::byte{'X'};
  b[8] = std::byte{9};
  EXPECT_EQ(FileHeader::parse(b).error(), Error::invalid_file_magic());
}

TEST(FileTrailer, EncodesByteExact) {
  // 4128 is 0x1020, stored as 0x20, 0x10; the CRC 0xA1B2C3D4 is stored as D4 C3 B2 A1; bytes 32-35
  // stay zero.
  const FileTrailer t{.index_offset = 4128, .index_length = 43, .kv_offset = 4112, .kv_length = 9,
                      .index_crc = 0xA1B2C3D4};
  const auto b = t.encode();
  const auto expected = bytes({0x20, 0x10, 0, 0, 0, 0, 0, 0, 43, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x10, 0, 0, 0, 0, 0, 0,
                               9, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 'T', 'V', 'O', 'X'});
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin(), b.end()));
  auto back = FileTrailer::parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index_offset, 4128u);
  EXPECT_EQ(back->kv_length, 9u);
  EXPECT_EQ(back->index_crc, 0xA1B2C3D4u);
  auto bad = b;
  // Changing only the last magic byte is enough to fail.
  bad[39] = std::byte{'Y'};
  EXPECT_EQ(FileTrailer::parse(bad).error(), Error::invalid_trailer_magic());
}

TEST(FileWriterOptions, AlignmentRange) {
  for (std::uint32_t ok : {4096u, 8192u, 2097152u}) EXPECT_TRUE((FileWriterOptions{ok, false}.validate())) << ok;
  // 0, 1000 and 6144 are not powers of two, 2048 is below the minimum and 4194304 is above the
  // maximum.
  for (std::uint32_t bad : {0u, 1000u, 2048u, 6144u, 4194304u}) {
    auto r = (FileWriterOptions{bad, false}).validate();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFrameHeader);
  }
  // display() puts "invalid frame header: " before the message.
  EXPECT_EQ((FileWriterOptions{1000, false}.validate().error().display()),
            "invalid frame header: data_buffer_alignment 1000 is invalid (must be a power of two in [4096, 2097152])");
}

TEST(AlignUp, Cases) {
  EXPECT_EQ(align_up(64, 4096), 4096u);
  EXPECT_EQ(align_up(4096, 4096), 4096u);
  EXPECT_EQ(align_up(4097, 8), 4104u);
  // 10 % 6 leaves 4, so 2 bytes are added.
  EXPECT_EQ(align_up(10, 6), 12u);  // any alignment, not only powers of two
  EXPECT_EQ(align_up(77, 0), 77u);
  EXPECT_EQ(align_up(77, 1), 77u);
  // Three more bytes would be needed to reach 2^64, which does not fit in 64 bits.
  EXPECT_EQ(align_up(~std::uint64_t{0} - 2, 8), std::nullopt);
}

TEST(KvValue, TagsFollowKindOrder) {
  EXPECT_EQ(KvValue::string("x").value_tag(), 1);
  EXPECT_EQ(KvValue::i64(-1).value_tag(), 2);
  EXPECT_EQ(KvValue::u64(1).value_tag(), 3);
  EXPECT_EQ(KvValue::f64(1.5).value_tag(), 4);
  EXPECT_EQ(KvValue::boolean(true).value_tag(), 5);
  EXPECT_EQ(KvValue::bytes({}).value_tag(), 6);
  EXPECT_EQ(KvValue::array({}).value_tag(), 7);
  // Equal numbers of different kinds differ, because the variant compares its index first.
  EXPECT_NE(KvValue::i64(1), KvValue::u64(1));
}

}  // namespace
}  // namespace tervox::io
