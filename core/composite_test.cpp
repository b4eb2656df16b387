/*
 * Tests composite validation end to end. Small builders make a composite head (default shape {4,
 * 4}, Float32) and members from a MemberSpec, whose defaults are a {2, 4} row-major member at the
 * origin of a {4, 4} parent. run sends these through CompositeTensor::create and returns "ok" or
 * the first error's display text. The parameter table then pins both which check fails first and
 * its exact message.
 */
#include "core/composite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/quantization.hpp"

namespace tervox::core {
namespace {

using Shape = std::vector<std::uint64_t>;

TensorDescriptor head(CompositionRule rule, std::uint32_t members, Shape shape = {4, 4},
                      ElementType type = ElementKind::Float32) {
  return TensorDescriptor::create(1, 0, type, std::move(shape), 0, CompositeLayout{rule, members}, {}, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt)
      .value();
}

struct MemberSpec {
  Shape shape{2, 4};
  std::optional<Shape> offset = Shape{0, 0};  // absent: no shard section
  Shape parent{4, 4};
  ElementType type = ElementKind::Float32;
  bool quantized = false;
  std::optional<MemberRole> role;
  LayoutDescriptor layout = RowMajorLayout{};
};

TensorDescriptor member(const MemberSpec& m) {
  std::optional<ShardDescriptor> shard;
  // An absent offset means the member gets no shard section, which placed rules reject.
  if (m.offset) shard = ShardDescriptor::create(m.parent, *m.offset).value();
  std::optional<std::vector<std::byte>> q;
  // A quantized member gets a per-tensor affine section, so its element type is no longer compared
  // with the head's.
  if (m.quantized) q = QuantizationDescriptor(PerTensorAffine::create(0.5f, 0).value()).encode_to_vec();
  std::vector<BufferHandle> buffers;
  // A member with Composite layout is itself a head and carries no buffer.
  if (m.layout.kind() != LayoutKind::Composite) buffers.push_back(BufferHandle{});
  auto d = TensorDescriptor::create(1, 0, m.type, m.shape, 0, m.layout, buffers, q, shard, std::nullopt, std::nullopt)
               .value();
  // The role is set after creation; a nullopt role means no member section.
  d.set_member_role(m.role);
  return d;
}

std::string run(const TensorDescriptor& h, const std::vector<MemberSpec>& specs) {
  std::vector<TensorDescriptor> members;
  for (const auto& s : specs) members.push_back(member(s));
  auto r = CompositeTensor::create(h, std::move(members));
  return r ? std::string("ok") : r.error().display();
}

const CompositionRule kPartition = CompositionRule::partition();
const CompositionRule kOverlay = CompositionRule::overlay(CombineOp::Add);
const CompositionRule kGroup = CompositionRule::group();

TEST(CompositeValidator, HeadMustBeACompositeWithStaticShapeUnlessGroup) {
  const auto row_major = member({});
  EXPECT_EQ(CompositeValidator::create(row_major).error().display(),
            "invalid layout descriptor: composite head's layout_tag must be 0x0B (Composite), got 0x01");
  EXPECT_EQ(CompositeValidator::create(head(kPartition, 1, {4, kDynamic})).error().display(),
            "invalid layout descriptor: partition/overlay composite head shape MUST NOT contain a DYNAMIC dimension "
            "(coverage/volume math requires a fully static shape)");
  // The same DYNAMIC shape refused for a partition head is accepted for a group head.
  EXPECT_TRUE(CompositeValidator::create(head(kGroup, 1, {4, kDynamic})));
}

struct Case {
  const char* name;
  CompositionRule rule;
  std::uint32_t member_count;
  std::vector<MemberSpec> members;
  std::string error;
};

class CompositeCases : public ::testing::TestWithParam<Case> {};

TEST_P(CompositeCases, FirstFailureWithExactText) {
  const auto& c = GetParam();
  // Every case uses a {4, 4} Float32 head, so offsets and shapes in the table are read against
  // that grid.
  EXPECT_EQ(run(head(c.rule, c.member_count), c.members), c.error);
}

MemberSpec at(Shape offset, Shape shape = {2, 4}) {
  MemberSpec m;
  m.offset = std::move(offset);
  m.shape = std::move(shape);
  return m;
}

MemberSpec with_role(MemberSpec m, MemberRole role) {
  m.role = role;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompositeCases,
    ::testing::Values(
        Case{"partition_halves", kPartition, 2, {at({0, 0}), at({2, 0})}, "ok"},
        Case{"partition_overlap", kPartition, 2, {at({0, 0}), at({1, 0})}, "partition composite: member 0 and member 1 boxes overlap"},
        Case{"partition_gap", kPartition, 1, {at({0, 0})},
             "partition composite: member boxes do not exactly cover the head's index space (gap detected)"},
        Case{"partition_missing_shard", kPartition, 1, {[] { MemberSpec m; m.offset.reset(); return m; }()},
             "composite member 0 is missing a shard section (partition/overlay members MUST carry HAS_SHARD)"},
        Case{"partition_parent_shape", kPartition, 1,
             {[] { MemberSpec m = at({0, 0}); m.parent = {4, 5}; return m; }()},
             "composite member 0: shard parent_shape does not equal the head's shape"},
        Case{"partition_type", kPartition, 1, {[] { MemberSpec m = at({0, 0}, {4, 4}); m.type = ElementKind::Int8; return m; }()},
             "composite member 0: decoded type 0x10 does not equal head type_tag 0x03"},
        Case{"partition_quantized_type_not_compared", kPartition, 1,
             {[] { MemberSpec m = at({0, 0}, {4, 4}); m.type = ElementKind::Int8; m.quantized = true; return m; }()}, "ok"},
        Case{"partition_member_section", kPartition, 1, {with_role(at({0, 0}, {4, 4}), MemberRole::Base)},
             "composite member HAS_COMPOSITE_MEMBER presence (true) disagrees with composition rule 0x01"},
        Case{"count_mismatch", kPartition, 3, {at({0, 0}), at({2, 0})},
             "composite member_count mismatch: head declared 3, but 2 member(s) were supplied"},
        Case{"overlay_ok", kOverlay, 2,
             {with_role(at({0, 0}, {4, 4}), MemberRole::Base), with_role(at({1, 1}, {1, 1}), MemberRole::Correction)}, "ok"},
        Case{"overlay_no_role", kOverlay, 1, {at({0, 0}, {4, 4})},
             "composite member HAS_COMPOSITE_MEMBER presence (false) disagrees with composition rule 0x02"},
        Case{"overlay_first_correction", kOverlay, 1, {with_role(at({0, 0}, {4, 4}), MemberRole::Correction)},
             "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be "
             "the base"},
        Case{"overlay_second_base", kOverlay, 2,
             {with_role(at({0, 0}, {4, 4}), MemberRole::Base), with_role(at({0, 0}, {1, 1}), MemberRole::Base)},
             "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be "
             "the base"},
        Case{"overlay_base_not_spanning", kOverlay, 1, {with_role(at({1, 0}, {3, 4}), MemberRole::Base)},
             "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head "
             "shape)"},
        Case{"overlay_empty", kOverlay, 0, {},
             "overlay composite MUST have at least one member (the base); member_count = 0 is rejected"},
        Case{"overlay_member_is_head", kOverlay, 1,
             {[] {
               MemberSpec m = with_role(at({0, 0}, {4, 4}), MemberRole::Base);
               // The base role is valid, but a Composite layout makes the member a head, and the
               // head-with-member-section error wins.
               m.layout = CompositeLayout{CompositionRule::group(), 0};
               return m;
             }()},
             "invalid layout descriptor: composite head MUST NOT carry a Composite Member section "
             "(HAS_COMPOSITE_MEMBER)"},
        Case{"group_any_members", kGroup, 2,
             {[] { MemberSpec m; m.offset.reset(); m.type = ElementKind::Int8; return m; }(), MemberSpec{}}, "ok"},
        Case{"group_empty", kGroup, 0, {}, "ok"},
        Case{"group_member_section", kGroup, 1, {with_role(MemberSpec{}, MemberRole::Correction)},
             "composite member HAS_COMPOSITE_MEMBER presence (true) disagrees with composition rule 0x03"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompositeValidator, RankZeroPartitions) {
  MemberSpec scalar;
  scalar.shape = {};
  scalar.offset = Shape{};
  scalar.parent = {};
  // A rank-0 head has volume 1 (the empty product), and a single scalar member covers it exactly.
  EXPECT_EQ(run(head(kPartition, 1, {}), {scalar}), "ok");
  // Two rank-0 boxes both occupy the one point of the index space, so they overlap.
  EXPECT_EQ(run(head(kPartition, 2, {}), {scalar, scalar}), "partition composite: member 0 and member 1 boxes overlap");
}

TEST(CompositeValidator, HugeHeadSkipsCoverage) {
  // The head volume 2^40 × 2^40 = 2^80 overflows, so coverage is skipped and a lone 1 × 1 member
  // passes although it leaves a gap.
  const std::uint64_t big = std::uint64_t{1} << 40;
  MemberSpec m;
  m.parent = {big, big};
  m.offset = Shape{0, 0};
  m.shape = {1, 1};
  EXPECT_EQ(run(head(kPartition, 1, {big, big}), {m}), "ok");
}

TEST(CompositeValidator, FailedPushLeavesCountAndIsStreamable) {
  auto v = CompositeValidator::create(head(kPartition, 2)).value();
  EXPECT_TRUE(v.push_member(member(at({0, 0}))));
  EXPECT_EQ(v.members_pushed(), 1u);
  MemberSpec unplaced;
  unplaced.offset.reset();
  // The error names index 1, the member after the one already counted, and the count stays 1, so
  // streaming can report the failure at its exact place.
  EXPECT_EQ(v.push_member(member(unplaced)).error(), Error::composite_member_missing_shard(1));
  EXPECT_EQ(v.members_pushed(), 1u);
}

TEST(CompositeTensor, KeepsHeadAndMembers) {
  std::vector<TensorDescriptor> members{member(at({0, 0})), member(at({2, 0}))};
  auto c = CompositeTensor::create(head(kPartition, 2), members).value();
  EXPECT_EQ(c.head(), head(kPartition, 2));
  // The result keeps the head and the members in their given order, equal to what was passed in.
  EXPECT_EQ(c.members(), members);
}

}  // namespace
}  // namespace tervox::core
