/*
 * Tests the layout types' factory rules, their exact error texts and the order in which checks
 * fire, along with equality, copying and the per-layout facts exposed through LayoutDescriptor.
 * Most suites are tables: each case carries either an expected error (text, or an error number for
 * the byte-level suites) or a null or -1 marker meaning the input must be accepted. The chain
 * helper builds nested tiled layouts and is shared by the tiled creation, nesting-depth and copy
 * tests. The nesting tests pin down that a tiled layout may be nested eight levels deep but not
 * nine, and that a nested level's error reaches the caller unchanged.
 */
#include "core/layout.hpp"

#include "core/test_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervox::core {
namespace {

using I64s = std::optional<std::vector<std::int64_t>>;

// display() gives the full message, including the "invalid layout descriptor: " prefix that the
// tiled cases compare against.
std::string error_text(const Error& e) { return e.display(); }

// A chain of `levels` tiled levels, each nesting the next through inner_layout 0x04.
Result<TiledLayout> chain(int levels) {
  // The first level built is the innermost one: inner_layout 0x01 and no nested level.
  auto t = TiledLayout::create({2}, 0x01, 0x01, std::nullopt, std::nullopt, std::nullopt);
  // Each later pass wraps the previous result as the nested level with inner_layout 0x04, so
  // chain(3) yields three levels counted through inner_tiled(). The loop stops at the first failed
  // create, and that failed Result is returned as is.
  for (int i = 1; i < levels && t; ++i) t = TiledLayout::create({2}, 0x01, 0x04, std::nullopt, std::nullopt, *t);
  return t;
}

// One row of the tiled creation table; the fields map one to one onto the TiledLayout::create
// arguments.
struct TiledCase {
  const char* name;
  std::vector<std::uint64_t> tile_shape;
  std::uint8_t outer, inner;
  I64s outer_strides, inner_strides;
  // When set, a single-level chain is passed as the nested layout; when clear, the nested argument
  // is left empty.
  bool with_inner_tiled;
  const char* error;  // null: accepted
};

class TiledCreate : public testing::TestWithParam<TiledCase> {};

TEST_P(TiledCreate, ChecksInOrder) {
  const TiledCase& c = GetParam();
  std::optional<TiledLayout> inner;
  // chain(1) makes only one level, so it cannot hit the depth limit and is dereferenced without a
  // check.
  if (c.with_inner_tiled) inner = *chain(1);
  auto r = TiledLayout::create(c.tile_shape, c.outer, c.inner, c.outer_strides, c.inner_strides, inner);
  if (c.error == nullptr) {
    // The streamed message is printed only if the assertion fails, so an unexpected refusal shows
    // its reason.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->tile_shape(), c.tile_shape);
    // Stride vectors come back exactly as given, including the empty case and negative entries
    // such as those in kS.
    EXPECT_EQ(r->outer_strides(), c.outer_strides);
    EXPECT_EQ(r->inner_strides(), c.inner_strides);
    // inner_tiled() is non-null exactly when a nested level was supplied.
    EXPECT_EQ(r->inner_tiled() != nullptr, c.with_inner_tiled);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidLayout);
    EXPECT_EQ(error_text(r.error()), std::string("invalid layout descriptor: ") + c.error);
  }
}

// Contains a negative stride; StridedBoth shows that negative values are accepted wherever strides
// are required.
const I64s kS = std::vector<std::int64_t>{4, -1};

// Several rows break more than one rule, which fixes the order of the checks: an empty tile shape
// comes first, then zero tile entries, the outer byte, the inner byte, outer strides, inner
// strides and finally inner_tiled. For example, InnerByte also has unwanted outer strides, yet it
// reports the inner byte. InnerStridesMissing also has an unwanted nested level, yet it reports
// the missing strides.
INSTANTIATE_TEST_SUITE_P(
    Rules, TiledCreate,
    testing::Values(
        TiledCase{"RowRow", {8, 8}, 0x01, 0x02, {}, {}, false, nullptr},
        TiledCase{"StridedBoth", {8, 8}, 0x03, 0x03, kS, kS, false, nullptr},
        TiledCase{"Nested", {8}, 0x02, 0x04, {}, {}, true, nullptr},
        TiledCase{"EmptyTile", {}, 0x00, 0x00, {}, {}, false, "tile_shape must not be empty"},
        // The zero entry is reported before the bad layout bytes.
        TiledCase{"ZeroEntry", {8, 0}, 0x00, 0x09, {}, {}, false, "tile_shape[1] must be > 0, got 0"},
        TiledCase{"OuterByte", {8}, 0x04, 0x09, {}, {}, false,
                  "outer_layout 0x04 is invalid: must be 0x01, 0x02, or 0x03"},
        TiledCase{"OuterZero", {8}, 0x00, 0x01, {}, {}, false,
                  "outer_layout 0x00 is invalid: must be 0x01, 0x02, or 0x03"},
        TiledCase{"InnerByte", {8}, 0x01, 0x05, kS, {}, false,
                  "inner_layout 0x05 is invalid: must be 0x01, 0x02, 0x03, or 0x04"},
        TiledCase{"OuterStridesMissing", {8}, 0x03, 0x03, {}, {}, false,
                  "outer_strides must be present when outer_layout is 0x03 (strided)"},
        TiledCase{"OuterStridesExtra", {8}, 0x01, 0x03, kS, {}, false,
                  "outer_strides present but outer_layout is 0x01 (not strided)"},
        TiledCase{"InnerStridesMissing", {8}, 0x01, 0x03, {}, {}, true,
                  "inner_strides must be present when inner_layout is 0x03 (strided)"},
        TiledCase{"InnerStridesExtra", {8}, 0x01, 0x04, {}, kS, true,
                  "inner_strides present but inner_layout is 0x04 (not strided)"},
        TiledCase{"InnerTiledMissing", {8}, 0x01, 0x04, {}, {}, false,
                  "inner_tiled must be present when inner_layout is 0x04 (tiled)"},
        TiledCase{"InnerTiledExtra", {8}, 0x01, 0x02, {}, {}, true,
                  "inner_tiled present but inner_layout is 0x02 (not tiled)"}),
    [](const testing::TestParamInfo<TiledCase>& info) { return std::string(info.param.name); });

// Depth is counted from 0 at the outermost level, so a ninth level puts the innermost one at depth
// 8, which is refused.
TEST(TiledNesting, EightLevelsAcceptedNineRefused) {
  auto eight = chain(8);
  ASSERT_TRUE(eight.has_value()) << eight.error().display();
  int depth = 0;
  // Walks from the outermost level down through inner_tiled() until it reaches null, counting each
  // level.
  for (const TiledLayout* t = &*eight; t != nullptr; t = t->inner_tiled()) ++depth;
  EXPECT_EQ(depth, 8);
  // Wraps the accepted eight-level chain as the nested layout of one more level.
  auto nine = TiledLayout::create({2}, 0x01, 0x04, std::nullopt, std::nullopt, *eight);
  ASSERT_FALSE(nine.has_value());
  // Compares the whole Error value, not only its text, against the invalid_layout factory.
  EXPECT_EQ(nine.error(), Error::invalid_layout("tiled layout recursion depth 8 exceeds maximum of 8"));
}

// create_at_depth takes the depth of the level being built. At depth 7 a level alone is accepted,
// but any nested level would sit at depth 8.
TEST(TiledNesting, DepthArgumentCountsLevels) {
  auto at7 = TiledLayout::create_at_depth({2}, 0x01, 0x01, std::nullopt, std::nullopt, std::nullopt, 7);
  EXPECT_TRUE(at7.has_value());
  auto nested_from_7 = TiledLayout::create_at_depth({2}, 0x01, 0x04, std::nullopt, std::nullopt, *chain(1), 7);
  ASSERT_FALSE(nested_from_7.has_value());
  EXPECT_EQ(nested_from_7.error().text(), "tiled layout recursion depth 8 exceeds maximum of 8");
  // The depth check comes before everything else.
  auto bad_and_deep = TiledLayout::create_at_depth({}, 0x00, 0x00, std::nullopt, std::nullopt, std::nullopt, 9);
  // Depth 9 is reported even though the empty tile shape and the zero layout bytes are also
  // invalid.
  EXPECT_EQ(bad_and_deep.error().text(), "tiled layout recursion depth 9 exceeds maximum of 8");
}

TEST(TiledNesting, NestedLevelErrorIsReturnedAsIs) {
  // A level that is valid alone but whose own nested level is at the limit.
  auto seven = chain(7);
  ASSERT_TRUE(seven.has_value());
  // The new level at depth 1 is itself within the limit, but the seven levels under it reach depth
  // 1 + 7 = 8, and that nested error is what comes back.
  auto at1 = TiledLayout::create_at_depth({2}, 0x01, 0x04, std::nullopt, std::nullopt, *seven, 1);
  ASSERT_FALSE(at1.has_value());
  EXPECT_EQ(at1.error().text(), "tiled layout recursion depth 8 exceeds maximum of 8");
}

// Two nested layouts differ only in one stride deep inside, which checks that equality and copying
// reach every level.
TEST(TiledLayout, DeepCopyAndEquality) {
  auto inner_a = TiledLayout::create({4}, 0x01, 0x03, std::nullopt, std::vector<std::int64_t>{1}, std::nullopt);
  auto inner_b = TiledLayout::create({4}, 0x01, 0x03, std::nullopt, std::vector<std::int64_t>{2}, std::nullopt);
  auto a = TiledLayout::create({8}, 0x01, 0x04, std::nullopt, std::nullopt, *inner_a);
  auto b = TiledLayout::create({8}, 0x01, 0x04, std::nullopt, std::nullopt, *inner_b);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // differ only in the nested level's strides
  TiledLayout copy = *a;
  EXPECT_EQ(copy, *a);
  // The copy owns a separate nested object: the pointers differ while the values compare equal.
  EXPECT_NE(copy.inner_tiled(), a->inner_tiled());  // its own nested level
  // TiledLayout converts to LayoutDescriptor, and descriptor equality still compares the nested
  // contents.
  LayoutDescriptor la = *a;
  LayoutDescriptor lcopy = la;
  EXPECT_EQ(la, lcopy);
  EXPECT_NE(la, LayoutDescriptor(*b));
}

// make hides the concrete layout type behind Result<int>, so factories with different result types
// fit one table.
struct SimpleCase {
  const char* name;
  Result<int> (*make)();
  const char* error;  // null: accepted
};

template <class F>
Result<int> ok_or(F&& r) {
  if (!r) return std::unexpected(r.error());
  return 0;
}

class SimpleCreate : public testing::TestWithParam<SimpleCase> {};

TEST_P(SimpleCreate, Checks) {
  // Passes the outcome together with the expected error code and text; a null text means the
  // factory must succeed.
  test::expect_text_outcome(GetParam().make(), ErrorCode::InvalidLayout, GetParam().error);
}

// MortonZero has zeros at indices 1 and 2 but reports only index 1. HilbertOrderFirst breaks both
// the order and the rank rule and reports the order. Private tags are accepted from 0xF0 through
// 0xFE inclusive, with 0xEF and 0xFF just outside.
INSTANTIATE_TEST_SUITE_P(
    Rules, SimpleCreate,
    testing::Values(
        SimpleCase{"Morton", [] { return ok_or(MortonLayout::create({3, 1})); }, nullptr},
        SimpleCase{"MortonEmpty", [] { return ok_or(MortonLayout::create({})); }, "morton_bits must not be empty"},
        SimpleCase{"MortonZero", [] { return ok_or(MortonLayout::create({3, 0, 0})); },
                   "morton_bits[1] must be > 0, got 0"},
        SimpleCase{"Hilbert", [] { return ok_or(HilbertLayout::create(1, 2)); }, nullptr},
        SimpleCase{"HilbertOrderFirst", [] { return ok_or(HilbertLayout::create(0, 1)); },
                   "hilbert_order must be > 0"},
        SimpleCase{"HilbertRank", [] { return ok_or(HilbertLayout::create(3, 1)); }, "hilbert_rank must be >= 2, got 1"},
        SimpleCase{"PrivateF0", [] { return ok_or(PrivateExtensionLayout::create(0xF0, 7, {})); }, nullptr},
        SimpleCase{"PrivateFE", [] { return ok_or(PrivateExtensionLayout::create(0xFE, 7, {})); }, nullptr},
        SimpleCase{"PrivateEF", [] { return ok_or(PrivateExtensionLayout::create(0xEF, 7, {})); },
                   "private extension layout tag 0xEF is outside the valid range 0xF0\u20130xFE"},
        SimpleCase{"PrivateFF", [] { return ok_or(PrivateExtensionLayout::create(0xFF, 7, {})); },
                   "private extension layout tag 0xFF is outside the valid range 0xF0\u20130xFE"}),
    [](const testing::TestParamInfo<SimpleCase>& info) { return std::string(info.param.name); });

// Each getter returns the field exactly as passed to create.
TEST(LayoutRecords, KeepTheirFields) {
  auto m = MortonLayout::create({3, 5});
  EXPECT_EQ(m->morton_bits(), (std::vector<std::uint32_t>{3, 5}));
  auto h = HilbertLayout::create(4, 3);
  EXPECT_EQ(h->hilbert_order(), 4u);
  EXPECT_EQ(h->hilbert_rank(), 3u);
  auto p = PrivateExtensionLayout::create(0xF7, 0x0102030405060708, {std::byte{1}, std::byte{2}});
  EXPECT_EQ(p->tag(), 0xF7);
  EXPECT_EQ(p->extension_layout_id(), 0x0102030405060708u);
  EXPECT_EQ(p->extension_data(), (std::vector<std::byte>{std::byte{1}, std::byte{2}}));
  auto q = PrivateExtensionLayout::create(0xF7, 0x0102030405060708, {std::byte{1}, std::byte{3}});
  // The two private layouts differ only in one byte of extension data, which is enough to make
  // them unequal.
  EXPECT_NE(LayoutDescriptor(*p), LayoutDescriptor(*q));
}

struct UnknownCase {
  int tag;
  // An expected error number, or -1 when the tag must be accepted.
  int error;  // -1: accepted
};

class UnknownCreate : public testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownCreate, ByTag) {
  // The table holds ints, so each tag is narrowed to one byte here.
  const auto tag = static_cast<std::uint8_t>(GetParam().tag);
  auto r = UnknownLayout::create(tag, {std::byte{0xAB}});
  test::expect_byte_outcome(r, GetParam().error, tag);
  // Only an accepted unknown layout is checked for keeping its tag and raw bytes.
  if (r) {
    EXPECT_EQ(r->tag(), tag);
    EXPECT_EQ(r->raw_bytes(), std::vector<std::byte>{std::byte{0xAB}});
  }
}

// Tags that the facts table assigns to known layouts (0x01–0x0B and 0x40) share one error number,
// the private range 0xF0–0xFE shares another, and 0x00 and 0xFF a third. The gaps 0x0C–0x3F and
// 0x41–0xEF are accepted.
INSTANTIATE_TEST_SUITE_P(Tags, UnknownCreate,
                         testing::Values(UnknownCase{0x00, 31}, UnknownCase{0xFF, 31}, UnknownCase{0x01, 33},
                                         UnknownCase{0x0B, 33}, UnknownCase{0x40, 33}, UnknownCase{0x0C, -1},
                                         UnknownCase{0x3F, -1}, UnknownCase{0x41, -1}, UnknownCase{0xEF, -1},
                                         UnknownCase{0xF0, 34}, UnknownCase{0xF5, 34}, UnknownCase{0xFE, 34}));

struct RuleCase {
  int rule, op;
  int error;  // -1: accepted
  std::optional<CompositionRule> want;
};

class RuleFromWire : public testing::TestWithParam<RuleCase> {};

// An accepted rule must equal the expected value and give back both input bytes unchanged.
TEST_P(RuleFromWire, Classifies) {
  const RuleCase& c = GetParam();
  auto r = CompositionRule::from_wire(static_cast<std::uint8_t>(c.rule), static_cast<std::uint8_t>(c.op));
  if (c.error < 0) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *c.want);
    EXPECT_EQ(r->rule_byte(), c.rule);
    EXPECT_EQ(r->combine_op_byte(), c.op);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().number(), c.error);
    EXPECT_EQ(r.error().field(0), static_cast<std::uint64_t>(c.rule));
    // Only error number 65 also carries the op byte as its second field. In the table those are
    // the rows with a valid rule byte and a wrong op byte.
    if (c.error == 65) {
      EXPECT_EQ(r.error().field(1), static_cast<std::uint64_t>(c.op));
    }
  }
}

// Partition (0x01) and group (0x03) need op 0x00, while overlay (0x02) needs op 0x01 (Replace) or
// 0x02 (Add). Rule bytes 0xFF, 0xF0–0xFE and other unassigned values each map to their own error
// number.
INSTANTIATE_TEST_SUITE_P(
    Bytes, RuleFromWire,
    testing::Values(RuleCase{0x01, 0x00, -1, CompositionRule::partition()},
                    RuleCase{0x02, 0x01, -1, CompositionRule::overlay(CombineOp::Replace)},
                    RuleCase{0x02, 0x02, -1, CompositionRule::overlay(CombineOp::Add)},
                    RuleCase{0x03, 0x00, -1, CompositionRule::group()}, RuleCase{0x01, 0x01, 65, {}},
                    RuleCase{0x02, 0x00, 65, {}}, RuleCase{0x02, 0x03, 65, {}}, RuleCase{0x03, 0xFF, 65, {}},
                    RuleCase{0xFF, 0x00, 62, {}}, RuleCase{0xF0, 0x00, 64, {}}, RuleCase{0xFE, 0x09, 64, {}},
                    RuleCase{0x00, 0x00, 63, {}}, RuleCase{0x04, 0x07, 63, {}}, RuleCase{0xEF, 0x00, 63, {}}));

TEST(CompositionRule, CombineOpOnlyForOverlay) {
  // Only overlay carries a combine op; partition reports none.
  EXPECT_EQ(CompositionRule::partition().combine_op(), std::nullopt);
  EXPECT_EQ(CompositionRule::overlay(CombineOp::Add).combine_op(), CombineOp::Add);
  EXPECT_NE(CompositionRule::overlay(CombineOp::Add), CompositionRule::overlay(CombineOp::Replace));
  EXPECT_NE(CompositionRule::partition(), CompositionRule::group());
}

struct FactsCase {
  const char* label;
  LayoutDescriptor layout;
  LayoutKind kind;
  int tag;
  const char* name;
  bool dense, is_virtual;
  // Empty for layouts whose buffer count the descriptor does not fix, namely the private and
  // unknown cases below.
  std::optional<std::uint32_t> buffers;
};

class LayoutFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(LayoutFacts, PerLayout) {
  const FactsCase& c = GetParam();
  EXPECT_EQ(c.layout.kind(), c.kind);
  EXPECT_EQ(c.layout.tag(), c.tag);
  EXPECT_EQ(c.layout.name(), c.name);
  EXPECT_EQ(c.layout.is_dense(), c.dense);
  EXPECT_EQ(c.layout.is_virtual(), c.is_virtual);
  EXPECT_EQ(c.layout.buffer_count(), c.buffers);
}

// Only the length of the vector matters to the facts table; its entries are all zero.
CsfLayout csf_of(std::size_t n) { return CsfLayout{5, std::vector<std::uint32_t>(n, 0)}; }

// The CSF buffer count is twice the vector length plus one, capped at 255. For example, 3 gives 7,
// 0 gives 1, 127 gives 255, and 300 would give 601 but is capped to 255. The composite layout is
// the only virtual one and reports zero buffers. The private and unknown layouts share the name
// "extension".
INSTANTIATE_TEST_SUITE_P(
    All, LayoutFacts,
    testing::Values(
        FactsCase{"RowMajor", RowMajorLayout{}, LayoutKind::RowMajor, 0x01, "row_major", true, false, 1},
        FactsCase{"ColMajor", ColMajorLayout{}, LayoutKind::ColMajor, 0x02, "col_major", true, false, 1},
        FactsCase{"Strided", StridedLayout{{1, -2, 0}}, LayoutKind::Strided, 0x03, "strided", true, false, 1},
        FactsCase{"Tiled", *TiledLayout::create({2}, 1, 1, {}, {}, {}), LayoutKind::Tiled, 0x04, "tiled", true,
                  false, 1},
        FactsCase{"Morton", *MortonLayout::create({2}), LayoutKind::Morton, 0x05, "morton", true, false, 1},
        FactsCase{"Coo", CooLayout{3, true}, LayoutKind::Coo, 0x06, "coo", false, false, 2},
        FactsCase{"Csr", CsrLayout{3}, LayoutKind::Csr, 0x07, "csr", false, false, 3},
        FactsCase{"Csc", CscLayout{3}, LayoutKind::Csc, 0x08, "csc", false, false, 3},
        FactsCase{"Csf3", csf_of(3), LayoutKind::Csf, 0x09, "csf", false, false, 7},
        FactsCase{"Csf0", csf_of(0), LayoutKind::Csf, 0x09, "csf", false, false, 1},
        FactsCase{"Csf126", csf_of(126), LayoutKind::Csf, 0x09, "csf", false, false, 253},
        FactsCase{"Csf127", csf_of(127), LayoutKind::Csf, 0x09, "csf", false, false, 255},
        FactsCase{"Csf300", csf_of(300), LayoutKind::Csf, 0x09, "csf", false, false, 255},
        FactsCase{"BlockPaged", BlockPagedLayout{}, LayoutKind::BlockPaged, 0x0A, "block_paged", false, false, 3},
        FactsCase{"Composite", CompositeLayout{CompositionRule::group(), 2}, LayoutKind::Composite, 0x0B, "composite",
                  false, true, 0},
        FactsCase{"Hilbert", *HilbertLayout::create(2, 2), LayoutKind::Hilbert, 0x40, "hilbert", true, false, 1},
        FactsCase{"Private", *PrivateExtensionLayout::create(0xF3, 1, {}), LayoutKind::PrivateExtension, 0xF3,
                  "extension", false, false, std::nullopt},
        FactsCase{"Unknown", *UnknownLayout::create(0x0C, {}), LayoutKind::Unknown, 0x0C, "extension", false, false,
                  std::nullopt}),
    [](const testing::TestParamInfo<FactsCase>& info) { return std::string(info.param.label); });

TEST(LayoutDescriptor, EqualityByCaseAndFields) {
  // A default-constructed descriptor holds a row-major layout.
  EXPECT_EQ(LayoutDescriptor(), LayoutDescriptor(RowMajorLayout{}));
  EXPECT_NE(LayoutDescriptor(RowMajorLayout{}), LayoutDescriptor(ColMajorLayout{}));
  // Same payload, different case.
  EXPECT_NE(LayoutDescriptor(CsrLayout{3}), LayoutDescriptor(CscLayout{3}));
  EXPECT_NE(LayoutDescriptor(CooLayout{3, true}), LayoutDescriptor(CooLayout{3, false}));
  BlockPagedLayout a{16, 4, 0, 2, 1, std::nullopt, 0};
  BlockPagedLayout b = a;
  // Changing only layer_index makes the descriptors unequal; restoring it to the same value below
  // makes them equal again.
  b.layer_index = 0;
  EXPECT_NE(LayoutDescriptor(a), LayoutDescriptor(b));
  a.layer_index = 0;
  EXPECT_EQ(LayoutDescriptor(a), LayoutDescriptor(b));
  EXPECT_NE(LayoutDescriptor(CompositeLayout{CompositionRule::overlay(CombineOp::Add), 2}),
            LayoutDescriptor(CompositeLayout{CompositionRule::overlay(CombineOp::Replace), 2}));
  EXPECT_NE(LayoutDescriptor(*UnknownLayout::create(0x0C, {std::byte{1}})),
            LayoutDescriptor(*UnknownLayout::create(0x0C, {std::byte{2}})));
  // get_if returns a pointer to the held case only when the requested type matches; otherwise it
  // returns null.
  ASSERT_NE(LayoutDescriptor(CsrLayout{3}).get_if<CsrLayout>(), nullptr);
  EXPECT_EQ(LayoutDescriptor(CsrLayout{3}).get_if<CscLayout>(), nullptr);
}

}  // namespace
}  // namespace tervox::core
