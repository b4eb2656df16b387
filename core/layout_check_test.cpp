/*
 * Table-driven tests for the layout checks. Each parameterized suite lists rows made of a name,
 * the inputs, and either null for acceptance or the exact error text expected. One TEST_P body per
 * suite runs every row through test::expect_text_outcome with the error code that checker gives.
 * Several rows break two rules at once to fix which rule is checked first. Helpers build the
 * checked layout classes through create and dereference the result, so they depend on arguments
 * create accepts.
 */
#include "core/layout_check.hpp"

#include "core/test_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervox::core {
namespace {

// Short name that keeps shapes with unknown extents readable in the tables, such as {D, 3}.
constexpr std::uint64_t D = kDynamic;

// One row of the shape suite. layout converts implicitly from any layout record, so rows can list
// RowMajorLayout{} or a helper's result directly.
struct ShapeCase {
  const char* name;
  LayoutDescriptor layout;
  std::vector<std::uint64_t> shape;
  const char* error;  // null: accepted
};

class ValidateAgainstShape : public testing::TestWithParam<ShapeCase> {};

// Every shape error is InvalidLayout, so only the expected text varies from row to row.
TEST_P(ValidateAgainstShape, ChecksInOrder) {
  const ShapeCase& c = GetParam();
  test::expect_text_outcome(c.layout.validate_against_shape(c.shape), ErrorCode::InvalidLayout, c.error);
}

// Row-major outer and inner layouts with no strides and no nested level: the plainest tiled level
// create accepts for a non-empty tile without zeros.
TiledLayout tiled(std::vector<std::uint64_t> tile) { return *TiledLayout::create(tile, 1, 1, {}, {}, {}); }
// Dereferencing assumes create succeeded, so the rows pass only non-empty bit lists without zeros,
// and Hilbert orders above 0 with rank at least 2.
MortonLayout morton(std::vector<std::uint32_t> bits) { return *MortonLayout::create(bits); }
HilbertLayout hilbert(std::uint32_t order, std::uint32_t rank) { return *HilbertLayout::create(order, rank); }
BlockPagedLayout paged(std::uint32_t page_size, std::uint32_t axis) {
  // Fields in declaration order: page_size, num_pages 8, paged_axis, num_seqs 2, kv_role 0, no
  // layer index, 32-bit table entries. Only page_size and paged_axis vary between rows.
  return BlockPagedLayout{page_size, 8, axis, 2, 0, std::nullopt, 0};
}

// Worked edges: morton({64}) uses the UINT64_MAX limit, so UINT64_MAX - 1 passes, while
// morton({63}) allows 2^63 but not 2^63 + 1. hilbert(64, 2) over {8} fails on rank before the
// order limit is looked at; over {8, 8} the order above 63 is refused. paged(0, 1) fails on rank
// with two extents and on the axis with three, before page size 0 is reached.
// CsfDuplicateBeforeRange shows the check walking positions one at a time.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ValidateAgainstShape,
    testing::Values(
        ShapeCase{"RowMajorScalar", RowMajorLayout{}, {}, nullptr},
        ShapeCase{"ColMajorDynamic", ColMajorLayout{}, {D, 3}, nullptr},
        ShapeCase{"PrivateAnything", *PrivateExtensionLayout::create(0xF0, 0, {}), {1, 2, 3, 4}, nullptr},
        ShapeCase{"UnknownAnything", *UnknownLayout::create(0x0C, {}), {}, nullptr},
        ShapeCase{"Strided", StridedLayout{{3, -1}}, {2, 3}, nullptr},
        ShapeCase{"StridedScalar", StridedLayout{}, {}, "strided layout cannot be used for rank-0 (scalar) tensors"},
        // The length is compared before the rank-0 rule.
        ShapeCase{"StridedLengthAtScalar", StridedLayout{{1}}, {},
                  "strided layout: strides.len() (1) != shape.rank() (0)"},
        ShapeCase{"StridedLength", StridedLayout{{1}}, {2, 2}, "strided layout: strides.len() (1) != shape.rank() (2)"},
        ShapeCase{"Tiled", tiled({4, 4}), {16, D}, nullptr},
        ShapeCase{"TiledLength", tiled({4}), {16, 16}, "tiled layout: tile_shape.len() (1) != shape.rank() (2)"},
        // tile_shape is never empty, so over a scalar the length rule is the one that fires.
        ShapeCase{"TiledLengthAtScalar", tiled({4}), {}, "tiled layout: tile_shape.len() (1) != shape.rank() (0)"},
        ShapeCase{"MortonFits", morton({3}), {8}, nullptr},
        ShapeCase{"MortonDynamic", morton({3}), {D}, nullptr},
        ShapeCase{"MortonTooLong", morton({3}), {9}, "Morton layout: shape[0] (9) > 2^morton_bits[0] (8)"},
        ShapeCase{"MortonSecondDim", morton({4, 3}), {16, 9}, "Morton layout: shape[1] (9) > 2^morton_bits[1] (8)"},
        ShapeCase{"Morton64Bits", morton({64}), {UINT64_MAX - 1}, nullptr},
        ShapeCase{"Morton63Bits", morton({63}), {(std::uint64_t{1} << 63) + 1},
                  "Morton layout: shape[0] (9223372036854775809) > 2^morton_bits[0] (9223372036854775808)"},
        ShapeCase{"MortonLength", morton({3, 3}), {8},
                  "Morton layout: morton_bits.len() (2) != shape.rank() (1)"},
        ShapeCase{"MortonLengthBeforeExtent", morton({3, 3}), {9},
                  "Morton layout: morton_bits.len() (2) != shape.rank() (1)"},
        ShapeCase{"Coo", CooLayout{}, {5}, nullptr},
        ShapeCase{"CooScalar", CooLayout{}, {}, "COO layout cannot be used for rank-0 (scalar) tensors"},
        ShapeCase{"Csr", CsrLayout{}, {3, 4}, nullptr},
        ShapeCase{"CsrRank3", CsrLayout{}, {3, 4, 5}, "CSR layout requires rank 2, got rank 3"},
        ShapeCase{"CscRank1", CscLayout{}, {3}, "CSC layout requires rank 2, got rank 1"},
        ShapeCase{"CsfPermutation", CsfLayout{0, {2, 0, 1}}, {2, 3, 4}, nullptr},
        ShapeCase{"CsfRank2", CsfLayout{0, {0, 1}}, {2, 3}, "CSF layout requires rank >= 3, got rank 2"},
        ShapeCase{"CsfRankBeforeLength", CsfLayout{0, {0, 1, 2}}, {2, 3}, "CSF layout requires rank >= 3, got rank 2"},
        ShapeCase{"CsfLength", CsfLayout{0, {0, 1}}, {2, 3, 4}, "CSF layout: mode_order.len() (2) != shape.rank() (3)"},
        ShapeCase{"CsfLengthBeforePermutation", CsfLayout{0, {0, 0}}, {2, 3, 4},
                  "CSF layout: mode_order.len() (2) != shape.rank() (3)"},
        ShapeCase{"CsfDuplicate", CsfLayout{0, {0, 0, 1}}, {2, 3, 4}, "CSF layout: mode_order contains duplicate value 0"},
        ShapeCase{"CsfOutOfRange", CsfLayout{0, {0, 1, 3}}, {2, 3, 4},
                  "CSF layout: mode_order[2]=3 out of range [0, 3)"},
        // One pass per position: the duplicate at position 1 comes before the range fault at 2.
        ShapeCase{"CsfDuplicateBeforeRange", CsfLayout{0, {1, 1, 7}}, {2, 3, 4},
                  "CSF layout: mode_order contains duplicate value 1"},
        ShapeCase{"CsfRangeBeforeDuplicate", CsfLayout{0, {9, 1, 1}}, {2, 3, 4},
                  "CSF layout: mode_order[0]=9 out of range [0, 3)"},
        ShapeCase{"BlockPaged", paged(16, 0), {4, 8, D}, nullptr},
        ShapeCase{"BlockPagedRank", paged(0, 1), {4, 8}, "block-paged layout requires rank 3, got rank 2"},
        ShapeCase{"BlockPagedAxisFirst", paged(0, 1), {4, 8, 2}, "block-paged layout: paged_axis must be 0, got 1"},
        ShapeCase{"BlockPagedPageSize", paged(0, 0), {4, 8, 2}, "block-paged layout: page_size must be >= 1"},
        ShapeCase{"GroupDynamic", CompositeLayout{CompositionRule::group(), 0}, {D}, nullptr},
        ShapeCase{"PartitionStatic", CompositeLayout{CompositionRule::partition(), 2}, {4, 4}, nullptr},
        ShapeCase{"PartitionDynamic", CompositeLayout{CompositionRule::partition(), 2}, {4, D},
                  "composite head: partition/overlay composition requires a fully static shape (no DYNAMIC "
                  "dimension)"},
        ShapeCase{"OverlayDynamic", CompositeLayout{CompositionRule::overlay(CombineOp::Add), 2}, {D},
                  "composite head: partition/overlay composition requires a fully static shape (no DYNAMIC "
                  "dimension)"},
        ShapeCase{"Hilbert", hilbert(3, 2), {8, 8}, nullptr},
        ShapeCase{"HilbertDynamic", hilbert(3, 2), {8, D}, nullptr},
        ShapeCase{"HilbertExtent", hilbert(3, 2), {8, 4}, "Hilbert layout: shape[1] (4) != 2^hilbert_order (8)"},
        ShapeCase{"HilbertRank", hilbert(64, 2), {8}, "Hilbert layout: hilbert_rank (2) != shape.rank() (1)"},
        ShapeCase{"HilbertOrder64", hilbert(64, 2), {8, 8},
                  "Hilbert layout: hilbert_order (64) would require dimension > u64::MAX"},
        ShapeCase{"HilbertOrder63", hilbert(63, 2), {std::uint64_t{1} << 63, D}, nullptr}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Calls the permutation check directly with the reading prefix. In {0, 2, 2}, position 2 holds an
// in-range 2 already seen, so the error is a duplicate; {0, 1, 3} fails the range test at position
// 2.
TEST(CsfModeOrder, ReadingPrefix) {
  const std::vector<std::uint32_t> dup{0, 2, 2};
  EXPECT_EQ(check_csf_mode_order(dup, "csf").error().text(), "csf: mode_order contains duplicate value 2");
  const std::vector<std::uint32_t> range{0, 1, 3};
  EXPECT_EQ(check_csf_mode_order(range, "csf").error().text(), "csf: mode_order[2]=3 out of range [0, 3)");
  // An empty list is a permutation of nothing and is accepted.
  EXPECT_TRUE(check_csf_mode_order({}, "csf").has_value());
  // Longer than any descriptor rank: still exact.
  std::vector<std::uint32_t> big(100);
  // Fills positions 0 to 99 with 99 down to 0, a permutation longer than 64 entries that the
  // per-value flags still accept.
  for (std::uint32_t i = 0; i < 100; ++i) big[i] = 99 - i;
  EXPECT_TRUE(check_csf_mode_order(big, "csf").has_value());
  // Replacing the final 0 with 64 puts 64 at both position 35 and position 99. It is in range, so
  // the duplicate is reported at its second sighting.
  big[99] = 64;
  EXPECT_EQ(check_csf_mode_order(big, "csf").error().text(), "csf: mode_order contains duplicate value 64");
}

// One row of the quantization suite. Every row runs against paged(16, 0), so page_size is 16.
struct QuantCase {
  const char* name;
  std::uint8_t scheme;
  std::uint32_t axis, block_size;
  const char* error;  // null: accepted
};

class BlockPagedQuantization : public testing::TestWithParam<QuantCase> {};

TEST_P(BlockPagedQuantization, Checks) {
  const QuantCase& c = GetParam();
  test::expect_text_outcome(paged(16, 0).validate_quantization_compatibility(c.scheme, c.axis, c.block_size),
                            ErrorCode::InvalidQuantization, c.error);
}

// Schemes 0x01, 0x04 and 0x05 pass with any axis or block size because only 0x02 and 0x03 have
// rules. PerBlockAxis also carries a wrong block size of 7, but the axis is reported.
INSTANTIATE_TEST_SUITE_P(
    Schemes, BlockPagedQuantization,
    testing::Values(QuantCase{"PerTensor", 0x01, 0, 0, nullptr}, QuantCase{"PerChannelAxis1", 0x02, 1, 0, nullptr},
                    QuantCase{"PerChannelAxis2", 0x02, 2, 0, nullptr},
                    QuantCase{"PerChannelAxis0", 0x02, 0, 0,
                              "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged "
                              "axis (axis 0); use axis 1 (num_heads) or axis 2 (head_dim)"},
                    QuantCase{"PerBlockMatches", 0x03, 0, 16, nullptr},
                    // The axis is looked at before the block size.
                    QuantCase{"PerBlockAxis", 0x03, 1, 7,
                              "block-paged: per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = 1"},
                    QuantCase{"PerBlockSize", 0x03, 0, 32,
                              "block-paged: per-block-affine quantization (scheme 0x03) requires block_size == "
                              "page_size (16), got block_size = 32"},
                    QuantCase{"Nf4", 0x04, 0, 64, nullptr}, QuantCase{"Mxfp", 0x05, 0, 32, nullptr}),
    [](const testing::TestParamInfo<QuantCase>& info) { return std::string(info.param.name); });

// One row of the whole-list page-table suite; each list's full length is its vector's size.
struct IndexCase {
  const char* name;
  std::uint64_t num_pages;
  std::uint32_t num_seqs;
  std::vector<std::uint64_t> seq_ptr, block_table;
  const char* error;  // null: accepted
};

class IndexBuffers : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexBuffers, ChecksInOrder) {
  const IndexCase& c = GetParam();
  test::expect_text_outcome(validate_index_buffers_u64(c.num_pages, c.num_seqs, c.seq_ptr, c.block_table),
                            ErrorCode::InvalidLayout, c.error);
}

// In Valid, four pages and two sequences with seq_ptr {0, 2, 3} give sequence 0 the entries {0, 3}
// and sequence 1 the entry {3}, so a shared page 3 is accepted. NoSequences needs only seq_ptr {0}
// and an empty table. LengthAtU32Max shows num_seqs + 1 becoming 4294967296 instead of wrapping to
// 0. In Page, entry 4 is refused at index 1 before the 9 at index 2 is seen.
INSTANTIATE_TEST_SUITE_P(
    Tables, IndexBuffers,
    testing::Values(
        IndexCase{"Valid", 4, 2, {0, 2, 3}, {0, 3, 3}, nullptr},
        IndexCase{"NoSequences", 4, 0, {0}, {}, nullptr},
        IndexCase{"Length", 4, 2, {0, 2}, {0, 1}, "block-paged: seq_ptr length 2 does not equal num_seqs + 1 = 3"},
        // num_seqs + 1 is computed in 64 bits.
        IndexCase{"LengthAtU32Max", 4, UINT32_MAX, {0}, {},
                  "block-paged: seq_ptr length 1 does not equal num_seqs + 1 = 4294967296"},
        IndexCase{"Start", 4, 1, {1, 1}, {}, "block-paged: seq_ptr[0] must be 0, got 1"},
        IndexCase{"Decrease", 4, 2, {0, 3, 2}, {0, 1},
                  "block-paged: seq_ptr is not non-decreasing at index 1: seq_ptr[1]=3 > seq_ptr[2]=2"},
        IndexCase{"End", 4, 2, {0, 1, 2}, {0, 1, 2},
                  "block-paged: seq_ptr[num_seqs]=2 does not equal block_table.len()=3"},
        IndexCase{"Page", 4, 1, {0, 3}, {0, 4, 9}, "block-paged: block_table[1]=4 >= num_pages=4"},
        // Rows that break two rules at once: the earlier rule is reported.
        IndexCase{"LengthBeforeStart", 4, 1, {5}, {}, "block-paged: seq_ptr length 1 does not equal num_seqs + 1 = 2"},
        IndexCase{"StartBeforeDecrease", 4, 2, {1, 0, 0}, {}, "block-paged: seq_ptr[0] must be 0, got 1"},
        IndexCase{"DecreaseBeforeEnd", 4, 2, {0, 3, 2}, {0},
                  "block-paged: seq_ptr is not non-decreasing at index 1: seq_ptr[1]=3 > seq_ptr[2]=2"},
        IndexCase{"EndBeforePage", 4, 1, {0, 1}, {9, 9},
                  "block-paged: seq_ptr[num_seqs]=1 does not equal block_table.len()=2"}),
    [](const testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// Lists known by their first items and their full lengths: each length is judged before the items
// it bounds, so what was never read is never needed.
struct PrefixCase {
  const char* name;
  // The items actually read, which may be fewer or more than the claimed length.
  std::vector<std::uint64_t> seq_ptr;
  // Compared with num_seqs + 1 on its own, whatever number of items seq_ptr holds.
  std::uint64_t seq_ptr_length;
  std::vector<std::uint64_t> block_table;
  // Compared with seq_ptr[num_seqs]; it may exceed the number of items in block_table.
  std::uint64_t block_table_length;
  const char* error;  // null: accepted
};

class IndexBufferPrefixes : public testing::TestWithParam<PrefixCase> {};

TEST_P(IndexBufferPrefixes, JudgeTheFullLengths) {
  const PrefixCase& c = GetParam();
  // Every row uses four pages and two sequences, so seq_ptr must have length 3 and every table
  // entry must be below 4.
  test::expect_text_outcome(
      validate_index_buffers_u64(4, 2, c.seq_ptr, c.seq_ptr_length, c.block_table, c.block_table_length),
      ErrorCode::InvalidLayout, c.error);
}

// SeqPtrLonger is refused by its claimed length alone, although four items were read.
// StartBeforeTableLength claims 2^20 table entries, but the bad first offset is reported first.
// TableLonger compares seq_ptr[2] = 3 with the claimed 1048576, so its four items are never
// examined. TableStoppedAtABadPage claims length 3 with only two items read, and item 1, page 9,
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Tables, IndexBufferPrefixes,
    testing::Values(
        PrefixCase{"Whole", {0, 2, 3}, 3, {0, 3, 3}, 3, nullptr},
        PrefixCase{"SeqPtrLonger", {0, 2, 3, 4}, UINT64_MAX, {}, 0,
                   "block-paged: seq_ptr length 18446744073709551615 does not equal num_seqs + 1 = 3"},
        // A seq_ptr shorter than its claimed length cannot be indexed: refused by its length.
        PrefixCase{"SeqPtrShort", {0, 2}, 3, {}, 0, "block-paged: seq_ptr length 3 does not equal num_seqs + 1 = 3"},
        PrefixCase{"StartBeforeTableLength", {1, 2, 3}, 3, {0}, 1u << 20, "block-paged: seq_ptr[0] must be 0, got 1"},
        PrefixCase{"TableLonger", {0, 2, 3}, 3, {0, 3, 3, 0}, 1u << 20,
                   "block-paged: seq_ptr[num_seqs]=3 does not equal block_table.len()=1048576"},
        // A read that stopped at the first page out of the pool.
        PrefixCase{"TableStoppedAtABadPage", {0, 2, 3}, 3, {0, 9}, 3, "block-paged: block_table[1]=9 >= num_pages=4"}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervox::core
