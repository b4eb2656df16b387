/*
 * Tests TensorDescriptor::create's validation and equality by building each descriptor from a
 * Parts bundle whose defaults pass every rule, then changing parts and comparing the exact error
 * text or Error value. Several tests set two bad parts at once and clear them one by one. Because
 * create reports only the first rule that fails, the expected messages also fix the order in which
 * create checks its rules. Small helpers supply a buffer of a chosen size, a composite head with
 * no buffers, an extension-type section and encoded quantization bytes.
 */
#include "core/descriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/quantization.hpp"

namespace tervox::core {
namespace {

// Each call creates a new handle, and .value() assumes creation succeeds with these fixed
// arguments. The size parameter lets a test build a buffer that differs only in size, as the
// equality test does with 128.
BufferHandle buffer(std::uint64_t size = 64) { return BufferHandle::create(size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced).value(); }

// The parts of a descriptor, with defaults that pass every rule; each test changes one.
struct Parts {
  ElementType type = ElementKind::Float32;
  // A rank-2 shape; tests that need rank 3 replace it, and the shard and quantization checks read
  // it.
  std::vector<std::uint64_t> shape{4, 4};
  std::uint64_t byte_offset = 0;
  LayoutDescriptor layout = RowMajorLayout{};
  // One buffer by default, because an empty table is refused, as BufferTableLimits shows.
  std::vector<BufferHandle> buffers{buffer()};
  // Raw encoded bytes rather than a decoded descriptor; whether create reads them depends on the
  // layout.
  std::optional<std::vector<std::byte>> quantization;
  std::optional<ShardDescriptor> shard;
  std::optional<Statistics> statistics;
  std::optional<ExtensionTypeDescriptor> extension_type;

  // The leading 1 and 0 are the major and minor version, as
  // KeepsPartsAndVersionAndLeavesRoleAbsent shows by passing 0 and 7.
  Result<TensorDescriptor> create() const {
    return TensorDescriptor::create(1, 0, type, shape, byte_offset, layout, buffers, quantization, shard, statistics,
                                    extension_type);
  }
  // Folds success and failure into one string, so a single EXPECT_EQ can check either "ok" or the
  // full display text.
  std::string error() const {
    auto r = create();
    return r ? std::string("ok") : r.error().display();
  }
};

// Buffers are cleared because the default single buffer would trip the composite-head buffer rule,
// as the first check in CompositeHeadRulesInOrder shows.
Parts composite_head() {
  Parts p;
  p.layout = CompositeLayout{CompositionRule::partition(), 2};
  p.buffers.clear();
  return p;
}

// Any valid section serves here; the tests vary only whether it is present against the element
// type's tag.
ExtensionTypeDescriptor ext_section() { return ExtensionTypeDescriptor::create(12, 1, false, true, 0, 0, 0, 0, false, false).value(); }

std::vector<std::byte> bytes_of(const QuantizationDescriptor& q) { return q.encode_to_vec(); }

// Two buffers and byte_offset 8 are set together, but only the buffer error is reported, so create
// checks buffer count before byte_offset, and byte_offset before quantization.
TEST(TensorDescriptorCreate, CompositeHeadRulesInOrder) {
  Parts p = composite_head();
  EXPECT_EQ(p.error(), "ok");
  p.buffers = {buffer(), buffer()};
  p.byte_offset = 8;
  EXPECT_EQ(p.error(), "composite head has 2 buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0");
  // 300 buffers are reported as 255, not 300, and through the composite error rather than the
  // 255-limit error.
  p.buffers.assign(300, buffer());
  EXPECT_EQ(p.create().error(), Error::composite_head_has_buffers(255));
  p.buffers.clear();
  p.quantization = bytes_of(PerTensorAffine::create(1.0f, 0).value());
  EXPECT_EQ(p.error(), "composite head has byte_offset 8; a composite head MUST have byte_offset = 0");
  p.byte_offset = 0;
  EXPECT_EQ(p.error(), "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)");
}

TEST(TensorDescriptorCreate, BufferTableLimits) {
  Parts p;
  p.buffers.clear();
  EXPECT_EQ(p.error(), "buffer_count is 0; at least one buffer handle is required");
  p.buffers.assign(256, buffer());
  // 256 is one past the uint8 ceiling, so the plain table is refused at its first excess.
  EXPECT_EQ(p.error(), "invalid layout descriptor: buffer_count 256 exceeds the maximum of 255 (uint8 ceiling)");
  // The same rule for callers that know the count before they hold the buffers.
  EXPECT_TRUE(check_buffer_count(255));
  // SIZE_MAX appears in full in the message, so the count is not narrowed before the message is
  // built.
  EXPECT_EQ(check_buffer_count(SIZE_MAX).error().display(),
            "invalid layout descriptor: buffer_count 18446744073709551615 exceeds the maximum of 255 (uint8 ceiling)");
  // 255 is the largest count create accepts.
  p.buffers.assign(255, buffer());
  EXPECT_EQ(p.error(), "ok");
}

TEST(TensorDescriptorCreate, ExtensionSectionAgainstType) {
  Parts p;
  p.extension_type = ext_section();
  // The default Float32 has tag 0x03, outside the private range, so a present section is a
  // mismatch.
  EXPECT_EQ(p.create().error(), Error::extension_type_flag_mismatch(true, 0x03, "not in 0xF0-0xFE"));
  EXPECT_EQ(p.error(), "HAS_EXTENSION_TYPE flag is true but type_tag 0x03 is not in 0xF0-0xFE");
  p.type = ElementType::extension(0xF0).value();
  EXPECT_EQ(p.error(), "ok");
  // The reverse mismatch: a private-range type with no section.
  p.extension_type.reset();
  EXPECT_EQ(p.create().error(), Error::extension_type_flag_mismatch(false, 0xF0, "in 0xF0-0xFE"));
  EXPECT_EQ(p.error(), "HAS_EXTENSION_TYPE flag is false but type_tag 0xF0 is in 0xF0-0xFE");
}

TEST(TensorDescriptorCreate, ShardRulesInOrder) {
  Parts p;
  p.layout = CsfLayout{4, {0, 1, 2}};
  p.shape = {2, 2, 2};
  p.buffers.assign(7, buffer());
  // A rank-2 parent shape against the rank-3 shape {2, 2, 2}.
  p.shard = ShardDescriptor::create({4, 4}, {0, 0}).value();
  // The length is checked before the CSF refusal.
  EXPECT_EQ(p.error(), "invalid shape or stride: shard.parent_shape.len() (2) != shape.rank() (3)");
  // With the lengths now equal, the CSF layout itself is refused.
  p.shard = ShardDescriptor::create({4, 4, 4}, {0, 0, 0}).value();
  EXPECT_EQ(p.error(), "invalid layout descriptor: CSF layout MUST NOT carry a shard descriptor (spec § Sharding)");
  // Block-paged layouts are refused the same way; row-major then accepts the same shard.
  p.layout = BlockPagedLayout{16, 8, 0, 1, 0, std::nullopt, 0};
  EXPECT_EQ(p.error(), "invalid layout descriptor: block-paged layout MUST NOT carry a shard descriptor (spec § Sharding)");
  p.layout = RowMajorLayout{};
  EXPECT_EQ(p.error(), "ok");
  // Offsets of another length cannot be written and read back as rank entries.
  p.shard = ShardDescriptor{{4, 4, 4}, {0, 0}};
  EXPECT_EQ(p.error(), "invalid shape or stride: shard: parent_shape.len() (3) != shard_offset.len() (2)");
  // The reader refuses a shard outside its parent, and so does create.
  p.shard = ShardDescriptor::create({4, 4, 3}, {0, 2, 2}).value();
  // Shard sizes come from shape {2, 2, 2}. Dims 0 and 1 fit (0+2 ≤ 4, 2+2 ≤ 4), but on dim 2 the
  // sum 2+2 = 4 exceeds the parent's 3.
  EXPECT_EQ(p.error(), "shard out of bounds on dim 2: offset 2 + size 2 > parent 3");
}

TEST(TensorDescriptorCreate, BlockPagedQuantizationIsDecodedAndChecked) {
  Parts p;
  p.layout = BlockPagedLayout{16, 8, 0, 1, 0, std::nullopt, 0};
  p.shape = {8, 4, 16};
  p.buffers.assign(3, buffer());
  p.quantization = std::vector<std::byte>{};
  // Under block-paged layout the bytes are decoded, so an empty vector fails the 4-byte minimum.
  EXPECT_EQ(p.error(), "quantization descriptor too short: have 0 bytes, need 4");
  p.quantization = bytes_of(PerChannelAffine::new_symmetric(0, 1).value());
  // Only a substring of the message is matched, since the full text may carry more than this
  // phrase.
  EXPECT_EQ(p.create().error().code(), ErrorCode::InvalidQuantization);
  EXPECT_NE(p.error().find("per-channel quantization (scheme 0x02) MUST NOT be applied to the paged axis"),
            std::string::npos);
  // Per-block quantization is accepted under the same layout and shape.
  p.quantization = bytes_of(PerBlockAffine::new_symmetric(0, 16, 1, ElementKind::Float16).value());
  EXPECT_EQ(p.error(), "ok");
  // Other layouts keep the bytes without reading them.
  p.layout = RowMajorLayout{};
  p.quantization = std::vector<std::byte>{};
  EXPECT_EQ(p.error(), "ok");
}

TEST(TensorDescriptorCreate, KeepsPartsAndVersionAndLeavesRoleAbsent) {
  Parts p;
  p.statistics = Statistics{};
  // Calls create directly so that major 0, minor 7 and byte_offset 16 can differ from the Parts
  // defaults.
  auto d = TensorDescriptor::create(0, 7, p.type, p.shape, 16, p.layout, p.buffers, std::nullopt, std::nullopt,
                                    p.statistics, std::nullopt)
               .value();
  EXPECT_EQ(d.major(), 0);
  EXPECT_EQ(d.minor(), 7);
  EXPECT_EQ(d.byte_offset(), 16u);
  EXPECT_EQ(d.shape(), p.shape);
  // A freshly created descriptor has no member_role.
  EXPECT_FALSE(d.member_role());
}

TEST(TensorDescriptorEquality, CopyIsEqualUnlessAStatisticIsNan) {
  Parts p;
  // A tiled layout nested inside another, so the layout comparison is more than a tag check.
  p.layout = TiledLayout::create({2, 2}, 0x01, 0x04, std::nullopt, std::nullopt,
                                 TiledLayout::create({1, 1}, 0x03, 0x01, std::vector<std::int64_t>{1, 2}, std::nullopt,
                                                     std::nullopt)
                                     .value())
                 .value();
  p.statistics = Statistics{};
  const auto d = p.create().value();
  auto copy = d;
  EXPECT_EQ(copy, d);
  // Setting member_role on the copy alone makes it unequal, so the role takes part in equality.
  copy.set_member_role(MemberRole::Base);
  EXPECT_NE(copy, d);

  // A NaN never compares equal to itself, so a descriptor holding a NaN statistic is unequal even
  // to its own copy.
  p.statistics->value_stddev = std::numeric_limits<double>::quiet_NaN();
  const auto nan = p.create().value();
  const auto nan_copy = nan;
  EXPECT_FALSE(nan == nan_copy);

  // A field compared after the layout still decides.
  Parts other = p;
  other.statistics.reset();
  // A 128-byte buffer in place of the 64-byte default, with statistics also dropped.
  other.buffers = {buffer(128)};
  EXPECT_NE(other.create().value(), p.create().value());
}

}  // namespace
}  // namespace tervox::core
