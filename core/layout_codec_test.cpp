/*
 * Tests the layout codec through tables. The round-trip suite encodes each layout at a given rank,
 * checks the byte count, decodes with the layout's own tag, and requires an equal descriptor with
 * the cursor at the end of the bytes. The decode-error and encode-error suites compare the exact
 * display text of the first failure, so they pin which check runs first. Separate tests fix the
 * byte order of composite and block-paged payloads and the depth limit on both sides. Bytes builds
 * little-endian inputs field by field.
 */
#include "core/layout_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/test_bytes.hpp"

namespace tervox::core {
namespace {

using testing::Bytes;

std::vector<std::byte> encode(const LayoutDescriptor& layout, std::uint32_t rank) {
  // If encoding fails, the test is marked failed, but whatever was written is still returned.
  return testing::written([&](ByteWriter& w) {
    auto r = encode_layout_payload(layout, rank, w);
    EXPECT_TRUE(r) << r.error().display();
  });
}

std::string decode_text(std::uint8_t tag, std::uint32_t rank, const Bytes& b) {
  ByteCursor c(b.vec, b.vec.size());
  auto r = decode_layout_payload(tag, rank, c, 0);
  // Success maps to "ok", so passing and failing cases share one expected-string column.
  return r ? std::string("ok") : r.error().display();
}

std::string encode_text(const LayoutDescriptor& layout, std::uint32_t rank) {
  // Stays "ok" unless encoding fails; the written bytes are discarded.
  std::string text = "ok";
  (void)testing::written([&](ByteWriter& w) {
    auto r = encode_layout_payload(layout, rank, w);
    if (!r) text = r.error().display();
  });
  return text;
}

// A chain of `levels` tiled levels, each nesting the next; the innermost is row-major inside.
TiledLayout tiled_chain(int levels, std::uint32_t rank) {
  std::optional<TiledLayout> inner;
  // Levels are built from the innermost outward. Each level is outer-strided with strides
  // 100+level and tiles of 2+level, so each level differs. The innermost level has inner strides
  // of -3, and every other level nests the one built before it.
  for (int level = levels - 1; level >= 0; --level) {
    // 0x04 marks that the level wraps the level built in the previous iteration.
    const std::uint8_t inner_byte = inner ? 0x04 : 0x03;
    std::optional<std::vector<std::int64_t>> inner_strides;
    if (!inner) inner_strides = std::vector<std::int64_t>(rank, -3);
    inner = TiledLayout::create(std::vector<std::uint64_t>(rank, 2 + level), 0x03, inner_byte,
                                std::vector<std::int64_t>(rank, 100 + level), std::move(inner_strides),
                                std::move(inner))
                .value();
  }
  return *inner;
}

struct RoundTripCase {
  const char* name;
  LayoutDescriptor layout;
  std::uint32_t rank;
  // The expected encoded length in bytes.
  std::size_t payload_size;
};

class LayoutRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LayoutRoundTrip, WritesTableSizeAndReadsBackEqual) {
  const auto& p = GetParam();
  const auto bytes = encode(p.layout, p.rank);
  EXPECT_EQ(bytes.size(), p.payload_size);
  ByteCursor c(bytes, bytes.size());
  auto back = decode_layout_payload(p.layout.tag(), p.rank, c, 0);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p.layout);
  // Requires the decoder to consume exactly the bytes the encoder wrote.
  EXPECT_EQ(c.position(), bytes.size());
}

// Worked sizes: strided 3×8 = 24; tiled at rank 2 is 16 + 4 = 20; each chained level is 16 + 4 +
// 16 outer strides, plus 16 inner strides at the innermost; Morton 2×4 = 8; CSF 8 + 12 + 8 = 28;
// block-paged is 32 at any rank; private is 8 + 4 + 2 = 14. The rank-0 cases show payloads that do
// not depend on rank.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutRoundTrip,
    ::testing::Values(
        RoundTripCase{"row_major", RowMajorLayout{}, 2, 0}, RoundTripCase{"col_major", ColMajorLayout{}, 0, 0},
        RoundTripCase{"strided", StridedLayout{{-1, 0, 7}}, 3, 24},
        RoundTripCase{"tiled", TiledLayout::create({4, 8}, 0x01, 0x02, std::nullopt, std::nullopt, std::nullopt).value(),
                      2, 20},
        RoundTripCase{"tiled_eight_levels", tiled_chain(8, 2), 2, 8 * (16 + 4 + 16) + 16},
        RoundTripCase{"morton", MortonLayout::create({3, 64}).value(), 2, 8},
        RoundTripCase{"coo", CooLayout{0x0102030405060708, true}, 2, 16}, RoundTripCase{"csr", CsrLayout{9}, 2, 16},
        RoundTripCase{"csc", CscLayout{0}, 2, 16}, RoundTripCase{"csf", CsfLayout{5, {2, 0, 1}}, 3, 28},
        RoundTripCase{"block_paged", BlockPagedLayout{16, 1000, 0, 4, 2, 7, 1}, 3, 32},
        RoundTripCase{"block_paged_no_layer", BlockPagedLayout{16, 1000, 0, 4, 0, std::nullopt, 0}, 3, 32},
        RoundTripCase{"composite", CompositeLayout{CompositionRule::overlay(CombineOp::Add), 3}, 2, 8},
        RoundTripCase{"composite_group", CompositeLayout{CompositionRule::group(), 0}, 0, 8},
        RoundTripCase{"hilbert", HilbertLayout::create(3, 2).value(), 2, 8},
        RoundTripCase{"private", PrivateExtensionLayout::create(0xF7, 42, {std::byte{1}, std::byte{2}}).value(), 1, 14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutEncode, CompositeAndBlockPagedFieldOrder) {
  // Fixes the composite layout: two rule bytes, two zero bytes, then the count in little-endian
  // order.
  EXPECT_EQ(encode(CompositeLayout{CompositionRule::overlay(CombineOp::Replace), 0x01020304}, 1),
            Bytes().raw({0x02, 0x01, 0x00, 0x00}).u32(0x01020304).vec);
  // Fixes the block-paged field order; the absent layer index appears on the wire as 0xFFFFFFFF.
  EXPECT_EQ(encode(BlockPagedLayout{0x11, 0x22, 0, 0x33, 1, std::nullopt, 1}, 3),
            Bytes().u32(0x11).u64(0x22).u32(0).u32(0x33).u8(1).u32(0xFFFFFFFF).u8(1).zeros(6).vec);
}

struct ErrorCase {
  const char* name;
  std::uint8_t tag;
  std::uint32_t rank;
  Bytes bytes;
  std::string error;
};

class LayoutDecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LayoutDecodeErrors, FirstFailureWithExactText) {
  const auto& p = GetParam();
  // Compares full display text, so both the kind of error and the check that fires first are
  // pinned.
  EXPECT_EQ(decode_text(p.tag, p.rank, p.bytes), p.error);
}

// One rank-1 level of 12 bytes: an 8-byte tile extent of 2, the outer and inner bytes at offsets 8
// and 9, and reserved bytes at 10 and 11. Any strides start at offset 12.
Bytes tiled_level(std::uint8_t outer, std::uint8_t inner) { return Bytes().u64(2).u8(outer).u8(inner).zeros(2); }

Bytes nine_levels() {
  Bytes b;
  // The first eight levels nest the next one through inner byte 0x04, and the ninth ends the chain
  // with 0x01. The ninth is decoded at depth 8 and is refused.
  for (int i = 0; i < 9; ++i) b.u64(2).u8(0x01).u8(i < 8 ? 0x04 : 0x01).zeros(2);
  return b;
}

// Traces: strided_cut reads one stride, then needs 8 bytes at offset 8 with only 3 left.
// composite_rule_cut has 5 bytes, so the count needs 4 bytes at offset 4 with 1 left. private_cut
// reads id and length (offset 12), then needs 5 bytes with 4 left. bp_kv_role_before_cut stops
// after the role yet reports the role. composite_combine_op_first shows the rule check winning
// over the open marker. hilbert_rank_not_compared passes with rank 5.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutDecodeErrors,
    ::testing::Values(
        ErrorCase{"tag00", 0x00, 1, Bytes(), "invalid layout tag: 0x00 is permanently reserved"},
        ErrorCase{"tagFF", 0xFF, 1, Bytes(), "invalid layout tag: 0xFF is permanently reserved"},
        ErrorCase{"tag0C", 0x0C, 1, Bytes(), "reserved layout tag: 0x0C is reserved for future specification versions"},
        ErrorCase{"tag41", 0x41, 1, Bytes(), "reserved layout tag: 0x41 is reserved for future specification versions"},
        ErrorCase{"row_major_from_nothing", 0x01, 3, Bytes(), "ok"},
        ErrorCase{"strided_cut", 0x03, 2, Bytes().i64(1).zeros(3), "descriptor truncated: need 8 bytes at offset 8, have 3"},
        ErrorCase{"morton_rank0", 0x05, 0, Bytes(), "invalid layout descriptor: morton_bits must not be empty"},
        ErrorCase{"morton_zero", 0x05, 2, Bytes().u32(3).u32(0), "invalid layout descriptor: morton_bits[1] must be > 0, got 0"},
        ErrorCase{"coo_sorted5", 0x06, 2, Bytes().u64(1).u8(5).zeros(7), "ok"},
        ErrorCase{"coo_reserved", 0x06, 2, Bytes().u64(1).u8(0).zeros(6).u8(1), "reserved field 'coo._reserved' must be 0x00"},
        ErrorCase{"csr_reserved", 0x07, 2, Bytes().u64(1).zeros(7).u8(1), "reserved field 'csr._reserved' must be 0x00"},
        ErrorCase{"csc_reserved", 0x08, 2, Bytes().u64(1).u8(1).zeros(7), "reserved field 'csc._reserved' must be 0x00"},
        ErrorCase{"csf_reserved_before_order", 0x09, 3, Bytes().u64(1).u32(0).u32(0).u32(9).u8(1).zeros(7),
                  "reserved field 'csf._reserved' must be 0x00"},
        ErrorCase{"csf_duplicate", 0x09, 3, Bytes().u64(1).u32(0).u32(2).u32(2).zeros(8),
                  "invalid layout descriptor: csf: mode_order contains duplicate value 2"},
        ErrorCase{"csf_range", 0x09, 3, Bytes().u64(1).u32(0).u32(1).u32(3).zeros(8),
                  "invalid layout descriptor: csf: mode_order[2]=3 out of range [0, 3)"},
        ErrorCase{"bp_kv_role_before_cut", 0x0A, 3, Bytes().u32(16).u64(8).u32(0).u32(1).u8(3),
                  "invalid layout descriptor: block-paged: unknown kv_role byte 0x03"},
        ErrorCase{"bp_index_type", 0x0A, 3, Bytes().u32(16).u64(8).u32(0).u32(1).u8(2).u32(0xFFFFFFFF).u8(2),
                  "invalid layout descriptor: block-paged: unknown block_table_index_type byte 0x02"},
        ErrorCase{"bp_reserved", 0x0A, 3, Bytes().u32(16).u64(8).u32(0).u32(1).u8(2).u32(0).u8(0).zeros(5).u8(1),
                  "reserved field 'block_paged._reserved' must be 0x00"},
        ErrorCase{"composite_reserved", 0x0B, 2, Bytes().raw({0x01, 0x00, 0x00, 0x01}).u32(2),
                  "reserved field 'composite._reserved' must be 0x00"},
        ErrorCase{"composite_combine_op_first", 0x0B, 2, Bytes().raw({0x01, 0x01, 0x00, 0x00}).u32(0xFFFFFFFF),
                  "invalid combine_op 0x01 for composition rule 0x01"},
        ErrorCase{"composite_open", 0x0B, 2, Bytes().raw({0x01, 0x00, 0x00, 0x00}).u32(0xFFFFFFFF),
                  "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
        ErrorCase{"composite_rule_cut", 0x0B, 2, Bytes().raw({0x01, 0x00, 0x00, 0x00}).u8(0),
                  "descriptor truncated: need 4 bytes at offset 4, have 1"},
        ErrorCase{"hilbert_order", 0x40, 2, Bytes().u32(0).u32(1), "invalid layout descriptor: hilbert_order must be > 0"},
        ErrorCase{"hilbert_rank_not_compared", 0x40, 5, Bytes().u32(3).u32(2), "ok"},
        ErrorCase{"tiled_reserved", 0x04, 1, tiled_level(0x01, 0x01).set(11, 1), "reserved field 'tiled._reserved' must be 0x00"},
        ErrorCase{"tiled_outer_byte", 0x04, 1, tiled_level(0x04, 0x01),
                  "invalid layout descriptor: outer_layout 0x04 is invalid: must be 0x01, 0x02, or 0x03"},
        ErrorCase{"tiled_zero_tile", 0x04, 2, Bytes().u64(8).u64(0).u8(1).u8(1).zeros(2),
                  "invalid layout descriptor: tile_shape[1] must be > 0, got 0"},
        ErrorCase{"tiled_rank0", 0x04, 0, Bytes().u8(1).u8(1).zeros(2), "invalid layout descriptor: tile_shape must not be empty"},
        ErrorCase{"tiled_strides_cut", 0x04, 1, tiled_level(0x03, 0x01).zeros(4),
                  "descriptor truncated: need 8 bytes at offset 12, have 4"},
        ErrorCase{"tiled_ninth_level", 0x04, 1, nine_levels(),
                  "layout nesting depth exceeds the implementation limit of 8 levels"},
        ErrorCase{"private_cut", 0xF0, 1, Bytes().u64(1).u32(5).zeros(4), "descriptor truncated: need 5 bytes at offset 12, have 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutDecode, DepthAboveSevenIsRefusedBeforeReading) {
  const Bytes none;
  ByteCursor c(none.vec, 0);
  // The cursor is empty, so getting the depth error rather than a truncation error shows nothing
  // was read.
  EXPECT_EQ(decode_layout_payload(0x01, 1, c, 8).error(), Error::subpaving_nesting_too_deep());
  EXPECT_EQ(decode_tiled(c, 1, 8).error(), Error::subpaving_nesting_too_deep());
}

TEST(LayoutDecode, IsSortedReadsNonZeroAsTrue) {
  const Bytes b = Bytes().u64(1).u8(5).zeros(7);
  ByteCursor c(b.vec, b.vec.size());
  // Byte 5 decodes as true, not as an error.
  EXPECT_TRUE(decode_layout_payload(0x06, 2, c, 0).value().get_if<CooLayout>()->is_sorted);
}

struct EncodeErrorCase {
  const char* name;
  LayoutDescriptor layout;
  std::uint32_t rank;
  std::string error;
};

class LayoutEncodeErrors : public ::testing::TestWithParam<EncodeErrorCase> {};

TEST_P(LayoutEncodeErrors, RefusesWhatCouldNotBeRead) {
  // Each case builds a descriptor that the decoder could not read back and expects the encoder to
  // refuse it.
  EXPECT_EQ(encode_text(GetParam().layout, GetParam().rank), GetParam().error);
}

// csf_duplicate has the right length, so the permutation check fires. tiled_nested_strides puts a
// one-element strides list on the nested level, showing every level is checked. unknown shows that
// an UnknownLayout can never be encoded. bp_layer_marker shows a present index equal to the absent
// marker is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutEncodeErrors,
    ::testing::Values(
        EncodeErrorCase{"csf_short", CsfLayout{1, {0, 1}}, 3,
                        "invalid layout descriptor: csf encode: mode_order.len() (2) != rank (3); call "
                        "validate_against_shape before encoding"},
        EncodeErrorCase{"csf_duplicate", CsfLayout{1, {0, 0, 1}}, 3,
                        "invalid layout descriptor: csf: mode_order contains duplicate value 0"},
        EncodeErrorCase{"strided_long", StridedLayout{{1, 2, 3}}, 2,
                        "invalid layout descriptor: strided encode: strides.len() (3) != rank (2); call "
                        "validate_against_shape before encoding"},
        EncodeErrorCase{"morton_short", MortonLayout::create({3}).value(), 2,
                        "invalid layout descriptor: morton encode: morton_bits.len() (1) != rank (2); call "
                        "validate_against_shape before encoding"},
        EncodeErrorCase{"tiled_shape", TiledLayout::create({4}, 0x01, 0x01, std::nullopt, std::nullopt, std::nullopt).value(),
                        2,
                        "invalid layout descriptor: tiled encode: tile_shape.len() (1) != rank (2); call "
                        "validate_against_shape before encoding"},
        EncodeErrorCase{"tiled_nested_strides",
                        TiledLayout::create({4, 4}, 0x01, 0x04, std::nullopt, std::nullopt,
                                            TiledLayout::create({2, 2}, 0x01, 0x03, std::nullopt,
                                                                std::vector<std::int64_t>{1}, std::nullopt)
                                                .value())
                            .value(),
                        2,
                        "invalid layout descriptor: tiled encode: inner_strides.len() (1) != rank (2); call "
                        "validate_against_shape before encoding"},
        EncodeErrorCase{"unknown", UnknownLayout::create(0x0C, {std::byte{1}}).value(), 1,
                        "unknown layout tag: 0x0C is not recognized by this implementation"},
        EncodeErrorCase{"composite_open", CompositeLayout{CompositionRule::partition(), 0xFFFFFFFF}, 1,
                        "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
        EncodeErrorCase{"bp_kv_role", BlockPagedLayout{16, 8, 0, 1, 3, std::nullopt, 0}, 3,
                        "invalid layout descriptor: block-paged: unknown kv_role byte 0x03"},
        EncodeErrorCase{"bp_index_type", BlockPagedLayout{16, 8, 0, 1, 0, std::nullopt, 2}, 3,
                        "invalid layout descriptor: block-paged: unknown block_table_index_type byte 0x02"},
        EncodeErrorCase{"bp_layer_marker", BlockPagedLayout{16, 8, 0, 1, 0, 0xFFFFFFFF, 0}, 3,
                        "invalid layout descriptor: block-paged: layer_index 0xFFFFFFFF is reserved to mark an absent "
                        "layer index"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutEncode, TiledDepthAboveSevenWritesNothing) {
  const auto out = testing::written(
      [](ByteWriter& w) { EXPECT_EQ(encode_tiled(tiled_chain(1, 1), 1, w, 8).error(), Error::subpaving_nesting_too_deep()); });
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tervox::core
