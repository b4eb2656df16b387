/*
 * Tests the quantization scheme encoding and the buffer placement check, mostly by comparing exact
 * error text. A table of hand-built encodings drives decode; each case records either "ok" or the
 * first error decode reports. Several cases break two fields at once, so they also pin the order
 * of the checks. Further tests cover round trips through encode and decode, writing into an output
 * buffer that is too short, the checked constructors' messages, and the order in which
 * validate_buffer_placement checks the data, scale and zero-point indices.
 */
#include "core/quantization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/test_bytes.hpp"

namespace tervox::core {
namespace {

using testing::Bytes;

// Tests compare the displayed text rather than only the error code, so any change to wording or
// number formatting is a test failure.
std::string text(const Error& e) { return e.display(); }

// Encodings written out field by field, with distinct values so a misplaced field shows.
Bytes per_tensor(float scale, std::int32_t zp) { return Bytes().raw({0x01, 0x01, 0x00, 0x00}).f32(scale).u32(zp).zeros(4); }
// 20-byte per-channel encoding: header with tag 0x02 and version 1, then flags, axis 1, scale
// index 2, the zero-point index, a scale type byte (0x03 is the only one decode accepts) and three
// reserved zero bytes.
Bytes per_channel(std::uint16_t flags, std::uint32_t zp, std::uint8_t type = 0x03) {
  return Bytes().raw({0x02, 0x01}).u16(flags).u32(1).u32(2).u32(zp).u8(type).zeros(3);
}
// 24-byte per-block encoding: header, then axis 1, the block size, scale index 2, the zero-point
// index, a scale type byte (default 0x02, one of the three accepted tags) and three reserved zero
// bytes.
Bytes per_block(std::uint16_t flags, std::uint32_t block, std::uint32_t zp, std::uint8_t type = 0x02) {
  return Bytes().raw({0x03, 0x01}).u16(flags).u32(1).u32(block).u32(2).u32(zp).u8(type).zeros(3);
}
// NF4 and MXFP share this 16-byte layout of header, axis 1, block size and scale index; only the
// tag byte tells them apart.
Bytes blocked(std::uint8_t tag, std::uint16_t flags, std::uint32_t block, std::uint32_t scale = 5) {
  return Bytes().u8(tag).u8(1).u16(flags).u32(1).u32(block).u32(scale);
}

// One row of the decode table. `name` becomes the gtest parameter name, so it must be unique and
// use only identifier characters.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::string error;  // "ok" when the bytes decode
};

class QuantizationDecode : public ::testing::TestWithParam<DecodeCase> {};

// decode stops at the first failing check, so a row that breaks two fields proves which check runs
// first. For example, pt_flags also has a zero scale but expects the flags error, and pb_block
// also has an invalid type byte 0x09 but expects the block-size error.
TEST_P(QuantizationDecode, FirstFailureWithExactText) {
  auto r = QuantizationDescriptor::decode(GetParam().bytes.vec);
  EXPECT_EQ(r ? std::string("ok") : text(r.error()), GetParam().error);
}

// tagFF carries 20 further bytes and still fails on its tag, so the tag is checked before the
// length. Tags 0x06 and 0x5F are unknown while 0x60 and 0xEF are reserved, which marks the edges
// between those two ranges. pc_short and pb_short retag a shorter scheme's full encoding (16
// bytes, then 20 bytes) so that only the length is wrong. pb_absent_scale_index_kept writes 0xFF
// into bytes 12 to 15, the scale index, and decode accepts it.
INSTANTIATE_TEST_SUITE_P(
    Table, QuantizationDecode,
    ::testing::Values(
        DecodeCase{"empty", Bytes(), "quantization descriptor too short: have 0 bytes, need 4"},
        DecodeCase{"tag00", Bytes().u8(0x00), "invalid quantization scheme tag: 0x00 is permanently reserved"},
        DecodeCase{"tagFF", Bytes().u8(0xFF).zeros(20), "invalid quantization scheme tag: 0xFF is permanently reserved"},
        DecodeCase{"tag06", Bytes().u8(0x06), "unknown quantization scheme tag: 0x06"},
        DecodeCase{"tag5F", Bytes().u8(0x5F), "unknown quantization scheme tag: 0x5F"},
        DecodeCase{"tag60", Bytes().u8(0x60),
                   "reserved quantization scheme tag: 0x60 is reserved for future specification versions"},
        DecodeCase{"tagEF", Bytes().u8(0xEF),
                   "reserved quantization scheme tag: 0xEF is reserved for future specification versions"},
        DecodeCase{"one_byte", Bytes().u8(0x01), "quantization descriptor too short: have 1 bytes, need 4"},
        DecodeCase{"version0", per_tensor(0.5f, 3).set(1, 0), "ok"},
        DecodeCase{"version2", per_tensor(0.5f, 3).set(1, 2),
                   "unsupported scheme version: scheme tag 0x01 version 2 is not supported (highest supported: 1)"},
        // Per-tensor.
        DecodeCase{"pt_short", Bytes().raw({0x01, 0x01, 0, 0}).zeros(11),
                   "quantization descriptor too short: have 15 bytes, need 16"},
        DecodeCase{"pt_flags", per_tensor(0.0f, 0).set(2, 0x01),
                   "reserved quantization flags bits set: 0x0001 (reserved mask: 0xFFFF)"},
        DecodeCase{"pt_reserved", per_tensor(0.0f, 0).set(15, 0x01),
                   "invalid quantization descriptor: per-tensor affine reserved bytes [12..16] must be 0x00"},
        DecodeCase{"pt_zero_scale", per_tensor(0.0f, 0),
                   "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got 0"},
        DecodeCase{"pt_nan_scale", per_tensor(std::numeric_limits<float>::quiet_NaN(), 0),
                   "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got NaN"},
        DecodeCase{"pt_negative_scale", per_tensor(-0.5f, -7), "ok"},
        // Per-channel.
        DecodeCase{"pc_short", per_tensor(1.0f, 0).set(0, 0x02),
                   "quantization descriptor too short: have 16 bytes, need 20"},
        DecodeCase{"pc_flags", per_channel(0x0003, 0xFFFFFFFF),
                   "reserved quantization flags bits set: 0x0003 (reserved mask: 0xFFFE)"},
        DecodeCase{"pc_scale_index", Bytes().raw({0x02, 0x01, 0x01, 0x00}).u32(0).u32(0xFFFFFFFF).u32(9).u8(0x07).zeros(3),
                   "invalid quantization descriptor: scale_buffer_index must not be 0xFFFFFFFF"},
        DecodeCase{"pc_scale_type", per_channel(0x0001, 0xFFFFFFFF, 0x01).set(17, 1),
                   "invalid quantization descriptor: per-channel affine scale_type_tag must be 0x03 (float32) in v1, "
                   "got 0x01"},
        DecodeCase{"pc_reserved", per_channel(0x0001, 0xFFFFFFFF).set(19, 1),
                   "invalid quantization descriptor: per-channel affine reserved bytes [17..20] must be 0x00"},
        DecodeCase{"pc_symmetric_with_zp", per_channel(0x0001, 3),
                   "invalid quantization descriptor: SYMMETRIC flag is set but zero_point_buffer_index is not "
                   "0xFFFFFFFF"},
        DecodeCase{"pc_asymmetric_without_zp", per_channel(0x0000, 0xFFFFFFFF),
                   "invalid quantization descriptor: SYMMETRIC flag is not set but zero_point_buffer_index is "
                   "0xFFFFFFFF"},
        // Per-block.
        DecodeCase{"pb_short", per_channel(1, 0xFFFFFFFF).set(0, 0x03),
                   "quantization descriptor too short: have 20 bytes, need 24"},
        DecodeCase{"pb_flags", per_block(0x0002, 3, 0xFFFFFFFF),
                   "reserved quantization flags bits set: 0x0002 (reserved mask: 0xFFFE)"},
        DecodeCase{"pb_block", per_block(0x0001, 3, 0xFFFFFFFF, 0x09),
                   "invalid block_size 3 for scheme 0x03: must be a power of two in [2, 4294967295]"},
        DecodeCase{"pb_block1", per_block(0x0001, 1, 0xFFFFFFFF),
                   "invalid block_size 1 for scheme 0x03: must be a power of two in [2, 4294967295]"},
        DecodeCase{"pb_scale_type0", per_block(0x0001, 32, 0xFFFFFFFF, 0x00),
                   "invalid quantization descriptor: per-block affine scale_type_tag must be 0x01, 0x02, or 0x03, got "
                   "0x00"},
        DecodeCase{"pb_scale_type4", per_block(0x0001, 32, 0xFFFFFFFF, 0x04).set(23, 1),
                   "invalid quantization descriptor: per-block affine scale_type_tag must be 0x01, 0x02, or 0x03, got "
                   "0x04"},
        DecodeCase{"pb_reserved", per_block(0x0001, 32, 0xFFFFFFFF).set(21, 1),
                   "invalid quantization descriptor: per-block affine reserved bytes [21..24] must be 0x00"},
        DecodeCase{"pb_symmetric_with_zp", per_block(0x0001, 32, 4),
                   "invalid quantization descriptor: SYMMETRIC flag is set but zero_point_buffer_index is not "
                   "0xFFFFFFFF"},
        DecodeCase{"pb_asymmetric_without_zp", per_block(0x0000, 32, 0xFFFFFFFF),
                   "invalid quantization descriptor: SYMMETRIC flag is not set but zero_point_buffer_index is "
                   "0xFFFFFFFF"},
        DecodeCase{"pb_absent_scale_index_kept", per_block(0x0001, 32, 0xFFFFFFFF).set(12, 0xFF).set(13, 0xFF).set(14, 0xFF).set(15, 0xFF), "ok"},
        // NF4.
        DecodeCase{"nf4_ok", blocked(0x04, 0, 64), "ok"},
        DecodeCase{"nf4_cut", Bytes().raw({0x04, 0x01, 0, 0}).zeros(8),
                   "quantization descriptor too short: have 12 bytes, need 16"},
        DecodeCase{"nf4_flags", blocked(0x04, 0x8000, 4), "reserved quantization flags bits set: 0x8000 (reserved mask: 0xFFFF)"},
        DecodeCase{"nf4_block", blocked(0x04, 0, 4),
                   "invalid block_size 4 for scheme 0x04: must be a power of two in [8, 4294967295]"},
        DecodeCase{"nf4_scale", blocked(0x04, 0, 8, 0xFFFFFFFF),
                   "invalid quantization descriptor: NF4 scale_buffer_index must not be 0xFFFFFFFF"},
        // MXFP.
        DecodeCase{"mx_flags", blocked(0x05, 0x0001, 32), "reserved quantization flags bits set: 0x0001 (reserved mask: 0xFFFF)"},
        DecodeCase{"mx_16", blocked(0x05, 0, 16), "ok"},
        DecodeCase{"mx_2048", blocked(0x05, 0, 2048), "ok"},
        DecodeCase{"mx_8", blocked(0x05, 0, 8), "invalid block_size 8 for scheme 0x05: must be a power of two in [16, 2048]"},
        DecodeCase{"mx_4096", blocked(0x05, 0, 4096),
                   "invalid block_size 4096 for scheme 0x05: must be a power of two in [16, 2048]"},
        DecodeCase{"mx_48", blocked(0x05, 0, 48), "invalid block_size 48 for scheme 0x05: must be a power of two in [16, 2048]"},
        DecodeCase{"mx_scale", blocked(0x05, 0, 32, 0xFFFFFFFF),
                   "invalid quantization descriptor: MXFP scale_buffer_index must not be 0xFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Private tags are checked by their code and by a text prefix only: rfind at position 0 returns 0
// exactly when the text starts with the expected words, so any text after the tag is free to
// change.
TEST(QuantizationDecode, PrivateTagTextNamesTheTag) {
  auto r = QuantizationDescriptor::decode(Bytes().u8(0xF3).vec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::PrivateQuantizationSchemeTag);
  EXPECT_EQ(text(r.error()).rfind("private quantization scheme tag: 0xF3", 0), 0u);
}

// A 16-byte MXFP encoding followed by two stray bytes decodes to axis 1, block 64, scale index 5
// (the blocked() defaults), which shows that decode reads exactly encoded_size() bytes.
TEST(QuantizationDecode, ExtraBytesAreNotRead) {
  Bytes b = blocked(0x05, 0, 64);
  b.raw({0xAA, 0xBB});
  auto r = QuantizationDescriptor::decode(b.vec);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QuantizationDescriptor(Mxfp::create(1, 64, 5).value()));
}

// The schemes include a negative scale with zero point -128, the smallest subnormal scale, and
// both the symmetric and asymmetric forms of the per-channel and per-block schemes. Every scheme
// must encode to exactly encoded_size() bytes with its tag and version 1 in front, and must decode
// back to an equal value.
TEST(QuantizationEncode, EveryCaseRoundTripsWithItsSize) {
  const QuantizationDescriptor schemes[] = {
      PerTensorAffine::create(-0.5f, -128).value(),
      PerTensorAffine::create(std::numeric_limits<float>::denorm_min(), 7).value(),
      PerChannelAffine::new_symmetric(1, 2).value(),
      PerChannelAffine::new_asymmetric(1, 2, 3).value(),
      PerBlockAffine::new_symmetric(0, 32, 1, ElementKind::BFloat16).value(),
      PerBlockAffine::new_asymmetric(2, 128, 1, 2, ElementKind::Float16).value(),
      Nf4{3, 64, 1},
      Mxfp::create(0, 32, 1).value(),
  };
  for (const auto& s : schemes) {
    const auto bytes = s.encode_to_vec();
    EXPECT_EQ(bytes.size(), s.encoded_size());
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), s.scheme_tag());
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 1);
    auto back = QuantizationDescriptor::decode(bytes);
    // ASSERT rather than EXPECT, because dereferencing a failed result on the next line is not
    // allowed.
    ASSERT_TRUE(back) << text(back.error());
    EXPECT_EQ(*back, s);
  }
}

// per_block() writes axis 1, so set(4, 0) clears the axis byte to give axis 0. Scale index 2 and
// type byte 0x03 then match a Float32 symmetric scheme. The zero-point field holds 0xFFFFFFFF and
// flags hold 0x0001, and decoding turns the marker back into nullopt.
TEST(QuantizationEncode, SymmetricPerBlockWritesFlagAndAbsentMarker) {
  const QuantizationDescriptor s = PerBlockAffine::new_symmetric(0, 32, 2, ElementKind::Float32).value();
  EXPECT_EQ(s.encode_to_vec(), per_block(0x0001, 32, 0xFFFFFFFF, 0x03).set(4, 0).vec);
  EXPECT_EQ(QuantizationDescriptor::decode(s.encode_to_vec())->zero_point_buffer_index(), std::nullopt);
}

// A per-channel scheme needs 20 bytes: 19 bytes fail with the sizes in the message, while 32 bytes
// succeed and the call reports only the 20 bytes written.
TEST(QuantizationEncode, IntoShortBufferFails) {
  const QuantizationDescriptor s = PerChannelAffine::new_symmetric(0, 1).value();
  std::array<std::byte, 19> small{};
  auto r = s.encode_into(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "invalid quantization descriptor: output buffer too short: need 20 bytes, have 19");
  std::array<std::byte, 32> big{};
  EXPECT_EQ(s.encode_into(big).value(), 20u);
}

// `e` turns a result into "ok" or its message text. Negative zero is rejected like zero and shows
// as "-0". The block size 6 paired with Int8 proves that the block size is checked before the
// scale type. These messages differ from decode's: the scale index text here adds "(reserved
// sentinel)", and the scale type is named by its kind, for example Extension(240) for extension
// tag 0xF0, not by a tag byte.
TEST(QuantizationCreate, CheckedConstructors) {
  auto e = [](auto r) { return r ? std::string("ok") : text(r.error()); };
  EXPECT_EQ(e(PerTensorAffine::create(0.0f, 0)),
            "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got 0");
  EXPECT_EQ(e(PerTensorAffine::create(-0.0f, 0)),
            "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got -0");
  EXPECT_EQ(e(PerTensorAffine::create(-std::numeric_limits<float>::infinity(), 0)),
            "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got -inf");
  EXPECT_EQ(e(PerTensorAffine::create(std::numeric_limits<float>::infinity(), 0)),
            "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, got inf");
  EXPECT_EQ(e(PerChannelAffine::new_symmetric(0, 0xFFFFFFFF)),
            "invalid quantization descriptor: scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)");
  // An asymmetric constructor given the absent marker reports the same text that decode gives for
  // an asymmetric encoding without a zero point.
  EXPECT_EQ(e(PerChannelAffine::new_asymmetric(0, 1, 0xFFFFFFFF)),
            "invalid quantization descriptor: SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF");
  EXPECT_EQ(e(PerBlockAffine::new_symmetric(0, 6, 1, ElementKind::Int8)),
            "invalid block_size 6 for scheme 0x03: must be a power of two in [2, 4294967295]");
  EXPECT_EQ(e(PerBlockAffine::new_symmetric(0, 8, 1, ElementKind::Float64)),
            "invalid quantization descriptor: per-block affine scale_type must be Float16, BFloat16, or Float32, got "
            "Float64");
  EXPECT_EQ(e(PerBlockAffine::new_symmetric(0, 8, 1, ElementType::extension(0xF0).value())),
            "invalid quantization descriptor: per-block affine scale_type must be Float16, BFloat16, or Float32, got "
            "Extension(240)");
  EXPECT_EQ(e(PerBlockAffine::new_asymmetric(0, 8, 1, 0xFFFFFFFF, ElementKind::Float16)),
            "invalid quantization descriptor: SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF");
  EXPECT_EQ(e(Mxfp::create(0, 8, 1)), "invalid block_size 8 for scheme 0x05: must be a power of two in [16, 2048]");
  EXPECT_EQ(e(Mxfp::create(0, 16, 0xFFFFFFFF)),
            "invalid quantization descriptor: MXFP scale_buffer_index must not be 0xFFFFFFFF");
}

// Builds a 64-byte buffer on the given device; buffers on devices other than the CPU get the Event
// sync mode.
BufferHandle on(DeviceTag device) {
  BufferHandle b;
  b.byte_size = 64;
  b.device_tag = device;
  if (device.kind() != DeviceKind::Cpu) b.sync_mode = SyncMode::Event;
  return b;
}

TEST(BufferPlacement, ChecksInOrder) {
  const BufferHandle two[] = {on(DeviceKind::Cpu), on(DeviceKind::Cpu)};
  const QuantizationDescriptor pc0 = PerChannelAffine::new_symmetric(0, 0).value();
  const QuantizationDescriptor pc1 = PerChannelAffine::new_symmetric(0, 1).value();
  const QuantizationDescriptor pc2 = PerChannelAffine::new_symmetric(0, 2).value();
  const QuantizationDescriptor pt = PerTensorAffine::create(1.0f, 0).value();
  // Data index 2 is out of range for two buffers and is reported before the otherwise valid scale
  // index 1 is looked at.
  EXPECT_EQ(validate_buffer_placement(pc1, two, 2).error(), Error::quantization_buffer_index_out_of_range(2, 2));
  // A per-tensor scheme has no parameter buffers, so only the data index is checked.
  EXPECT_TRUE(validate_buffer_placement(pt, two, 1));
  EXPECT_TRUE(validate_buffer_placement(pc1, two, 0));
  // A scale index equal to the data index is reported as aliasing, before any device comparison is
  // made.
  EXPECT_EQ(text(validate_buffer_placement(pc0, two, 0).error()),
            "quantization parameter buffer index 0 aliases the tensor data buffer index");
  EXPECT_EQ(text(validate_buffer_placement(pc2, two, 0).error()),
            "quantization parameter buffer index 2 is out of range (buffer_count = 2)");
  const BufferHandle mixed[] = {on(DeviceKind::Cpu), on(DeviceKind::Cuda), on(DeviceTag::from_byte(0xF1).value())};
  // Scale buffer 1 is on CUDA (tag 0x01) while the data buffer is on the CPU (0x00). Buffer 2 is
  // never referenced, so its private tag has no effect.
  EXPECT_EQ(text(validate_buffer_placement(pc1, mixed, 0).error()), "device tag mismatch: expected 0x00, found 0x01");
  // The zero point is checked after the scale, with the same rules; scale and zero point may share a buffer.
  const BufferHandle three[] = {on(DeviceKind::Cpu), on(DeviceKind::Cpu), on(DeviceKind::Cuda)};
  // The scale index 1 passes, and the zero-point index 2 then fails on its CUDA device, which
  // shows the zero point is checked second.
  const QuantizationDescriptor asym = PerBlockAffine::new_asymmetric(0, 32, 1, 2, ElementKind::Float32).value();
  EXPECT_EQ(validate_buffer_placement(asym, three, 0).error(), Error::device_tag_mismatch(0x00, 0x01));
  const QuantizationDescriptor shared = PerChannelAffine::new_asymmetric(0, 1, 1).value();
  EXPECT_TRUE(validate_buffer_placement(shared, three, 0));
  // Private devices compare by raw byte.
  const BufferHandle privates[] = {on(DeviceTag::from_byte(0xF1).value()), on(DeviceTag::from_byte(0xF2).value())};
  // Two different private tags mismatch by their raw bytes 0xF1 and 0xF2.
  EXPECT_EQ(validate_buffer_placement(pc1, privates, 0).error(), Error::device_tag_mismatch(0xF1, 0xF2));
}

}  // namespace
}  // namespace tervox::core
