/*
 * Tests the binary descriptor codec. The cases cover a worked example decoded and encoded back, a
 * parameterized table of malformed inputs matched against exact error text in the reader's check
 * order, a cut at every byte of a rich descriptor, single-bit flips and deletions, the
 * length-prefix reader, encode's refusals, and a randomized round trip. Inputs are built with the
 * Wire struct, whose fields follow wire order. Its build() patches descriptor_length at offset 6
 * after the body is laid out, so each case edits only the fields it is about.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "core/descriptor.hpp"
#include "core/quantization.hpp"
#include "core/test_bytes.hpp"

namespace tervox::core {
namespace {

using testing::Bytes;

// The worked example: float32 [4], row-major, one 16-byte buffer aligned to 64 on the CPU,
// producer-synced, standard memory, version 1.0; 53 bytes.
const Bytes kExample = Bytes()
                           .raw({0x54, 0x56, 0x4F, 0x58, 0x01, 0x00, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x03, 0x01, 0x01, 0x00, 0x00, 0x00})
                           .raw({0x04, 0, 0, 0, 0, 0, 0, 0})
                           .zeros(8)
                           .raw({0x01})
                           .raw({0x10, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x00, 0x00, 0x00, 0x00});

// One 16-byte buffer entry in wire order: u64 size, u32 alignment, then the device, sync, memory
// and reserved bytes. The defaults reproduce the worked example's entry (size 16, alignment 64,
// all tag bytes zero).
Bytes entry(std::uint64_t size = 16, std::uint32_t alignment = 64, std::uint8_t device = 0, std::uint8_t sync = 0,
            std::uint8_t memory = 0, std::uint8_t reserved = 0) {
  return Bytes().u64(size).u32(alignment).u8(device).u8(sync).u8(memory).u8(reserved);
}

// A descriptor laid out field by field; build() fills in descriptor_length unless it is given.
struct Wire {
  std::uint8_t major = 1;
  std::uint8_t minor = 0;
  // When unset, build() writes the real total; when set, the given value is written as-is, so a
  // case can declare a length below or above the bytes actually present.
  std::optional<std::uint32_t> length;
  // Written as-is: setting a bit adds no section, so each case supplies the matching bytes in
  // sections itself.
  std::uint32_t flags = 0;
  // With the fields below, the defaults produce exactly kExample's type tag, layout tag, rank and
  // shape.
  std::uint8_t type = 0x03;
  std::uint8_t layout = 0x01;
  // Written independently of shape, so rank and shape.size() can disagree; a case that changes one
  // must change the other.
  std::uint32_t rank = 1;
  std::vector<std::uint64_t> shape{4};
  std::uint64_t byte_offset = 0;
  // Layout payload bytes, empty for the default row-major layout.
  Bytes payload;
  // Written independently of entries, which holds already-encoded entry bytes; a case that changes
  // one must match the other.
  std::uint8_t buffer_count = 1;
  Bytes entries = entry();
  // Raw section bytes, placed after the entries in whatever order the case builds them; the
  // reader's order is quantization, shard, statistics, extension type, member.
  Bytes sections;
  std::size_t extra = 0;  // bytes after the last field, inside descriptor_length

  Bytes build() const {
    Bytes b;
    // descriptor_length is first written as zero and patched once the full size, extra bytes
    // included, is known.
    b.raw({0x54, 0x56, 0x4F, 0x58}).u8(major).u8(minor).u32(0).u32(flags).u8(type).u8(layout).u32(rank);
    for (auto e : shape) b.u64(e);
    b.u64(byte_offset).append(payload.vec).u8(buffer_count).append(entries.vec).append(sections.vec).zeros(extra);
    const auto total = static_cast<std::uint32_t>(b.vec.size());
    // Offset 6 is descriptor_length, after the 4 magic bytes and the 2 version bytes.
    store_le<std::uint32_t>(b.vec.data() + 6, length.value_or(total));
    return b;
  }
};

// Builds a default Wire, lets the case edit it, and returns the encoded bytes.
template <typename F>
Bytes wire(F change) {
  Wire w;
  change(w);
  return w.build();
}

// A 72-byte statistics section, all zero after the mask. The cases set offset 4 and offset 68 to
// reach its two reserved fields.
Bytes statistics_section(std::uint32_t mask) { return Bytes().u32(mask).zeros(4).zeros(56).zeros(4).zeros(4); }
// A 20-byte extension-type section with only width and packing set. The cases set offsets 10 and
// 18 to reach its two reserved fields.
Bytes extension_section(std::uint32_t width, std::uint8_t packing) {
  return Bytes().u32(width).u8(packing).zeros(5).zeros(2).u32(0).zeros(4);
}
// The role byte followed by 15 zero bytes, 16 in all; offset 15 is the reserved byte the cases
// set.
Bytes member_section(std::uint8_t role) { return Bytes().u8(role).zeros(15); }
// Four rule bytes followed by a u32 member count, 8 bytes in all.
Bytes composite_payload(std::uint32_t members = 2) { return Bytes().raw({0x01, 0x00, 0x00, 0x00}).u32(members); }

// A block-paged tensor of shape [8, 2, 16] with pages of 16 and no layer index.
void as_block_paged(Wire& w) {
  w.layout = 0x0A;
  w.rank = 3;
  w.shape = {8, 2, 16};
  w.payload = Bytes().u32(16).u64(8).u32(0).u32(1).u8(0).u32(0xFFFFFFFF).u8(0).zeros(6);
}

// A composite head: partition of two members, no buffers.
void as_head(Wire& w) {
  w.layout = 0x0B;
  w.payload = composite_payload();
  // buffer_count and entries must both be cleared, since build() writes them independently.
  w.buffer_count = 0;
  w.entries = Bytes();
}

// Turns a decode into "ok" or the error's display text, so table rows compare one string.
std::string decode_text(const Bytes& b) {
  auto r = TensorDescriptor::decode(b.vec);
  return r ? std::string("ok") : r.error().display();
}

TEST(DescriptorCodec, WorkedExampleDecodesAndEncodesBack) {
  // 53 = 20 header + 8 for the one extent + 8 byte offset + 1 buffer count + one 16-byte entry;
  // the row-major payload adds nothing.
  ASSERT_EQ(kExample.vec.size(), 53u);
  // Wire's defaults alone reproduce the example byte for byte, so every table row below differs
  // from it only where its lambda says.
  EXPECT_EQ(Wire().build().vec, kExample.vec);
  auto d = TensorDescriptor::decode(kExample.vec);
  ASSERT_TRUE(d) << d.error().display();
  // The same tensor assembled through create(); comparing it with the decoded one covers every
  // field, including the absent sections.
  const auto expected =
      TensorDescriptor::create(1, 0, ElementKind::Float32, {4}, 0, RowMajorLayout{},
                               {BufferHandle::create(16, 64, DeviceKind::Cpu, SyncMode::ProducerSynced).value()},
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt)
          .value();
  EXPECT_EQ(*d, expected);
  EXPECT_EQ(expected.encode().value(), kExample.vec);
  // Only the first 10 bytes matter to the prefix reader, which returns the declared length.
  EXPECT_EQ(read_descriptor_length(kExample.vec).value(), 53u);
}

// One table row: a name for the test instance, the input, and the exact text decode_text should
// give.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::string error;  // "ok" when the bytes decode
};

class DescriptorDecode : public ::testing::TestWithParam<DecodeCase> {};

// Only the first failure is compared, so each row isolates one check by letting every earlier
// check pass.
TEST_P(DescriptorDecode, FirstFailureWithExactText) { EXPECT_EQ(decode_text(GetParam().bytes), GetParam().error); }

// Cuts a copy to n bytes but keeps descriptor_length as written. For kExample the declared 53 then
// exceeds the input, and the cursor's limit becomes the input size.
Bytes prefix(const Bytes& b, std::size_t n) {
  Bytes out = b;
  out.vec.resize(n);
  return out;
}

// One row per check of the reader, in its order.
INSTANTIATE_TEST_SUITE_P(
    ReaderOrder, DescriptorDecode,
    ::testing::Values(
        // 1. Under 10 bytes.
        DecodeCase{"nine_bytes", Bytes().zeros(9), "descriptor truncated: need 10 bytes at offset 0, have 9"},
        // 2. Magic.
        DecodeCase{"magic", Bytes().raw({0x00, 0x01, 0x0A, 0xFF}).zeros(6),
                   "invalid magic: expected 54 56 4F 58, got [00, 01, 0A, FF]"},
        // 3. Major.
        DecodeCase{"major2", wire([](Wire& w) { w.major = 2; }), "unsupported descriptor version 2.0"},
        DecodeCase{"major0", wire([](Wire& w) { w.major = 0; }), "ok"},
        // 4. Length below the header.
        DecodeCase{"length19", wire([](Wire& w) { w.length = 19; }), "descriptor_length 19 is below the minimum of 20 bytes"},
        // 5. Flags word cut.
        DecodeCase{"twelve_bytes", prefix(kExample, 12), "descriptor truncated: need 4 bytes at offset 10, have 2"},
        DecodeCase{"thirteen_bytes_short_length", prefix(kExample, 13).set(6, 12),
                   "descriptor_length 12 is below the minimum of 20 bytes"},
        // 6. Reserved flags.
        DecodeCase{"flags20", wire([](Wire& w) { w.flags = 0x20; }),
                   "reserved flag bits set: 0x00000020 (reserved mask: 0xFFFFFFE0)"},
        // 7. Type tag.
        DecodeCase{"type_cut", prefix(kExample, 14), "descriptor truncated: need 1 bytes at offset 14, have 0"},
        DecodeCase{"type00", wire([](Wire& w) { w.type = 0x00; }),
                   "invalid type tag: 0x00 is permanently reserved and must never appear in a descriptor"},
        DecodeCase{"type47", wire([](Wire& w) { w.type = 0x47; }),
                   "reserved type tag: 0x47 is reserved for future specification versions"},
        DecodeCase{"type05", wire([](Wire& w) { w.type = 0x05; }),
                   "unknown type tag: 0x05 is not recognized by this implementation"},
        // 8. Layout tag (read, classified later).
        DecodeCase{"layout_cut", prefix(kExample, 15), "descriptor truncated: need 1 bytes at offset 15, have 0"},
        // 9. Rank, before any shape entry is read.
        DecodeCase{"rank65", prefix(kExample, 20).set(16, 65), "rank 65 exceeds the maximum permitted rank of 64"},
        DecodeCase{"rank_cut", prefix(kExample, 18), "descriptor truncated: need 4 bytes at offset 16, have 2"},
        // 10. Shape and byte offset, each entry on its own.
        DecodeCase{"shape_cut", prefix(kExample, 25), "descriptor truncated: need 8 bytes at offset 20, have 5"},
        DecodeCase{"second_extent_cut", prefix(wire([](Wire& w) { w.rank = 2; w.shape = {4, 4}; }), 31),
                   "descriptor truncated: need 8 bytes at offset 28, have 3"},
        DecodeCase{"byte_offset_cut", prefix(kExample, 30), "descriptor truncated: need 8 bytes at offset 28, have 2"},
        // 11. Layout payload.
        DecodeCase{"layout00", wire([](Wire& w) { w.layout = 0x00; }), "invalid layout tag: 0x00 is permanently reserved"},
        DecodeCase{"layout0C", wire([](Wire& w) { w.layout = 0x0C; }),
                   "reserved layout tag: 0x0C is reserved for future specification versions"},
        DecodeCase{"coo_reserved", wire([](Wire& w) { w.layout = 0x06; w.payload = Bytes().u64(1).u8(0).zeros(6).u8(1); }),
                   "reserved field 'coo._reserved' must be 0x00"},
        // 12. Extension flag against the type, before the buffer count is read.
        DecodeCase{"ext_flag_without_ext_type", prefix(wire([](Wire& w) { w.flags = 0x04; }), 36),
                   "HAS_EXTENSION_TYPE flag is true but type_tag 0x03 is not in 0xF0-0xFE"},
        DecodeCase{"ext_type_without_flag", wire([](Wire& w) { w.type = 0xF0; }),
                   "HAS_EXTENSION_TYPE flag is false but type_tag 0xF0 is in 0xF0-0xFE"},
        // 13. Buffer count.
        DecodeCase{"count_cut", prefix(kExample, 36), "descriptor truncated: need 1 bytes at offset 36, have 0"},
        DecodeCase{"no_buffers", wire([](Wire& w) { w.buffer_count = 0; w.entries = Bytes(); }),
                   "buffer_count is 0; at least one buffer handle is required"},
        // 14. Buffer entries: each field read, then checked in order.
        DecodeCase{"entry_cut", prefix(kExample, 50), "descriptor truncated: need 1 bytes at offset 50, have 0"},
        DecodeCase{"entry_reserved", wire([](Wire& w) { w.entries = entry(16, 3, 0xFF, 9, 0xFF, 1); }),
                   "reserved field 'buffer_handle._reserved' must be 0x00"},
        DecodeCase{"device_FF", wire([](Wire& w) { w.entries = entry(16, 3, 0xFF, 9, 0xFF); }),
                   "invalid device tag: 0xFF is permanently reserved"},
        DecodeCase{"device_09", wire([](Wire& w) { w.entries = entry(16, 64, 0x09); }),
                   "reserved device tag: 0x09 is reserved for future specification versions"},
        DecodeCase{"sync_03", wire([](Wire& w) { w.entries = entry(16, 3, 0x01, 3, 0xFF); }),
                   "invalid sync mode byte: 0x03 (reserved or invalid)"},
        DecodeCase{"memory_04", wire([](Wire& w) { w.entries = entry(16, 3, 0x01, 1, 0x04); }),
                   "reserved memory class: 0x04 is reserved for future specification versions"},
        DecodeCase{"memory_FF", wire([](Wire& w) { w.entries = entry(16, 64, 0x01, 1, 0xFF); }),
                   "invalid memory class: 0xFF is permanently reserved"},
        DecodeCase{"alignment_3", wire([](Wire& w) { w.entries = entry(16, 3, 0x00, 1); }),
                   "alignment 3 is not a power of two"},
        DecodeCase{"alignment_32", wire([](Wire& w) { w.entries = entry(1, 32, 0x00, 1); }),
                   "alignment 32 is below the minimum of 64 bytes required for non-empty buffers"},
        DecodeCase{"cpu_event", wire([](Wire& w) { w.entries = entry(16, 64, 0x00, 1); }),
                   "invalid sync mode byte: 0x01 (reserved or invalid)"},
        DecodeCase{"empty_buffer_alignment_1", wire([](Wire& w) { w.entries = entry(0, 1); }), "ok"},
        DecodeCase{"cuda_event_private_memory", wire([](Wire& w) { w.entries = entry(16, 64, 0x01, 1, 0xF3); }), "ok"},
        // 15. Sections, in wire order.
        DecodeCase{"quantization_length_cut", wire([](Wire& w) { w.flags = 0x01; w.sections = Bytes().zeros(2); }),
                   "descriptor truncated: need 4 bytes at offset 53, have 2"},
        DecodeCase{"quantization_length_past_limit",
                   wire([](Wire& w) { w.flags = 0x01; w.sections = Bytes().u32(0xFFFFFFF0).zeros(4); }),
                   "descriptor truncated: need 4294967280 bytes at offset 57, have 4"},
        DecodeCase{"shard_cut", wire([](Wire& w) { w.flags = 0x02; w.sections = Bytes().u64(8); }),
                   "descriptor truncated: need 8 bytes at offset 61, have 0"},
        DecodeCase{"shard_out_of_bounds", wire([](Wire& w) { w.flags = 0x02; w.sections = Bytes().u64(5).u64(2); }),
                   "shard out of bounds on dim 0: offset 2 + size 4 > parent 5"},
        DecodeCase{"statistics_mask", wire([](Wire& w) { w.flags = 0x08; w.sections = statistics_section(64); }),
                   "statistics computed_mask 0x00000040 has reserved bits set"},
        DecodeCase{"statistics_cut", wire([](Wire& w) { w.flags = 0x08; w.sections = Bytes().u32(1).zeros(4).u64(0).zeros(3); }),
                   "descriptor truncated: need 8 bytes at offset 69, have 3"},
        DecodeCase{"statistics_reserved", wire([](Wire& w) { w.flags = 0x08; w.sections = statistics_section(63).set(4, 1); }),
                   "reserved field 'statistics._reserved' must be 0x00"},
        DecodeCase{"statistics_reserved2",
                   wire([](Wire& w) { w.flags = 0x08; w.sections = statistics_section(63).set(68, 1); }),
                   "reserved field 'statistics._reserved2' must be 0x00"},
        DecodeCase{"extension_cut",
                   wire([](Wire& w) { w.flags = 0x04; w.type = 0xF5; w.sections = Bytes().u32(4).u8(2).zeros(3); }),
                   "descriptor truncated: need 1 bytes at offset 61, have 0"},
        DecodeCase{"extension_packing",
                   wire([](Wire& w) { w.flags = 0x04; w.type = 0xF5; w.sections = extension_section(6, 1); }),
                   "extension type packing invalid: bit_width=6, packing_factor=1"},
        DecodeCase{"extension_reserved",
                   wire([](Wire& w) { w.flags = 0x04; w.type = 0xF5; w.sections = extension_section(4, 2).set(10, 1); }),
                   "reserved field 'ext_type._reserved' must be 0x00"},
        DecodeCase{"extension_reserved2",
                   wire([](Wire& w) { w.flags = 0x04; w.type = 0xF5; w.sections = extension_section(4, 2).set(18, 1); }),
                   "reserved field 'ext_type._reserved2' must be 0x00"},
        DecodeCase{"statistics_before_extension",
                   wire([](Wire& w) {
                     // Flags 0x0C set both statistics (0x08) and extension type (0x04). The
                     // sections come in the reader's order, and type 0xF5 satisfies the
                     // extension-flag check.
                     w.flags = 0x0C;
                     w.type = 0xF5;
                     w.sections = statistics_section(1).append(extension_section(4, 2).vec);
                   }),
                   "ok"},
        DecodeCase{"member_role_before_cut", wire([](Wire& w) { w.flags = 0x10; w.sections = Bytes().u8(2); }),
                   "invalid composite member_role: 0x02 (MUST be 0x00 correction or 0x01 base)"},
        DecodeCase{"member_reserved_cut", wire([](Wire& w) { w.flags = 0x10; w.sections = Bytes().u8(1).zeros(3); }),
                   "descriptor truncated: need 15 bytes at offset 54, have 3"},
        DecodeCase{"member_reserved", wire([](Wire& w) { w.flags = 0x10; w.sections = member_section(0).set(15, 1); }),
                   "reserved field 'composite_member._reserved' must be 0x00"},
        // 16. Length rule.
        DecodeCase{"minor0_extra_byte", wire([](Wire& w) { w.extra = 1; }),
                   "descriptor_length mismatch: declared 54, actual 53"},
        DecodeCase{"minor0_length_past_input", wire([](Wire& w) { w.length = 60; }),
                   "descriptor_length mismatch: declared 60, actual 53"},
        DecodeCase{"minor1_extra_bytes", wire([](Wire& w) { w.minor = 1; w.extra = 5; }), "ok"},
        DecodeCase{"minor1_length_past_input", wire([](Wire& w) { w.minor = 1; w.length = 1000; }), "ok"},
        DecodeCase{"length_below_content", wire([](Wire& w) { w.length = 40; w.extra = 20; }),
                   "descriptor truncated: need 8 bytes at offset 37, have 3"},
        // 17. The model's own rules.
        DecodeCase{"head_with_buffers", wire([](Wire& w) { w.layout = 0x0B; w.payload = composite_payload(); }),
                   "composite head has 1 buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0"},
        DecodeCase{"head_with_offset",
                   wire([](Wire& w) {
                     // An otherwise valid head with only a non-zero byte offset. create()'s rules
                     // catch it after the whole input has been read.
                     as_head(w);
                     w.byte_offset = 64;
                   }),
                   "composite head has byte_offset 64; a composite head MUST have byte_offset = 0"},
        DecodeCase{"head_with_quantization",
                   wire([](Wire& w) {
                     as_head(w);
                     // A zero-length quantization section is enough: the head rule refuses the
                     // flag before any scheme would be decoded.
                     w.flags = 0x01;
                     w.sections = Bytes().u32(0);
                   }),
                   "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)"},
        DecodeCase{"csf_with_shard",
                   wire([](Wire& w) {
                     // CSF over rank 3 gets 2 x 3 + 1 = 7 default entries, the count the random
                     // generator below also uses for CSF.
                     w.layout = 0x09;
                     w.rank = 3;
                     w.shape = {2, 2, 2};
                     w.payload = Bytes().u64(1).u32(0).u32(1).u32(2).zeros(8);
                     w.buffer_count = 7;
                     w.entries = Bytes();
                     for (int i = 0; i < 7; ++i) w.entries.append(entry().vec);
                     w.flags = 0x02;
                     // The shard section is the parent extents followed by the offsets: parent [2,
                     // 2, 2], offsets all zero. That is in bounds, so the refusal comes from the
                     // CSF rule.
                     w.sections = Bytes().u64(2).u64(2).u64(2).zeros(24);
                   }),
                   "invalid layout descriptor: CSF layout MUST NOT carry a shard descriptor (spec § Sharding)"},
        DecodeCase{"block_paged_with_shard",
                   wire([](Wire& w) {
                     as_block_paged(w);
                     w.flags = 0x02;
                     // Parent [8, 2, 16] with zero offsets matches the shape exactly, so the
                     // bounds pass and the block-paged rule refuses the shard.
                     w.sections = Bytes().u64(8).u64(2).u64(16).zeros(24);
                   }),
                   "invalid layout descriptor: block-paged layout MUST NOT carry a shard descriptor (spec § Sharding)"},
        DecodeCase{"block_paged_empty_quantization",
                   wire([](Wire& w) {
                     as_block_paged(w);
                     w.flags = 0x01;
                     // Block-paged is the one layout whose quantization bytes are decoded, so an
                     // empty scheme fails as too short.
                     w.sections = Bytes().u32(0);
                   }),
                   "quantization descriptor too short: have 0 bytes, need 4"},
        DecodeCase{"block_paged_per_channel_on_paged_axis",
                   wire([](Wire& w) {
                     as_block_paged(w);
                     w.flags = 0x01;
                     // The length word must equal the encoded scheme's size. The scheme sits on
                     // axis 0, which the error names as the paged axis.
                     w.sections = Bytes().u32(20).append(
                         QuantizationDescriptor(PerChannelAffine::new_symmetric(0, 1).value()).encode_to_vec());
                   }),
                   "invalid quantization descriptor: block-paged: per-channel quantization (scheme 0x02) MUST NOT be "
                   "applied to the paged axis (axis 0); use axis 1 (num_heads) or axis 2 (head_dim)"},
        // 18. A composite head with a member section, found after everything is read.
        DecodeCase{"head_with_member",
                   wire([](Wire& w) {
                     as_head(w);
                     w.flags = 0x10;
                     // The member section reads without error. decode refuses it on a head only
                     // after create()'s rules pass, which makes this the reader's last check.
                     w.sections = member_section(1);
                   }),
                   "invalid layout descriptor: composite head MUST NOT carry a Composite Member section "
                   "(HAS_COMPOSITE_MEMBER)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Minor 1 skips the trailing byte, and encode writes only the known fields. The re-encoding is
// therefore one byte shorter, keeps minor 1, and decodes equal.
TEST(DescriptorCodec, MinorOneSkipsTrailingBytesAndReencodesShorter) {
  const Bytes b = wire([](Wire& w) { w.minor = 1; w.extra = 1; });
  auto d = TensorDescriptor::decode(b.vec);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->minor(), 1);
  const auto again = d->encode().value();
  EXPECT_EQ(again.size(), b.vec.size() - 1);
  EXPECT_EQ(static_cast<std::uint8_t>(again[5]), 1);
  EXPECT_EQ(TensorDescriptor::decode(again).value(), *d);
}

TEST(DescriptorCodec, InputMayContinuePastTheDescriptor) {
  Bytes b = kExample;
  // These bytes lie past descriptor_length, outside the cursor's limit, and are never read.
  b.raw({0xDE, 0xAD});
  EXPECT_TRUE(TensorDescriptor::decode(b.vec));
}

TEST(DescriptorCodec, MemberRoleIsRead) {
  // Flag 0x10 with a role byte of 1 decodes to Base.
  auto d = TensorDescriptor::decode(wire([](Wire& w) { w.flags = 0x10; w.sections = member_section(1); }).vec);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->member_role(), MemberRole::Base);
}

TEST(DescriptorCodec, EveryTruncationOfARichDescriptorIsReportedAsTruncated) {
  // CSR with quantization, shard, statistics and a member role: every section present but the
  // extension type (which the float32 type excludes).
  const Bytes full = wire([](Wire& w) {
    w.rank = 2;
    w.shape = {6, 4};
    w.layout = 0x07;
    w.payload = Bytes().u64(5).zeros(8);
    // CSR takes three buffers here. The third is empty with alignment 1, which an empty buffer may
    // have.
    w.buffer_count = 3;
    w.entries = entry(64).append(entry(128).vec).append(entry(0, 1).vec);
    // 0x1B = 0x01 + 0x02 + 0x08 + 0x10: quantization, shard, statistics and composite member.
    w.flags = 0x1B;
    w.sections = Bytes().u32(16).append(QuantizationDescriptor(PerTensorAffine::create(0.5f, 2).value()).encode_to_vec());
    // Shard parent [12, 4] with offsets [6, 0] fits the shape [6, 4] since 6 + 6 = 12. Statistics
    // and the member section follow.
    w.sections.u64(12).u64(4).u64(6).u64(0).append(statistics_section(0x3F).vec).append(member_section(0).vec);
  });
  ASSERT_EQ(decode_text(full), "ok");
  // The width of every read from offset 14 on, in wire order: a cut names the first read that
  // crosses it, at that read's offset, with what is left before the cut.
  std::vector<std::size_t> reads{1, 1, 4, 8, 8, 8, 8, 8, 1};
  // An entry cut short is read field by field: u64 size, u32 alignment, then four single bytes.
  for (int i = 0; i < 3; ++i) reads.insert(reads.end(), {8, 4, 1, 1, 1, 1});
  // Then the quantization length and its 16 bytes, the four shard words, the statistics fields,
  // and the member's role byte and its 15 reserved bytes.
  reads.insert(reads.end(), {4, 16, 8, 8, 8, 8, 4, 4, 8, 8, 8, 8, 8, 8, 8, 1, 1, 1, 1, 4, 1, 15});
  std::size_t end = 14;
  // Summing the widths must land on the input's end, which checks the table itself before it is
  // used.
  for (std::size_t w : reads) end += w;
  ASSERT_EQ(end, full.vec.size());
  for (std::size_t n = 0; n < full.vec.size(); ++n) {
    auto r = TensorDescriptor::decode(std::span(full.vec).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), ErrorCode::DescriptorTruncated) << n << ": " << r.error().display();
    // Below 10 bytes the prefix check fails; from 10 to 13 the flags word at offset 10 is cut,
    // with n - 10 of its bytes present.
    Error expected = Error::descriptor_truncated(0, 10, n);
    if (n >= 10) expected = Error::descriptor_truncated(10, 4, n - 10);
    if (n >= 14) {
      std::size_t at = 14;
      std::size_t i = 0;
      while (at + reads[i] <= n) at += reads[i++];
      expected = Error::descriptor_truncated(at, reads[i], n - at);
    }
    EXPECT_EQ(r.error(), expected) << n << ": " << r.error().display();
    // A descriptor_length of n cuts the same place even when the input goes on.
    if (n >= 20) {
      Bytes declared = full;
      store_le<std::uint32_t>(declared.vec.data() + 6, static_cast<std::uint32_t>(n));
      EXPECT_EQ(TensorDescriptor::decode(declared.vec).error(), expected) << n;
    }
  }
}

// Each single-bit flip and each one-byte deletion is decoded. A flip that still decodes must
// round-trip through encode unchanged; a deletion need only return.
TEST(DescriptorCodec, NoSingleByteFlipOrDeletionCrashes) {
  const Bytes full = wire([](Wire& w) {
    // 0x0A sets shard and statistics, so both sections are exposed to the flips.
    w.flags = 0x0A;
    w.sections = Bytes().u64(8).u64(2).append(statistics_section(1).vec);
  });
  for (std::size_t i = 0; i < full.vec.size(); ++i) {
    for (std::uint8_t bit = 1; bit != 0; bit <<= 1) {
      Bytes flipped = full;
      flipped.vec[i] ^= static_cast<std::byte>(bit);
      auto r = TensorDescriptor::decode(flipped.vec);
      if (r) {
        // value() also requires that anything decode accepts can be encoded again.
        EXPECT_EQ(TensorDescriptor::decode(r->encode().value()).value(), *r);
      }
    }
    Bytes cut = full;
    cut.vec.erase(cut.vec.begin() + static_cast<std::ptrdiff_t>(i));
    (void)TensorDescriptor::decode(cut.vec);
  }
}

TEST(DescriptorCodec, PrefixGivesTheLengthAfterHeaderChecks) {
  EXPECT_EQ(read_descriptor_length(prefix(kExample, 9).vec).error(), Error::descriptor_truncated(0, 10, 9));
  EXPECT_EQ(read_descriptor_length(prefix(kExample, 10).vec).value(), 53u);
  // Writing 19 into the length's low byte puts it one below the 20-byte header.
  EXPECT_EQ(read_descriptor_length(prefix(kExample, 10).set(6, 19).vec).error(), Error::descriptor_too_short(19));
}

// Encode refuses what decode would refuse.
TEST(DescriptorEncode, RefusesWhatTheReaderWouldRefuse) {
  // A valid 64-byte CPU buffer. Each case below breaks one thing that create() does not check, so
  // only encode refuses it.
  const BufferHandle b64 = BufferHandle::create(64, 64, DeviceKind::Cpu, SyncMode::ProducerSynced).value();
  // Wraps create() with only the parts the cases vary. value() requires create() to accept them,
  // so each failure text below comes from encode alone.
  auto make = [&](std::uint8_t major, std::vector<std::uint64_t> shape, LayoutDescriptor layout,
                  std::vector<BufferHandle> buffers, std::optional<Statistics> stats = std::nullopt,
                  std::optional<ExtensionTypeDescriptor> ext = std::nullopt,
                  ElementType type = ElementKind::Float32) {
    return TensorDescriptor::create(major, 0, type, std::move(shape), 0, std::move(layout), std::move(buffers),
                                    std::nullopt, std::nullopt, stats, ext)
        .value();
  };
  auto text = [](const TensorDescriptor& d) {
    auto r = d.encode();
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(text(make(2, {4}, RowMajorLayout{}, {b64})), "unsupported descriptor version 2.0");
  EXPECT_EQ(text(make(1, std::vector<std::uint64_t>(65, 1), RowMajorLayout{}, {b64})),
            "rank 65 exceeds the maximum permitted rank of 64");
  // Rank 64 is the limit itself and passes.
  EXPECT_EQ(text(make(1, std::vector<std::uint64_t>(64, 1), RowMajorLayout{}, {b64})), "ok");
  BufferHandle bad = b64;
  bad.alignment = 48;
  // The first buffer passes and the second fails: encode checks each entry before writing the
  // table.
  EXPECT_EQ(text(make(1, {4}, RowMajorLayout{}, {b64, bad})), "alignment 48 is not a power of two");
  bad = b64;
  bad.sync_mode = SyncMode::Event;
  // Event sync on a CPU buffer is refused with the same text decode gives.
  EXPECT_EQ(text(make(1, {4}, RowMajorLayout{}, {bad})), "invalid sync mode byte: 0x01 (reserved or invalid)");
  Statistics stats;
  stats.computed_mask = 0x40;
  EXPECT_EQ(text(make(1, {4}, RowMajorLayout{}, {b64}, stats)), "statistics computed_mask 0x00000040 has reserved bits set");
  ExtensionTypeDescriptor ext;
  ext.bit_width = 6;
  // Width 6 with the default packing factor, which the error reports as 1.
  EXPECT_EQ(text(make(1, {4}, RowMajorLayout{}, {b64}, std::nullopt, ext, ElementType::extension(0xF1).value())),
            "extension type packing invalid: bit_width=6, packing_factor=1");
  // create() does not check a head's member count, so the open count is refused only when the
  // layout payload is written.
  EXPECT_EQ(text(make(1, {4}, CompositeLayout{CompositionRule::partition(), 0xFFFFFFFF}, {})),
            "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0");

  auto head = make(1, {4}, CompositeLayout{CompositionRule::overlay(CombineOp::Add), 1}, {});
  // set_member_role bypasses create()'s rules, so only encode catches a member role on a head.
  head.set_member_role(MemberRole::Base);
  EXPECT_EQ(text(head),
            "invalid layout descriptor: composite head MUST NOT carry a Composite Member section (HAS_COMPOSITE_MEMBER)");

  // A failed append leaves the output as it was.
  std::vector<std::byte> out{std::byte{7}};
  // The head's earlier bytes are already appended when the role check fails; encode_append resizes
  // the output back to its one original byte.
  EXPECT_FALSE(head.encode_append(out));
  EXPECT_EQ(out, std::vector<std::byte>{std::byte{7}});
}

// Round trip over randomly built descriptors: whatever encode writes, decode accepts and
// returns equal, and re-encoding gives the same bytes.
class RandomDescriptors {
 public:
  explicit RandomDescriptors(std::uint32_t seed) : rng_(seed) {}

  Result<TensorDescriptor> next() { return attempt(); }

 private:
  // Uniform over 0 to n - 1.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }

  // Builds entries that encode accepts. A CPU device gets producer-synced sync and other devices
  // any of three sync values; the memory class is either 0-3 or in 0xF0-0xFE.
  BufferHandle buffer() {
    static constexpr std::uint8_t devices[] = {0x00, 0x01, 0x05, 0x08, 0xF0, 0xFE};
    BufferHandle b;
    b.byte_size = coin() ? 0 : pick(1u << 20);
    // Non-empty buffers get 2^6 to 2^11, meeting the 64-byte minimum; empty ones may go as low as
    // 1.
    b.alignment = std::uint32_t{1} << (b.byte_size == 0 ? pick(12) : 6 + pick(6));
    b.device_tag = DeviceTag::from_byte(devices[pick(6)]).value();
    b.sync_mode = b.device_tag.kind() == DeviceKind::Cpu ? SyncMode::ProducerSynced : static_cast<SyncMode>(pick(3));
    b.memory_class = MemoryClass::from_byte(coin() ? static_cast<std::uint8_t>(pick(4)) : 0xF0 + pick(15)).value();
    return b;
  }

  std::vector<std::int64_t> strides(std::size_t rank) {
    std::vector<std::int64_t> s(rank);
    // Strides from -1000 to 999, negatives included.
    for (auto& v : s) v = static_cast<std::int64_t>(pick(2000)) - 1000;
    return s;
  }

  // Recurses while the inner code is 0x04, which nests another tiled layout. At depth 7 or deeper
  // a 0x04 is turned into 0x01, which stops the nesting.
  TiledLayout tiled(std::size_t rank, int depth) {
    const std::uint8_t outer = 1 + pick(3);
    std::uint8_t inner = 1 + pick(4);
    if (inner == 0x04 && depth >= 7) inner = 0x01;
    std::vector<std::uint64_t> tile(rank);
    for (auto& v : tile) v = 1 + pick(64);
    std::optional<TiledLayout> nested;
    if (inner == 0x04) nested = tiled(rank, depth + 1);
    // Strides are passed only for an outer or inner code of 0x03, and the nested layout only for
    // inner 0x04.
    return TiledLayout::create_at_depth(
               std::move(tile), outer, inner, outer == 0x03 ? std::optional(strides(rank)) : std::nullopt,
               inner == 0x03 ? std::optional(strides(rank)) : std::nullopt, std::move(nested), depth)
        .value();
  }

  // Returns a layout and sets buffers to its count: 1 for dense ones, 2 for COO, 3 for CSR, CSC
  // and block-paged, 2 x rank + 1 for CSF, and 0 for composite. Value 13 falls through to
  // row-major.
  LayoutDescriptor layout(std::vector<std::uint64_t>& shape, std::size_t& buffers) {
    const std::size_t rank = shape.size();
    buffers = 1;
    switch (pick(14)) {
      case 0:
        return RowMajorLayout{};
      case 1:
        return ColMajorLayout{};
      case 2:
        return StridedLayout{strides(rank)};
      case 3:
        // A scalar cannot be tiled, so rank 0 falls back to row-major.
        if (rank == 0) return RowMajorLayout{};
        return tiled(rank, 0);
      case 4: {
        if (rank == 0) return ColMajorLayout{};
        std::vector<std::uint32_t> bits(rank);
        for (auto& b : bits) b = 1 + pick(64);
        return MortonLayout::create(bits).value();
      }
      case 5:
        buffers = 2;
        return CooLayout{pick(1000), coin()};
      case 6:
        buffers = 3;
        return CsrLayout{pick(1000)};
      case 7:
        buffers = 3;
        return CscLayout{pick(1000)};
      case 8: {
        std::vector<std::uint32_t> order(rank);
        for (std::size_t i = 0; i < rank; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::shuffle(order.begin(), order.end(), rng_);
        buffers = 2 * rank + 1;
        return CsfLayout{pick(1000), order};
      }
      case 9: {
        // Block-paged works on rank 3, so shape is resized to three extents; new extents are 4 and
        // existing ones are kept.
        shape.resize(3, 4);
        buffers = 3;
        std::optional<std::uint32_t> layer;
        if (coin()) layer = static_cast<std::uint32_t>(pick(100));
        return BlockPagedLayout{static_cast<std::uint32_t>(1 + pick(64)), pick(1000), 0,
                                static_cast<std::uint32_t>(pick(9)), static_cast<std::uint8_t>(pick(3)), layer,
                                static_cast<std::uint8_t>(pick(2))};
      }
      case 10: {
        buffers = 0;
        static const CompositionRule rules[] = {CompositionRule::partition(), CompositionRule::overlay(CombineOp::Replace),
                                                CompositionRule::overlay(CombineOp::Add), CompositionRule::group()};
        return CompositeLayout{rules[pick(4)], static_cast<std::uint32_t>(pick(0xFFFFFFFF))};
      }
      case 11:
        return HilbertLayout::create(1 + pick(63), 2 + pick(10)).value();
      case 12: {
        std::vector<std::byte> data(pick(40));
        for (auto& b : data) b = static_cast<std::byte>(pick(256));
        return PrivateExtensionLayout::create(0xF0 + pick(15), pick(UINT64_MAX), std::move(data)).value();
      }
      default:
        return RowMajorLayout{};
    }
  }

  // Builds one descriptor from random parts chosen so create() accepts them and encode can write
  // them. The shape has rank 0-5, and the buffers, type, quantization, shard, statistics and
  // member role are each drawn at random.
  Result<TensorDescriptor> attempt() {
    std::vector<std::uint64_t> shape(pick(6));
    // About one extent in eight is kDynamic; the rest are 0-99.
    for (auto& e : shape) e = pick(8) == 0 ? kDynamic : pick(100);
    std::size_t buffer_count = 0;
    LayoutDescriptor l = layout(shape, buffer_count);
    const bool composite = l.kind() == LayoutKind::Composite;
    // Non-composite layouts may instead get 1-8 buffers, since create() does not match the buffer
    // count to the layout.
    if (!composite && coin()) buffer_count = 1 + pick(8);
    std::vector<BufferHandle> buffers;
    for (std::size_t i = 0; i < buffer_count; ++i) buffers.push_back(buffer());

    ElementType type = ElementKind::Float32;
    std::optional<ExtensionTypeDescriptor> ext;
    // One type in four is an extension type. Its section takes a width and packing-factor pair
    // from the table, such as width 4 with factor 2, plus random remaining fields.
    if (pick(4) == 0) {
      type = ElementType::extension(0xF0 + pick(15)).value();
      static constexpr std::uint32_t widths[][2] = {{1, 8}, {2, 4}, {4, 2}, {8, 1}, {12, 1}, {64, 1}};
      const auto& w = widths[pick(6)];
      ext = ExtensionTypeDescriptor{w[0], static_cast<std::uint8_t>(w[1]), coin(), coin(),
                                    static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256)),
                                    static_cast<std::uint8_t>(pick(256)), static_cast<std::uint32_t>(pick(1u << 31)),
                                    coin(), coin()};
    } else {
      // Other types come from two tag ranges, 0x10-0x17 or 0x40-0x45.
      type = ElementType::from_tag(coin() ? 0x10 + pick(8) : 0x40 + pick(6)).value();
    }

    std::optional<std::vector<std::byte>> quantization;
    if (!composite && coin()) {
      // Block-paged decodes its quantization bytes, so it gets an encoded scheme. Other layouts
      // get 0-29 random bytes, stored as given.
      if (l.kind() == LayoutKind::BlockPaged)
        quantization = QuantizationDescriptor(Nf4{1, 64, 1}).encode_to_vec();
      else {
        quantization.emplace(pick(30));
        for (auto& b : *quantization) b = static_cast<std::byte>(pick(256));
      }
    }

    std::optional<ShardDescriptor> shard;
    // Shards are skipped where the layout refuses them. Each one is built in bounds with parent =
    // offset + extent + 0-2, while a dynamic extent gets a dynamic parent and offset 0.
    if (l.kind() != LayoutKind::Csf && l.kind() != LayoutKind::BlockPaged && coin()) {
      std::vector<std::uint64_t> parent(shape.size()), offset(shape.size());
      for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == kDynamic) {
          parent[i] = kDynamic;
        } else {
          offset[i] = pick(50);
          parent[i] = offset[i] + shape[i] + pick(3);
        }
      }
      shard = ShardDescriptor::create(parent, offset).value();
    }

    std::optional<Statistics> stats;
    if (coin()) {
      Statistics s;
      // Masks 0-63 stay clear of bit 0x40, which encode refuses.
      s.computed_mask = static_cast<std::uint32_t>(pick(64));
      s.nnz = pick(UINT64_MAX);
      // The fixed values include -infinity, -0.0 and the smallest denormal, which must survive the
      // round trip. A NaN is avoided because it would make the descriptor unequal to itself.
      s.sparsity_ratio = 0.25;
      s.value_min = -std::numeric_limits<double>::infinity();
      s.value_max = 1e300;
      s.value_abs_max = -0.0;
      s.value_mean = std::numeric_limits<double>::denorm_min();
      s.value_stddev = 3.5;
      s.nm_n = static_cast<std::uint8_t>(pick(256));
      s.nm_m = static_cast<std::uint8_t>(pick(256));
      s.has_nan = coin();
      s.has_inf = coin();
      stats = s;
    }

    // Major 0 or 1, minor 0-3; a composite head gets byte offset 0, as its rule requires.
    auto d = TensorDescriptor::create(static_cast<std::uint8_t>(pick(2)), static_cast<std::uint8_t>(pick(4)), type,
                                      std::move(shape), composite ? 0 : pick(1u << 30), std::move(l),
                                      std::move(buffers), std::move(quantization), std::move(shard), stats, ext);
    // A role is set only when the layout is not composite, and only after create(), since encode
    // refuses a role on a head.
    if (d && !composite && coin()) d->set_member_role(coin() ? MemberRole::Base : MemberRole::Correction);
    if (d && composite && d->layout().get_if<CompositeLayout>()->member_count == 0xFFFFFFFF)
      return attempt();  // open composites are refused by both directions
    return d;
  }

  std::mt19937 rng_;
};

// Each of 3000 descriptors must be accepted by create() and written by encode. It must then decode
// back equal and re-encode to the same bytes.
TEST(DescriptorCodec, RandomDescriptorsRoundTrip) {
  RandomDescriptors gen(20261215);
  for (int i = 0; i < 3000; ++i) {
    auto made = gen.next();
    ASSERT_TRUE(made) << i << ": generator built a refused descriptor: " << made.error().display();
    const TensorDescriptor& d = *made;
    auto bytes = d.encode();
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().display();
    auto back = TensorDescriptor::decode(*bytes);
    ASSERT_TRUE(back) << i << ": " << back.error().display();
    ASSERT_EQ(*back, d) << i;
    ASSERT_EQ(back->encode().value(), *bytes) << i;
  }
}

}  // namespace
}  // namespace tervox::core
