/*
 * Tests the byte classification of device tags, memory classes and sync modes, and then
 * BufferHandle::create. Each case is a raw byte or argument set paired with an expected error
 * number, where -1 means accepted. An accepted value must turn back into the byte it came from.
 * The handle cases also fix which error wins when several arguments are bad, and the equality test
 * makes private tags compare by their raw byte.
 */
#include "core/buffer.hpp"

#include "core/test_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tervox::core {
namespace {

struct ByteCase {
  int byte;
  int error;  // -1: accepted
};

class DeviceByte : public testing::TestWithParam<ByteCase> {};

// The int is narrowed to a byte before classifying. The shared helper gets the expected error
// number and the byte, and an accepted tag must report the same byte, so the classification
// round-trips.
TEST_P(DeviceByte, Classifies) {
  const auto byte = static_cast<std::uint8_t>(GetParam().byte);
  auto r = DeviceTag::from_byte(byte);
  test::expect_byte_outcome(r, GetParam().error, byte);
  if (r) {
    EXPECT_EQ(r->byte(), byte);
  }
}

// Each boundary is tested from both sides: 0x08 is accepted and 0x09 refused, 0xEF refused and
// 0xF0 accepted, 0xFE accepted. Only 0xFF gets error 5 instead of the 6 given for the middle
// range.
INSTANTIATE_TEST_SUITE_P(Bytes, DeviceByte,
                         testing::Values(ByteCase{0x00, -1}, ByteCase{0x08, -1}, ByteCase{0x09, 6},
                                         ByteCase{0xEF, 6}, ByteCase{0xF0, -1}, ByteCase{0xFE, -1},
                                         ByteCase{0xFF, 5}));

class MemoryByte : public testing::TestWithParam<ByteCase> {};

TEST_P(MemoryByte, Classifies) {
  const auto byte = static_cast<std::uint8_t>(GetParam().byte);
  auto r = MemoryClass::from_byte(byte);
  test::expect_byte_outcome(r, GetParam().error, byte);
  if (r) {
    EXPECT_EQ(r->byte(), byte);
  }
}

// Same pattern, but the low accepted range ends at 0x03, so 0x04 through 0xEF give 10 and 0xFF
// alone gives 9.
INSTANTIATE_TEST_SUITE_P(Bytes, MemoryByte,
                         testing::Values(ByteCase{0x00, -1}, ByteCase{0x03, -1}, ByteCase{0x04, 10},
                                         ByteCase{0xEF, 10}, ByteCase{0xF0, -1}, ByteCase{0xFE, -1},
                                         ByteCase{0xFF, 9}));

TEST(DeviceTag, KindsAndDebug) {
  EXPECT_EQ(DeviceTag::from_byte(0x07)->kind(), DeviceKind::LevelZero);
  EXPECT_EQ(DeviceTag::from_byte(0xF3)->kind(), DeviceKind::Private);
  // A private tag prints its decimal byte, so 0xF3 shows as 243, while a named kind prints only
  // its name.
  EXPECT_EQ(DeviceTag::from_byte(0xF3)->debug(), "Private(243)");
  EXPECT_EQ(DeviceTag(DeviceKind::OpenCl).debug(), "OpenCl");
  EXPECT_EQ(DeviceTag(DeviceKind::WebGpu).byte(), 0x05);
  // Two private bytes share a kind yet compare unequal, so equality keeps the raw byte.
  EXPECT_NE(*DeviceTag::from_byte(0xF0), *DeviceTag::from_byte(0xF1));
  EXPECT_EQ(MemoryClass::from_byte(0x01)->kind(), MemoryKind::HostPinned);
  EXPECT_EQ(MemoryClass::from_byte(0xFE)->debug(), "Private(254)");
}

TEST(SyncMode, BytesAndDisplay) {
  EXPECT_EQ(sync_mode_from_byte(0x00), SyncMode::ProducerSynced);
  EXPECT_EQ(sync_mode_from_byte(0x02), SyncMode::ConsumerStream);
  auto bad = sync_mode_from_byte(0x03);
  ASSERT_FALSE(bad.has_value());
  // 0x03 is the first byte past ConsumerStream (0x02), and the error carries that byte.
  EXPECT_EQ(bad.error(), Error::invalid_sync_mode(0x03));
  EXPECT_EQ(display(SyncMode::ProducerSynced), "producer_synced");
  EXPECT_EQ(display(SyncMode::Event), "event");
  EXPECT_EQ(display(SyncMode::ConsumerStream), "consumer_stream");
  EXPECT_EQ(to_byte(SyncMode::Event), 0x01);
}

struct HandleCase {
  const char* name;
  std::uint64_t size;
  std::uint32_t alignment;
  DeviceKind device;
  SyncMode sync;
  int error;  // -1: accepted
  std::uint64_t f0, f1;
};

class BufferHandleCreate : public testing::TestWithParam<HandleCase> {};

TEST_P(BufferHandleCreate, ChecksInOrder) {
  const HandleCase& c = GetParam();
  auto r = BufferHandle::create(c.size, c.alignment, c.device, c.sync);
  if (c.error < 0) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->byte_size, c.size);
    EXPECT_EQ(r->alignment, c.alignment);
    EXPECT_EQ(r->device_tag, DeviceTag(c.device));
    EXPECT_EQ(r->sync_mode, c.sync);
    // A handle that create accepts always has the Standard memory class, whatever the other
    // arguments are.
    EXPECT_EQ(r->memory_class, MemoryClass(MemoryKind::Standard));
  } else {
    ASSERT_FALSE(r.has_value());
    // The error is matched by its number and its first two numeric fields, not by its text.
    EXPECT_EQ(r.error().number(), c.error);
    EXPECT_EQ(r.error().field(0), c.f0);
    EXPECT_EQ(r.error().field(1), c.f1);
  }
}

// The table fixes the check order. Alignment 0 gives 3 before anything else. A non-power-of-two
// alignment gives 3 with the alignment, such as 96. Alignment 8 or 32 on a non-empty buffer gives
// 4 with the alignment and 64. Only after those does a CPU device refuse Event or ConsumerStream
// with 45, carrying the sync byte (1 or 2).
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferHandleCreate,
    testing::Values(
        HandleCase{"EmptyAlignOne", 0, 1, DeviceKind::Cpu, SyncMode::ProducerSynced, -1, 0, 0},
        HandleCase{"Aligned64", 64, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, -1, 0, 0},
        HandleCase{"CudaEvent", 64, 128, DeviceKind::Cuda, SyncMode::Event, -1, 0, 0},
        HandleCase{"BelowMinimum", 1, 32, DeviceKind::Cpu, SyncMode::ProducerSynced, 4, 32, 64},
        HandleCase{"ZeroAlignEmpty", 0, 0, DeviceKind::Cpu, SyncMode::ProducerSynced, 3, 0, 0},
        HandleCase{"ZeroAlign", 100, 0, DeviceKind::Cpu, SyncMode::ProducerSynced, 3, 0, 0},
        // Alignment is looked at before the sync mode.
        HandleCase{"NotPowerBeforeSync", 64, 96, DeviceKind::Cpu, SyncMode::Event, 3, 96, 0},
        HandleCase{"BelowMinimumBeforeSync", 64, 8, DeviceKind::Cpu, SyncMode::Event, 4, 8, 64},
        HandleCase{"CpuEvent", 64, 64, DeviceKind::Cpu, SyncMode::Event, 45, 1, 0},
        HandleCase{"CpuConsumerStream", 0, 1, DeviceKind::Cpu, SyncMode::ConsumerStream, 45, 2, 0}),
    [](const testing::TestParamInfo<HandleCase>& info) { return std::string(info.param.name); });

TEST(BufferHandle, EqualityComparesEveryField) {
  const BufferHandle a{64, 64, DeviceKind::Cuda, SyncMode::Event, MemoryKind::Unified};
  BufferHandle b = a;
  EXPECT_EQ(a, b);
  b.memory_class = *MemoryClass::from_byte(0xF1);
  BufferHandle c = a;
  c.memory_class = *MemoryClass::from_byte(0xF2);
  EXPECT_NE(b, c);
  c = a;
  c.device_tag = *DeviceTag::from_byte(0xF0);
  BufferHandle d = a;
  d.device_tag = *DeviceTag::from_byte(0xF1);
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace tervox::core
