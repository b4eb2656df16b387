/*
 * Checks the element-type table against an independently written copy of the expected facts, then
 * tests extension construction, wire-tag classification and byte sizes. NamedTypesInOrder walks
 * named_element_kinds in order, so a reordered table or a wrong row fails at the kind concerned.
 * The parameterised suites probe tags on each side of the range boundaries and counts near 2^64
 * for each packing. Failures are checked by error code, and a few by their full display text.
 */
#include "core/element_type.hpp"

#include "core/test_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tervox::core {
namespace {

// Expected facts, written out independently of the implementation's table.
struct TypeRow {
  std::uint8_t tag;
  const char* name;
  const char* debug;
  // Width, bytes, alignment and tier, followed by the float, signed, integer and sub-byte flags,
  // in the same order as ElementInfo.
  std::uint32_t bits, bytes, align, tier;
  bool fl, sg, in, sub;
};

// Row i is for the i-th named kind; the loop below relies on this order.
const TypeRow kTypes[] = {
    {0x01, "float16", "Float16", 16, 2, 2, 1, true, true, false, false},
    {0x02, "bfloat16", "BFloat16", 16, 2, 2, 1, true, true, false, false},
    {0x03, "float32", "Float32", 32, 4, 4, 1, true, true, false, false},
    {0x04, "float64", "Float64", 64, 8, 8, 1, true, true, false, false},
    {0x10, "int8", "Int8", 8, 1, 1, 1, false, true, true, false},
    {0x11, "uint8", "Uint8", 8, 1, 1, 1, false, false, true, false},
    {0x12, "int16", "Int16", 16, 2, 2, 1, false, true, true, false},
    {0x13, "uint16", "Uint16", 16, 2, 2, 1, false, false, true, false},
    {0x14, "int32", "Int32", 32, 4, 4, 1, false, true, true, false},
    {0x15, "uint32", "Uint32", 32, 4, 4, 1, false, false, true, false},
    {0x16, "int64", "Int64", 64, 8, 8, 1, false, true, true, false},
    {0x17, "uint64", "Uint64", 64, 8, 8, 1, false, false, true, false},
    {0x20, "bool", "Bool", 1, 1, 1, 1, false, false, false, true},
    {0x40, "float8_e4m3", "Float8E4M3", 8, 1, 1, 2, true, true, false, false},
    {0x41, "float8_e5m2", "Float8E5M2", 8, 1, 1, 2, true, true, false, false},
    {0x42, "float8_e8m0", "Float8E8M0", 8, 1, 1, 2, true, false, false, false},
    {0x43, "float4_e2m1", "Float4E2M1", 4, 1, 1, 2, true, true, false, true},
    {0x44, "float6_e2m3", "Float6E2M3", 6, 3, 1, 2, true, true, false, true},
    {0x45, "float6_e3m2", "Float6E3M2", 6, 3, 1, 2, true, true, false, true},
    {0x46, "float128", "Float128", 128, 16, 16, 2, true, true, false, false},
    {0x48, "int4", "Int4", 4, 1, 1, 2, false, true, true, true},
    {0x49, "uint4", "Uint4", 4, 1, 1, 2, false, false, true, true},
    {0x4A, "int2", "Int2", 2, 1, 1, 2, false, true, true, true},
    {0x4B, "uint2", "Uint2", 2, 1, 1, 2, false, false, true, true},
    {0x50, "complex64", "Complex64", 64, 8, 4, 2, true, true, false, false},
    {0x51, "complex128", "Complex128", 128, 16, 8, 2, true, true, false, false},
};

TEST(ElementTypeTable, NamedTypesInOrder) {
  // An extra or missing row would misalign every comparison after it, so the loop stops here
  // first.
  ASSERT_EQ(std::size(kTypes), kNamedElementKindCount);
  for (std::size_t i = 0; i < kNamedElementKindCount; ++i) {
    const TypeRow& r = kTypes[i];
    SCOPED_TRACE(r.name);
    // The ElementKind converts implicitly to an ElementType.
    const ElementType t = named_element_kinds()[i];
    auto from = ElementType::from_tag(r.tag);
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(*from, t);
    EXPECT_EQ(t.tag(), r.tag);
    EXPECT_EQ(t.name(), r.name);
    EXPECT_EQ(t.debug(), r.debug);
    EXPECT_EQ(t.bit_width(), r.bits);
    EXPECT_EQ(t.element_bytes(), r.bytes);
    EXPECT_EQ(t.element_alignment(), r.align);
    EXPECT_EQ(t.tier(), r.tier);
    // Tier 1 holds exactly the named tags below 0x40.
    EXPECT_EQ(t.tier() == 1, r.tag < 0x40);
    EXPECT_EQ(t.is_float(), r.fl);
    EXPECT_EQ(t.is_signed(), r.sg);
    EXPECT_EQ(t.is_integer(), r.in);
    EXPECT_EQ(t.is_sub_byte(), r.sub);
    EXPECT_FALSE(t.is_extension());
    // One element takes element_bytes bytes for every named type. Bool, 4-bit and 2-bit types
    // round up to one byte, and a 6-bit value to three (ceil(1/4) × 3).
    EXPECT_EQ(buffer_size_bytes(t, 1), r.bytes);
  }
}

TEST(ElementTypeTable, Extension) {
  auto t = ElementType::extension(0xF0);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->is_extension());
  EXPECT_EQ(t->tag(), 0xF0);
  EXPECT_EQ(t->name(), "extension");
  EXPECT_EQ(t->debug(), "Extension(240)");
  // Extension reports the placeholder width 0, bytes 0 and alignment 1.
  EXPECT_EQ(t->bit_width(), 0u);
  EXPECT_EQ(t->element_bytes(), 0u);
  EXPECT_EQ(t->element_alignment(), 1u);
  EXPECT_EQ(t->tier(), 2);
  EXPECT_FALSE(t->is_float() || t->is_signed() || t->is_integer() || t->is_sub_byte());
  EXPECT_EQ(*t, *ElementType::extension(0xF0));
  // Equality compares the tag as well as the kind.
  EXPECT_NE(*t, *ElementType::extension(0xFE));
  // Built from the kind alone it still carries a private tag, never 0x00.
  EXPECT_EQ(ElementType(ElementKind::Extension).tag(), 0xF0);
  EXPECT_EQ(ElementType(ElementKind::Extension), *t);
}

TEST(ElementTypeTable, ExtensionOutsidePrivateRangeIsRefused) {
  // The invalid ends 0x00 and 0xFF, a named tag and the tag just below the private range are all
  // refused.
  for (int tag : {0x00, 0x03, 0xEF, 0xFF}) {
    auto t = ElementType::extension(static_cast<std::uint8_t>(tag));
    ASSERT_FALSE(t.has_value()) << tag;
    EXPECT_EQ(t.error().code(), ErrorCode::UnsupportedElementType);
  }
  EXPECT_EQ(ElementType::extension(0x03).error().display(),
            "unsupported element type: extension type tag 0x03 is outside the private range 0xF0\u20130xFE");
}

struct TagCase {
  int tag;
  int error;  // -1: accepted
};

class FromTag : public testing::TestWithParam<TagCase> {};

// Expected error numbers 27-29 are InvalidTypeTag, ReservedTypeTag and UnknownTypeTag, as numbered
// on from_tag. An accepted tag must round-trip through tag().
TEST_P(FromTag, Classifies) {
  const auto tag = static_cast<std::uint8_t>(GetParam().tag);
  auto r = ElementType::from_tag(tag);
  test::expect_byte_outcome(r, GetParam().error, tag);
  if (r) {
    EXPECT_EQ(r->tag(), tag);
  }
}

// Cases sit at range edges. Named 0x46 and 0x48 flank reserved 0x47, unknown 0x7F sits beside
// reserved 0x80, and reserved 0xEF sits beside private 0xF0. Unknown gaps are probed around the
// named groups, at 0x05, 0x0F, 0x18, 0x4C and 0x52.
INSTANTIATE_TEST_SUITE_P(
    Tags, FromTag,
    testing::Values(TagCase{0x00, 27}, TagCase{0xFF, 27}, TagCase{0x46, -1}, TagCase{0x47, 28}, TagCase{0x48, -1},
                    TagCase{0x80, 28}, TagCase{0xEF, 28}, TagCase{0x7F, 29}, TagCase{0x05, 29}, TagCase{0x0F, 29},
                    TagCase{0x18, 29}, TagCase{0x1F, 29}, TagCase{0x21, 29}, TagCase{0x3F, 29},
                    TagCase{0x4C, 29}, TagCase{0x4F, 29}, TagCase{0x52, 29}, TagCase{0xF0, -1},
                    TagCase{0xFE, -1}));

TEST(FromTag, PrivateTagIsExtension) {
  // 0xF5 lies inside 0xF0-0xFE, so it decodes to Extension rather than an error.
  EXPECT_EQ(ElementType::from_tag(0xF5)->kind(), ElementKind::Extension);
  EXPECT_EQ(ElementType::from_tag(0x47).error().display(),
            "reserved type tag: 0x47 is reserved for future specification versions");
}

struct SizeCase {
  ElementKind kind;
  std::uint64_t count;
  std::uint64_t bytes;
};

class BufferSize : public testing::TestWithParam<SizeCase> {};

// The ElementKind in each case converts to ElementType on the call.
TEST_P(BufferSize, Packs) { EXPECT_EQ(buffer_size_bytes(GetParam().kind, GetParam().count), GetParam().bytes); }

constexpr std::uint64_t kMax = UINT64_MAX;

// Worked cases: Int2 with 5 gives ceil(5/4) = 2, Float4E2M1 with 3 gives 2, and Complex64 with 3
// gives 3 × 8 = 24.
INSTANTIATE_TEST_SUITE_P(
    Counts, BufferSize,
    testing::Values(SizeCase{ElementKind::Bool, 9, 2}, SizeCase{ElementKind::Bool, 8, 1},
                    SizeCase{ElementKind::Bool, 0, 0}, SizeCase{ElementKind::Float6E2M3, 5, 6},
                    SizeCase{ElementKind::Float6E3M2, 4, 3}, SizeCase{ElementKind::Int2, 5, 2},
                    SizeCase{ElementKind::Uint2, 0, 0}, SizeCase{ElementKind::Float4E2M1, 3, 2},
                    SizeCase{ElementKind::Uint4, 4, 2}, SizeCase{ElementKind::Float16, 3, 6},
                    SizeCase{ElementKind::Float32, 3, 12}, SizeCase{ElementKind::Complex64, 3, 24},
                    SizeCase{ElementKind::Complex128, 3, 48}, SizeCase{ElementKind::Float8E8M0, 7, 7},
                    // Near the top of the range the packed types still fit exactly.
                    SizeCase{ElementKind::Bool, kMax, kMax / 8 + 1},
                    SizeCase{ElementKind::Float6E2M3, kMax, (kMax / 4 + 1) * 3},
                    SizeCase{ElementKind::Uint8, kMax, kMax},
                    SizeCase{ElementKind::Float128, kMax / 16, kMax / 16 * 16}));

TEST(BufferSize, OverflowIsAnError) {
  // 2^62 elements × 4 bytes = 2^64, one past the largest value.
  auto r = buffer_size_bytes(ElementKind::Float32, (std::uint64_t{1} << 62));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidShape);
  EXPECT_EQ(r.error().display(),
            "invalid shape or stride: 4611686018427387904 elements of float32 need more than 2^64 - 1 bytes");
  // One count past the Float128 case: (kMax / 16 + 1) × 16 = 2^64 overflows.
  EXPECT_FALSE(buffer_size_bytes(ElementKind::Complex128, kMax / 16 + 1).has_value());
}

TEST(BufferSize, ExtensionHasNoSize) {
  // Even a valid extension type has no size here; its width is kept elsewhere.
  auto r = buffer_size_bytes(*ElementType::extension(0xF0), 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::UnsupportedElementType);
}

}  // namespace
}  // namespace tervox::core
