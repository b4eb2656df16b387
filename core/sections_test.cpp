/*
 * Checks the section decoders and encoders against hand-built little-endian bytes. Each decoder
 * reads a cursor whose limit is the byte count. The table-driven suites compare the displayed
 * error text, so they fix which check fails first when several would, and which field a cut-off
 * section reports. Valid sections are re-encoded and compared with their input.
 */
#include "core/sections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/test_bytes.hpp"

namespace tervox::core {
namespace {

using testing::Bytes;
// The all-ones extent. Shard bounds add onto it with saturation, so any offset plus this value
// stays this value.
constexpr std::uint64_t kDynamic = ~std::uint64_t{0};

// A statistics section with distinct values in every field; reserved words zero.
Bytes statistics_bytes(std::uint32_t mask) {
  // Layout by offset: mask 0, reserved word 4, nnz 8, the six doubles from 16 to 56 (stddev at
  // 56), nm_n 64, nm_m 65, has_nan 66, has_inf 67, second reserved word 68, 72 bytes in all.
  Bytes b;
  b.u32(mask).u32(0).u64(0x0102030405060708).f64(0.25).f64(-1.5).f64(2.5).f64(2.5).f64(0.125).f64(0.75);
  b.u8(2).u8(4).u8(1).u8(0).u32(0);
  return b;
}

// Runs one decoder over all of b and turns the outcome into text ("ok" or the error display), so
// each table row holds its expectation as one string.
std::string decode_error(const Bytes& b, auto decode) {
  ByteCursor c(b.vec, b.vec.size());
  auto r = decode(c);
  return r ? std::string("ok") : r.error().display();
}

TEST(Statistics, RoundTripsAllFields) {
  const Bytes b = statistics_bytes(0x3F);
  ByteCursor c(b.vec, b.vec.size());
  auto s = Statistics::decode_from(c);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(c.position(), kStatisticsSectionSize);
  EXPECT_EQ(s->nnz, 0x0102030405060708u);
  EXPECT_EQ(s->value_min, -1.5);
  EXPECT_EQ(s->nm_m, 4);
  EXPECT_TRUE(s->has_nan);
  EXPECT_FALSE(s->has_inf);
  // The re-encoded bytes equal the input, so encode_into writes the same field order and widths
  // that decode_from reads.
  EXPECT_EQ(testing::written([&](ByteWriter& w) { s->encode_into(w); }), b.vec);
}

struct SectionErrorCase {
  const char* name;
  Bytes bytes;
  std::string error;
};

class StatisticsErrors : public ::testing::TestWithParam<SectionErrorCase> {};

TEST_P(StatisticsErrors, ReportsFirstFailure) {
  EXPECT_EQ(decode_error(GetParam().bytes, [](ByteCursor& c) { return Statistics::decode_from(c); }),
            GetParam().error);
}

// Byte 4 is the first reserved word and byte 71 the top byte of the second. With mask 64 and byte
// 4 both set, the mask error is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Table, StatisticsErrors,
    ::testing::Values(
        SectionErrorCase{"mask64", statistics_bytes(64), "statistics computed_mask 0x00000040 has reserved bits set"},
        SectionErrorCase{"reserved", statistics_bytes(63).set(4, 1), "reserved field 'statistics._reserved' must be 0x00"},
        SectionErrorCase{"mask_before_reserved", statistics_bytes(64).set(4, 1),
                         "statistics computed_mask 0x00000040 has reserved bits set"},
        SectionErrorCase{"reserved2", statistics_bytes(63).set(71, 1),
                         "reserved field 'statistics._reserved2' must be 0x00"},
        SectionErrorCase{"cut_in_last_word", [] {
                           Bytes b = statistics_bytes(1);
                           // At 71 bytes the last word at 68 needs 4 with 3 left, so the whole
                           // field is reported, not the single missing byte.
                           b.vec.resize(71);
                           return b;
                         }(),
                         "descriptor truncated: need 4 bytes at offset 68, have 3"},
        SectionErrorCase{"cut_in_stddev", [] {
                           Bytes b = statistics_bytes(1);
                           // At 60 bytes the read fails at stddev (offset 56, 8 needed, 4 left),
                           // after the earlier fields have already been read.
                           b.vec.resize(60);
                           return b;
                         }(),
                         "descriptor truncated: need 8 bytes at offset 56, have 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The defaulted operator== compares doubles with IEEE ==. A NaN field therefore makes even an
// exact copy unequal, and 0.0 equals -0.0.
TEST(Statistics, NanMakesSectionUnequalToItselfAndZerosCompareEqual) {
  Statistics a;
  a.value_min = std::numeric_limits<double>::quiet_NaN();
  const Statistics copy = a;
  EXPECT_FALSE(a == copy);
  Statistics z1, z2;
  z1.value_mean = 0.0;
  z2.value_mean = -0.0;
  EXPECT_TRUE(z1 == z2);
}

TEST(Statistics, NonZeroBooleanBytesReadAsTrue) {
  Bytes b = statistics_bytes(0x20);
  // Bytes 66 and 67 are has_nan and has_inf. Any non-zero byte, here 0x02 and 0x80, decodes to
  // true.
  b.set(66, 0x02).set(67, 0x80);
  ByteCursor c(b.vec, b.vec.size());
  auto s = Statistics::decode_from(c);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_nan);
  EXPECT_TRUE(s->has_inf);
}

struct PackingCase {
  std::uint32_t bit_width;
  std::uint8_t packing;
  bool ok;
};

class ExtensionPacking : public ::testing::TestWithParam<PackingCase> {};

TEST_P(ExtensionPacking, MatchesWidth) {
  const auto [width, packing, ok] = GetParam();
  // The other fields pass the integer field rules, so only the packing rule decides the result.
  auto r = ExtensionTypeDescriptor::create(width, packing, false, true, 0, 0, 0, 0, false, false);
  if (ok) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::extension_type_packing_invalid(width, packing));
  }
}

// Widths 1, 2 and 4 pass only with the factor that fills 8 bits. Widths 8, 12 and 64 pass with
// factor 1, and 8 fails with 2. Widths 0, 3, 6 and 7 fail.
INSTANTIATE_TEST_SUITE_P(Table, ExtensionPacking,
                         ::testing::Values(PackingCase{12, 1, true}, PackingCase{1, 8, true}, PackingCase{2, 4, true},
                                           PackingCase{4, 2, true}, PackingCase{8, 1, true}, PackingCase{64, 1, true},
                                           PackingCase{6, 1, false}, PackingCase{6, 4, false},
                                           PackingCase{0, 1, false}, PackingCase{3, 1, false},
                                           PackingCase{7, 1, false}, PackingCase{4, 1, false},
                                           PackingCase{8, 2, false}));

TEST(ExtensionType, FieldRulesInOrder) {
  auto e = [](auto r) { return r ? std::string("ok") : r.error().display(); };
  // This call breaks both the sign_bits rule and the float signedness rule. The sign_bits error is
  // reported, so that rule is checked first.
  EXPECT_EQ(e(ExtensionTypeDescriptor::create(8, 1, true, true, 2, 0, 0, 0, false, false)),
            "extension type field invalid: sign_bits must be 0 or 1");
  EXPECT_EQ(e(ExtensionTypeDescriptor::create(8, 1, true, true, 1, 4, 3, 7, true, false)),
            "extension type field invalid: is_signed must be false for float types; a float's sign is carried by "
            "sign_bits");
  EXPECT_EQ(e(ExtensionTypeDescriptor::create(8, 1, false, true, 0, 0, 0, 1, false, false)),
            "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for "
            "integer types");
  EXPECT_EQ(e(ExtensionTypeDescriptor::create(8, 1, true, false, 1, 4, 3, 7, true, false)), "ok");
}

// Layout by offset: bit_width 0, packing 4, is_float 5, is_signed 6, sign, exponent and mantissa
// bits 7 to 9, reserved u16 at 10, exponent_bias 12, has_nan 16, has_inf 17, second reserved u16
// at 18, 20 bytes in all.
Bytes extension_bytes(bool is_float, bool is_signed) {
  Bytes b;
  b.u32(12).u8(1).u8(is_float).u8(is_signed).u8(1).u8(5).u8(6).u16(0).u32(15).u8(1).u8(0).u16(0);
  return b;
}

TEST(ExtensionType, ReadSectionSkipsFieldRulesAndRoundTrips) {
  const Bytes b = extension_bytes(true, true);  // refused by create, accepted on reading
  ByteCursor c(b.vec, b.vec.size());
  auto d = ExtensionTypeDescriptor::decode_from(c);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->exponent_bias, 15u);
  EXPECT_TRUE(d->is_signed);
  EXPECT_EQ(testing::written([&](ByteWriter& w) { d->encode_into(w); }), b.vec);
}

class ExtensionErrors : public ::testing::TestWithParam<SectionErrorCase> {};

TEST_P(ExtensionErrors, ReportsFirstFailure) {
  EXPECT_EQ(decode_error(GetParam().bytes, [](ByteCursor& c) { return ExtensionTypeDescriptor::decode_from(c); }),
            GetParam().error);
}

// The packing row also sets reserved byte 10, and only the packing error is reported. Bytes 11 and
// 19 are the high bytes of the two reserved u16 fields.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtensionErrors,
    ::testing::Values(
        SectionErrorCase{"packing", extension_bytes(false, false).set(4, 2).set(10, 1),
                         "extension type packing invalid: bit_width=12, packing_factor=2"},
        SectionErrorCase{"reserved", extension_bytes(false, false).set(11, 1),
                         "reserved field 'ext_type._reserved' must be 0x00"},
        SectionErrorCase{"reserved2", extension_bytes(false, false).set(19, 1),
                         "reserved field 'ext_type._reserved2' must be 0x00"},
        SectionErrorCase{"cut", [] {
                           Bytes b = extension_bytes(false, false);
                           // 13 bytes end one byte into exponent_bias, which starts at 12 and
                           // needs 4.
                           b.vec.resize(13);
                           return b;
                         }(),
                         "descriptor truncated: need 4 bytes at offset 12, have 1"}),
    [](const auto& info) { return std::string(info.param.name); });

class MemberErrors : public ::testing::TestWithParam<SectionErrorCase> {};

TEST_P(MemberErrors, ReportsFirstFailure) {
  EXPECT_EQ(decode_error(GetParam().bytes, [](ByteCursor& c) { return CompositeMemberDescriptor::decode_from(c); }),
            GetParam().error);
}

// A lone role byte of 2 reports the role, not the missing reserved bytes. The 15 reserved bytes
// are read as one block: with 5 present the cut is reported as 15 at offset 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MemberErrors,
    ::testing::Values(
        SectionErrorCase{"base", Bytes().u8(1).zeros(15), "ok"},
        SectionErrorCase{"role_before_cut", Bytes().u8(2),
                         "invalid composite member_role: 0x02 (MUST be 0x00 correction or 0x01 base)"},
        SectionErrorCase{"empty", Bytes(), "descriptor truncated: need 1 bytes at offset 0, have 0"},
        SectionErrorCase{"reserved_cut", Bytes().u8(0).zeros(5), "descriptor truncated: need 15 bytes at offset 1, have 5"},
        SectionErrorCase{"reserved", Bytes().u8(0).zeros(14).u8(9),
                         "reserved field 'composite_member._reserved' must be 0x00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shard, CreateRefusesUnequalLengths) {
  auto r = ShardDescriptor::create({4, 4}, {0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid shape or stride: shard: parent_shape.len() (2) != shard_offset.len() (1)");
}

TEST(Shard, BoundsPerDimensionSaturating) {
  const std::uint64_t shape3[] = {3};
  // Offset 2 plus extent 3 is 5, which fits parent 5 but not parent 4.
  EXPECT_TRUE(ShardDescriptor::create({5}, {2}).value().validate_against_shape(shape3));
  EXPECT_EQ(ShardDescriptor::create({4}, {2}).value().validate_against_shape(shape3).error().display(),
            "shard out of bounds on dim 0: offset 2 + size 3 > parent 4");
  const std::uint64_t dynamic[] = {8, kDynamic};
  EXPECT_TRUE(ShardDescriptor::create({8, kDynamic}, {0, 0}).value().validate_against_shape(dynamic));
  // A DYNAMIC extent saturates and so fits only a DYNAMIC parent.
  EXPECT_EQ(ShardDescriptor::create({8, kDynamic - 1}, {0, 1}).value().validate_against_shape(dynamic).error(),
            Error::shard_out_of_bounds(1, 1, kDynamic, kDynamic - 1));
}

TEST(Shard, DecodeReadsParentThenOffsetAndReportsCut) {
  const Bytes b = Bytes().u64(10).u64(20).u64(1).u64(2);
  ByteCursor c(b.vec, b.vec.size());
  auto s = ShardDescriptor::decode_from(c, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent_shape, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(s->shard_offset, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(testing::written([&](ByteWriter& w) { s->encode_into(w); }), b.vec);
  // A 30-byte limit covers both parent extents (0 to 16) and the first offset (16 to 24). The
  // second offset, at 24, needs 8 bytes with 6 left.
  ByteCursor cut(b.vec, 30);
  EXPECT_EQ(ShardDescriptor::decode_from(cut, 2).error(), Error::descriptor_truncated(24, 8, 6));
}

}  // namespace
}  // namespace tervox::core
