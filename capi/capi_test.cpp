/*
 * Exercises the C interface through its exported functions. It covers buffers made from a raw
 * pointer and the order in which their argument checks fail, handoff checks per sync mode, and
 * buffer lists that own their buffers, including release callbacks that re-enter the list. It also
 * covers descriptor decoding with its status mapping and field accessors, and tensor contexts.
 * Descriptors are built with the core library's create and encode, then edited one byte at a time
 * to reach a chosen error. A failed call is checked to leave its output untouched by pre-filling
 * the output with a sentinel pointer.
 */
#include "capi/include/tervox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "capi/status.hpp"
#include "core/descriptor.hpp"

// Defined with C linkage in c_consumer_check.c. It returns the decoded rank, or the first failing
// status.
extern "C" int c_consumer_walk(const uint8_t* descriptor, size_t descriptor_len, uint64_t* dims,
                               size_t dims_capacity, int* releases);

namespace tervox::capi {
namespace {

namespace core = tervox::core;

// The records' layouts are part of the interface.
static_assert(sizeof(TervoxDeviceEvent) == 24 && offsetof(TervoxDeviceEvent, device_tag) == 8 &&
              offsetof(TervoxDeviceEvent, event_word) == 16);
// The brace initializers below follow this layout: the handle first, the device tag at offset 8,
// the middle {} for whatever lies between, and the event's second word at offset 16.
static_assert(sizeof(TervoxConsumerStream) == 16 && offsetof(TervoxConsumerStream, device_tag) == 8);

// Page alignment lets a data pointer into this array satisfy any requested alignment up to 4096,
// the largest a case below uses.
alignas(4096) unsigned char storage[4096];
void* const kData = storage;
// The sentinel is only ever compared, never dereferenced. If a slot still holds it after a call,
// the call wrote nothing there.
TervoxBuffer* const kUnwritten = reinterpret_cast<TervoxBuffer*>(std::uintptr_t{0x5a5a});
TervoxTensorContext* const kUnwrittenContext = reinterpret_cast<TervoxTensorContext*>(std::uintptr_t{0x5a5a});

// Every buffer made here is 128 bytes at kData with alignment 64. EXPECT is used rather than
// ASSERT, so a failed creation returns null and the test carries on.
TervoxBuffer* make_buffer(uint8_t device, uint8_t sync, uint8_t memory = 0, TervoxBufferReleaseFn release = nullptr,
                          void* ctx = nullptr) {
  TervoxBuffer* b = nullptr;
  EXPECT_EQ(tervox_buffer_from_ptr(kData, 128, 64, device, sync, memory, release, ctx, &b), TERVOX_OK);
  return b;
}

// Uses one 24-byte producer-synced CPU buffer and a default layout. An extension element type is
// paired with a default ExtensionTypeDescriptor; any other type gets none. The encoded std::byte
// values are copied into uint8_t, the form the C calls take.
std::vector<std::uint8_t> encoded(std::vector<std::uint64_t> shape, core::ElementType type = core::ElementKind::Float32,
                                  std::uint64_t byte_offset = 0) {
  auto entry = core::BufferHandle::create(24, 64, core::DeviceKind::Cpu, core::SyncMode::ProducerSynced);
  std::optional<core::ExtensionTypeDescriptor> extension;
  if (type.is_extension()) extension = core::ExtensionTypeDescriptor{};
  auto d = core::TensorDescriptor::create(1, 0, type, std::move(shape), byte_offset, core::LayoutDescriptor{}, {*entry},
                                          std::nullopt, std::nullopt, std::nullopt, std::move(extension));
  EXPECT_TRUE(d.has_value());
  auto bytes = d->encode();
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::uint8_t> out;
  for (std::byte b : *bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The exported function and the header macro are both checked, so the library and the header
// cannot report different versions.
TEST(CInterface, AbiVersionIsFour) {
  EXPECT_EQ(tervox_c_abi_version(), 4);
  EXPECT_EQ(TERVOX_C_ABI_VERSION, 4);
}

// ---- tervox_buffer_from_ptr --------------------------------------------------------------------

struct FromPtrCase {
  const char* name;
  // When true, the call passes nullptr in place of kData.
  bool null_data;
  uint64_t size;
  uint32_t alignment;
  uint8_t device, sync, memory;
  // The status the call must return, the first one the check order reaches.
  TervoxStatus status;
};

class BufferFromPtr : public testing::TestWithParam<FromPtrCase> {};

// A failing case breaks one rule while keeping the earlier-checked arguments valid, or breaks two
// rules to show which check comes first. A passing case must read back every argument exactly as
// given.
TEST_P(BufferFromPtr, ChecksInOrder) {
  const FromPtrCase& c = GetParam();
  TervoxBuffer* out = kUnwritten;
  const TervoxStatus s = tervox_buffer_from_ptr(c.null_data ? nullptr : kData, c.size, c.alignment, c.device, c.sync,
                                                c.memory, nullptr, nullptr, &out);
  EXPECT_EQ(s, c.status);
  if (s != TERVOX_OK) {
    EXPECT_EQ(out, kUnwritten);  // a failed call writes nothing
    return;
  }
  void* data = nullptr;
  uint64_t size = 0;
  uint32_t alignment = 0;
  uint8_t device = 0, memory = 0, sync = 0;
  EXPECT_EQ(tervox_buffer_data_ptr(out, &data), TERVOX_OK);
  EXPECT_EQ(tervox_buffer_byte_size(out, &size), TERVOX_OK);
  EXPECT_EQ(tervox_buffer_alignment(out, &alignment), TERVOX_OK);
  EXPECT_EQ(tervox_buffer_device_tag(out, &device), TERVOX_OK);
  EXPECT_EQ(tervox_buffer_memory_class(out, &memory), TERVOX_OK);
  EXPECT_EQ(tervox_buffer_sync_mode(out, &sync), TERVOX_OK);
  EXPECT_EQ(data, kData);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(alignment, c.alignment);
  EXPECT_EQ(device, c.device);  // private bytes kept as given
  EXPECT_EQ(memory, c.memory);
  EXPECT_EQ(sync, c.sync);
  EXPECT_EQ(tervox_buffer_destroy(out), TERVOX_OK);
}

// The case names state the precedence: device tag, then sync mode, then memory class, then
// alignment, then sync mode against the device. An empty buffer may use alignment 1, a non-empty
// one needs at least 64, and 0 fails even when empty. Private tags such as device 0xF3 and memory
// 0xFE pass and are kept. A CPU device with sync 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferFromPtr,
    testing::Values(FromPtrCase{"empty_alignment_1", false, 0, 1, 0x00, 0, 0x00, TERVOX_OK},
                    FromPtrCase{"cuda_event", false, 64, 64, 0x01, 1, 0x00, TERVOX_OK},
                    FromPtrCase{"rocm_stream_pinned", false, 4096, 4096, 0x02, 2, 0x01, TERVOX_OK},
                    FromPtrCase{"private_device_and_memory", false, 64, 64, 0xF3, 0, 0xFE, TERVOX_OK},
                    FromPtrCase{"null_data_even_when_empty", true, 0, 1, 0x00, 0, 0x00, TERVOX_ERR_NULL_ARGUMENT},
                    FromPtrCase{"device_ff_before_sync", false, 64, 64, 0xFF, 9, 0x00, TERVOX_ERR_INVALID_TAG},
                    FromPtrCase{"device_reserved", false, 64, 64, 0x09, 0, 0x00, TERVOX_ERR_INVALID_TAG},
                    FromPtrCase{"sync_above_2_before_memory", false, 64, 64, 0x01, 3, 0xFF, TERVOX_ERR_INVALID_SYNC_MODE},
                    FromPtrCase{"memory_ff", false, 64, 64, 0x00, 0, 0xFF, TERVOX_ERR_INVALID_TAG},
                    FromPtrCase{"memory_reserved_before_alignment", false, 64, 0, 0x00, 0, 0x04, TERVOX_ERR_INVALID_TAG},
                    FromPtrCase{"alignment_0_even_when_empty", false, 0, 0, 0x00, 0, 0x00, TERVOX_ERR_INVALID_FORMAT},
                    FromPtrCase{"alignment_not_power_of_two", false, 64, 96, 0x00, 0, 0x00, TERVOX_ERR_INVALID_FORMAT},
                    FromPtrCase{"non_empty_below_64", false, 100, 32, 0x00, 0, 0x00, TERVOX_ERR_INVALID_FORMAT},
                    FromPtrCase{"alignment_before_cpu_sync", false, 100, 32, 0x00, 1, 0x00, TERVOX_ERR_INVALID_FORMAT},
                    FromPtrCase{"cpu_event", false, 64, 64, 0x00, 1, 0x00, TERVOX_ERR_INVALID_SYNC_MODE}),
    [](const testing::TestParamInfo<FromPtrCase>& info) { return info.param.name; });

// All other arguments are valid here, so only the null output can cause the refusal.
TEST(CInterface, FromPtrRefusesNullOut) {
  EXPECT_EQ(tervox_buffer_from_ptr(kData, 64, 64, 0, 0, 0, nullptr, nullptr, nullptr), TERVOX_ERR_NULL_ARGUMENT);
}

// Every accessor refuses a null handle and a null output.
TEST(CInterface, AccessorsRefuseNullPointers) {
  // Device 0x01 with sync 1 is valid, as in the cuda_event case, so only the null pointers below
  // can fail.
  TervoxBuffer* b = make_buffer(0x01, 1);
  void* p = nullptr;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  size_t n = 0;
  EXPECT_EQ(tervox_buffer_destroy(nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_data_ptr(nullptr, &p), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_data_ptr(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_byte_size(nullptr, &u64), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_byte_size(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_alignment(nullptr, &u32), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_alignment(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_device_tag(nullptr, &u8), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_device_tag(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_memory_class(nullptr, &u8), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_memory_class(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_sync_mode(nullptr, &u8), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_sync_mode(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_handoff_producer_synced(nullptr), TERVOX_ERR_NULL_ARGUMENT);
  // Handle 7, device tag 0x01 and second word 9 are all non-zero and the tag matches the buffer,
  // so every failure below comes from a null pointer alone.
  TervoxDeviceEvent event{7, 0x01, {}, 9};
  TervoxConsumerStream stream{7, 0x01, {}};
  EXPECT_EQ(tervox_buffer_handoff_event(nullptr, &event), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_handoff_event(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_handoff_consumer_stream(nullptr, &stream), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_handoff_consumer_stream(b, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_list_len(nullptr, &n), TERVOX_ERR_NULL_ARGUMENT);
  // Only a null outer pointer is refused here; a null list handle is a no-op, as tested further
  // down.
  EXPECT_EQ(tervox_buffer_list_destroy(nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_destroy(b), TERVOX_OK);
}

// ---- handoffs ----------------------------------------------------------------------------------

struct HandoffCase {
  const char* name;
  uint8_t sync;
  TervoxDeviceEvent event;
  TervoxConsumerStream stream;
  TervoxStatus producer, on_event, on_stream;
};

class Handoff : public testing::TestWithParam<HandoffCase> {};

TEST_P(Handoff, Checks) {
  const HandoffCase& c = GetParam();
  // Every buffer is on device 0x01. Each case names the one handoff that should pass; the other
  // two must report a mismatch.
  TervoxBuffer* b = make_buffer(0x01, c.sync);
  EXPECT_EQ(tervox_buffer_handoff_producer_synced(b), c.producer);
  EXPECT_EQ(tervox_buffer_handoff_event(b, &c.event), c.on_event);
  EXPECT_EQ(tervox_buffer_handoff_consumer_stream(b, &c.stream), c.on_stream);
  tervox_buffer_destroy(b);
}

constexpr TervoxStatus kOk = TERVOX_OK;
constexpr TervoxStatus kNo = TERVOX_ERR_HANDOFF_MISMATCH;
// An event handoff needs sync 1, a non-zero handle and second word, and the event's device tag
// equal to the buffer's. A stream handoff needs sync 2, a non-zero handle and a matching tag. For
// example, event_other_device carries tag 0x02 against the buffer's 0x01 and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, Handoff,
    testing::Values(HandoffCase{"producer_synced", 0, {7, 0x01, {}, 9}, {7, 0x01, {}}, kOk, kNo, kNo},
                    HandoffCase{"event", 1, {7, 0x01, {}, 9}, {7, 0x01, {}}, kNo, kOk, kNo},
                    HandoffCase{"event_zero_handle", 1, {0, 0x01, {}, 9}, {7, 0x01, {}}, kNo, kNo, kNo},
                    HandoffCase{"event_zero_second_word", 1, {7, 0x01, {}, 0}, {7, 0x01, {}}, kNo, kNo, kNo},
                    HandoffCase{"event_other_device", 1, {7, 0x02, {}, 9}, {7, 0x01, {}}, kNo, kNo, kNo},
                    HandoffCase{"stream", 2, {7, 0x01, {}, 9}, {7, 0x01, {}}, kNo, kNo, kOk},
                    HandoffCase{"stream_zero_handle", 2, {7, 0x01, {}, 9}, {0, 0x01, {}}, kNo, kNo, kNo},
                    HandoffCase{"stream_other_device", 2, {7, 0x01, {}, 9}, {7, 0x00, {}}, kNo, kNo, kNo}),
    [](const testing::TestParamInfo<HandoffCase>& info) { return info.param.name; });

// ---- buffer lists ------------------------------------------------------------------------------

struct ReleaseLog {
  // Data pointers, in the order the callbacks ran.
  std::vector<void*> data;
  // Release ids, in the same order as data.
  std::vector<int> order;
};

// The release context: which log to write to, and which id to record there.
struct Tagged {
  ReleaseLog* log;
  int id;
};

void log_release(void* data, void* ctx) {
  auto* t = static_cast<Tagged*>(ctx);
  t->log->data.push_back(data);
  t->log->order.push_back(t->id);
}

TEST(CInterface, ListOwnsBuffersAndReleasesThemInOrder) {
  ReleaseLog log;
  std::vector<Tagged> tags;
  // The reserve keeps the entries from moving, since each buffer keeps a pointer to its own entry
  // as the release context.
  tags.reserve(100);
  TervoxBufferList* list = nullptr;
  // A huge hint reserves no more than 64 slots; the list still grows past it.
  ASSERT_EQ(tervox_buffer_list_new(SIZE_MAX, &list), TERVOX_OK);
  for (int i = 0; i < 100; ++i) {
    tags.push_back({&log, i});
    TervoxBuffer* b = nullptr;
    // Size 0 with alignment 1 is accepted, so storage + i needs no alignment. The distinct
    // pointers let the log show which buffer was released.
    ASSERT_EQ(tervox_buffer_from_ptr(storage + i, 0, 1, 0, 0, 0, log_release, &tags.back(), &b), TERVOX_OK);
    ASSERT_EQ(tervox_buffer_list_push(list, b), TERVOX_OK);
  }
  size_t len = 0;
  EXPECT_EQ(tervox_buffer_list_len(list, &len), TERVOX_OK);
  EXPECT_EQ(len, 100u);
  TervoxBuffer* got = kUnwritten;
  // Index 100 equals the length, which makes it the first index out of range.
  EXPECT_EQ(tervox_buffer_list_get(list, 100, &got), TERVOX_ERR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(got, kUnwritten);
  ASSERT_EQ(tervox_buffer_list_get(list, 37, &got), TERVOX_OK);
  void* data = nullptr;
  EXPECT_EQ(tervox_buffer_data_ptr(got, &data), TERVOX_OK);
  EXPECT_EQ(data, storage + 37);
  EXPECT_EQ(tervox_buffer_list_get(nullptr, 0, &got), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_list_get(list, 0, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_list_push(nullptr, got), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_buffer_list_push(list, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_TRUE(log.order.empty());  // nothing released before the destroy

  // Release must follow push order, 0 through 99, with each buffer's own data pointer.
  ASSERT_EQ(tervox_buffer_list_destroy(&list), TERVOX_OK);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(log.order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(log.order[i], i);
    EXPECT_EQ(log.data[i], storage + i);
  }
  EXPECT_EQ(tervox_buffer_list_destroy(&list), TERVOX_OK);  // a null *list is a no-op
  EXPECT_EQ(tervox_buffer_list_new(4, nullptr), TERVOX_ERR_NULL_ARGUMENT);
}

TEST(CInterface, BufferDestroyReleasesOnce) {
  ReleaseLog log;
  Tagged tag{&log, 5};
  TervoxBuffer* b = make_buffer(0x00, 0, 0, log_release, &tag);
  // The callback is cleared before it runs, so one destroy yields exactly one log entry.
  EXPECT_EQ(tervox_buffer_destroy(b), TERVOX_OK);
  EXPECT_EQ(log.order, std::vector<int>{5});
}

// A release callback that pushes onto the list being destroyed: it finds the list empty (never a
// slot being destroyed, nor an array its push moves), and what it pushed is destroyed too.
struct Pusher {
  TervoxBufferList* list;
  ReleaseLog* log;
  int id;
  // Counts down. The first callback does all 40 pushes; later callbacks find it at zero and push
  // nothing.
  int pushes_left;
  // Starts at 99, so a first callback that never ran cannot pass for one that saw an empty list.
  size_t length_seen;
  std::vector<Tagged> tags;  // of the pushed buffers, reserved so they never move
};

// Only the first callback's view of the length is kept. The buffers it pushes use log_release, so
// they push nothing further.
void push_while_destroyed(void*, void* ctx) {
  auto* p = static_cast<Pusher*>(ctx);
  p->log->order.push_back(p->id);
  size_t length = 0;
  tervox_buffer_list_len(p->list, &length);
  if (p->log->order.size() == 1) p->length_seen = length;  // what the first callback finds
  for (; p->pushes_left > 0; --p->pushes_left) {
    TervoxBuffer* b = nullptr;
    // Ids 140 down to 101 mark the pushed buffers in the log.
    p->tags.push_back(Tagged{p->log, 100 + p->pushes_left});
    ASSERT_EQ(tervox_buffer_from_ptr(storage, 0, 1, 0, 0, 0, log_release, &p->tags.back(), &b), TERVOX_OK);
    ASSERT_EQ(tervox_buffer_list_push(p->list, b), TERVOX_OK);
  }
}

TEST(CInterface, ReleaseCallbackPushingOntoTheDestroyedListSeesItEmpty) {
  // The list holds four slots inline. One and four buffers stay inline, while nine spill to the
  // heap, so the destroy loop's move is covered from both storages.
  for (int inline_count : {1, 4, 9}) {  // inline slots, and slots that already moved to the heap
    ReleaseLog log;
    TervoxBufferList* list = nullptr;
    ASSERT_EQ(tervox_buffer_list_new(0, &list), TERVOX_OK);
    // The fields in order: the list, the log, id 0, 40 pushes left, length_seen at 99, and no tags
    // yet.
    Pusher pusher{list, &log, 0, 40, 99, {}};
    pusher.tags.reserve(40);
    for (int i = 0; i < inline_count; ++i) {
      TervoxBuffer* b = nullptr;
      ASSERT_EQ(tervox_buffer_from_ptr(storage, 0, 1, 0, 0, 0, push_while_destroyed, &pusher, &b), TERVOX_OK);
      ASSERT_EQ(tervox_buffer_list_push(list, b), TERVOX_OK);
    }
    ASSERT_EQ(tervox_buffer_list_destroy(&list), TERVOX_OK);
    EXPECT_EQ(list, nullptr);
    // The first callback ran after the slots were moved out of the list, so it found length 0.
    EXPECT_EQ(pusher.length_seen, 0u) << inline_count;
    // Every callback ran once: the pushing ones, then the 40 buffers they pushed.
    EXPECT_EQ(log.order.size(), static_cast<size_t>(inline_count + 40)) << inline_count;
  }
}

// A release callback that tidies up by destroying its own list, through the caller's pointer.
struct SelfDestroyer {
  // Points at the test's own handle, the same variable passed to the outer destroy.
  TervoxBufferList** list;
  std::vector<TervoxStatus> inner;  // what each inner destroy returned
  std::vector<bool> saw_null;       // whether it found the caller's pointer cleared
};

void destroy_own_list(void*, void* ctx) {
  auto* d = static_cast<SelfDestroyer*>(ctx);
  d->saw_null.push_back(*d->list == nullptr);
  // The handle was cleared before any callback ran, so this inner destroy finds null and returns
  // OK without freeing anything.
  d->inner.push_back(tervox_buffer_list_destroy(d->list));
}

TEST(CInterface, ReleaseCallbackDestroyingItsOwnListFindsItGone) {
  TervoxBufferList* list = nullptr;
  ASSERT_EQ(tervox_buffer_list_new(0, &list), TERVOX_OK);
  SelfDestroyer destroyer{&list, {}, {}};
  for (int i = 0; i < 3; ++i) {
    TervoxBuffer* b = nullptr;
    ASSERT_EQ(tervox_buffer_from_ptr(storage, 0, 1, 0, 0, 0, destroy_own_list, &destroyer, &b), TERVOX_OK);
    ASSERT_EQ(tervox_buffer_list_push(list, b), TERVOX_OK);
  }
  ASSERT_EQ(tervox_buffer_list_destroy(&list), TERVOX_OK);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(destroyer.saw_null, std::vector<bool>(3, true));  // every callback ran, once
  EXPECT_EQ(destroyer.inner, std::vector<TervoxStatus>(3, TERVOX_OK));
}

TEST(CInterface, EmptyListDestroys) {
  TervoxBufferList* list = nullptr;
  ASSERT_EQ(tervox_buffer_list_new(0, &list), TERVOX_OK);
  TervoxBuffer* got = nullptr;
  // An empty list has no index 0, and destroying it frees only the list.
  EXPECT_EQ(tervox_buffer_list_get(list, 0, &got), TERVOX_ERR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(tervox_buffer_list_destroy(&list), TERVOX_OK);
}

// ---- descriptors -------------------------------------------------------------------------------

TEST(CInterface, DescriptorReadsItsFields) {
  const auto ext = *core::ElementType::extension(0xF5);
  // The middle dimension is kDynamic and the byte offset is 16; both must come back unchanged
  // through the accessors.
  const auto bytes = encoded({2, core::kDynamic, 3}, ext, 16);
  TervoxDescriptor* d = nullptr;
  ASSERT_EQ(tervox_descriptor_decode(bytes.data(), bytes.size(), &d), TERVOX_OK);
  uint32_t rank = 0, count = 0;
  uint8_t type = 0, layout = 0;
  uint64_t offset = 0;
  EXPECT_EQ(tervox_descriptor_rank(d, &rank), TERVOX_OK);
  EXPECT_EQ(rank, 3u);
  EXPECT_EQ(tervox_descriptor_element_type_tag(d, &type), TERVOX_OK);
  EXPECT_EQ(type, 0xF5);
  EXPECT_EQ(tervox_descriptor_layout_tag(d, &layout), TERVOX_OK);
  // The default-constructed layout reads back as tag 0x01.
  EXPECT_EQ(layout, 0x01);
  EXPECT_EQ(tervox_descriptor_buffer_count(d, &count), TERVOX_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(tervox_descriptor_byte_offset(d, &offset), TERVOX_OK);
  EXPECT_EQ(offset, 16u);

  // Shape: the rank is written first; a missing or short array learns the size it needs.
  size_t len = 0;
  // With no array and len 0, the call writes the needed count, 3, into len.
  EXPECT_EQ(tervox_descriptor_shape(d, nullptr, &len), TERVOX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  uint64_t dims[3] = {9, 9, 9};
  len = 2;
  EXPECT_EQ(tervox_descriptor_shape(d, dims, &len), TERVOX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  // The short array is left untouched: dims[0] keeps its 9.
  EXPECT_EQ(dims[0], 9u);
  len = 3;
  EXPECT_EQ(tervox_descriptor_shape(d, dims, &len), TERVOX_OK);
  EXPECT_EQ(dims[0], 2u);
  // kDynamic reads back as UINT64_MAX.
  EXPECT_EQ(dims[1], UINT64_MAX);
  EXPECT_EQ(dims[2], 3u);

  EXPECT_EQ(tervox_descriptor_rank(nullptr, &rank), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_rank(d, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_shape(nullptr, dims, &len), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_shape(d, dims, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_element_type_tag(d, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_layout_tag(nullptr, &layout), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_buffer_count(d, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_byte_offset(nullptr, &offset), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_destroy(nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_destroy(d), TERVOX_OK);
}

TEST(CInterface, ScalarShapeNeedsNoArray) {
  const auto bytes = encoded({});
  TervoxDescriptor* d = nullptr;
  ASSERT_EQ(tervox_descriptor_decode(bytes.data(), bytes.size(), &d), TERVOX_OK);
  size_t len = 0;
  uint64_t dim = 0;
  // A rank-0 shape writes no dimensions, so len 0 is enough and the call succeeds.
  EXPECT_EQ(tervox_descriptor_shape(d, &dim, &len), TERVOX_OK);
  EXPECT_EQ(len, 0u);
  tervox_descriptor_destroy(d);
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  TervoxStatus status;
};

class DescriptorDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(DescriptorDecode, MapsTheCoreError) {
  const auto& c = GetParam();
  // The empty case still passes a non-null pointer, so the length check fails rather than the null
  // check.
  static const std::uint8_t kOne = 0;
  TervoxDescriptor* out = reinterpret_cast<TervoxDescriptor*>(std::uintptr_t{0x5a5a});
  const std::uint8_t* p = c.bytes.empty() ? &kOne : c.bytes.data();
  // Whatever the failure, out must keep the sentinel.
  EXPECT_EQ(tervox_descriptor_decode(p, c.bytes.size(), &out), c.status);
  EXPECT_EQ(out, reinterpret_cast<TervoxDescriptor*>(std::uintptr_t{0x5a5a}));
}

// Overwrites one byte of the rank-2 float32 descriptor. The at() call throws if the position is
// past the end.
std::vector<std::uint8_t> edited(std::size_t at, std::uint8_t value) {
  auto bytes = encoded({2, 3});
  bytes.at(at) = value;
  return bytes;
}

// Byte 0 begins the magic and byte 4 holds the major version. Six bytes are under the minimum, and
// dropping the final byte makes the data truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorDecode,
    testing::Values(DecodeCase{"empty_range", {}, TERVOX_ERR_INVALID_FORMAT},
                    DecodeCase{"under_10_bytes", {'T', 'V', 'O', 'X', 1, 0}, TERVOX_ERR_INVALID_FORMAT},
                    DecodeCase{"wrong_magic", edited(0, 'X'), TERVOX_ERR_INVALID_MAGIC},
                    DecodeCase{"major_version_2", edited(4, 2), TERVOX_ERR_UNSUPPORTED_VERSION},
                    // A composite-head layout tag over a dense payload: the core error (an invalid
                    // combine operation) lies past the table, so any other descriptor error.
                    DecodeCase{"error_past_the_table", edited(15, 0x0B), TERVOX_ERR_INVALID_DESCRIPTOR},
                    DecodeCase{"truncated", [] {
                                 auto b = encoded({2, 3});
                                 b.resize(b.size() - 1);
                                 return b;
                               }(),
                               TERVOX_ERR_INVALID_FORMAT}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The descriptor of a cuda buffer with `sync` and the offset of the byte that encodes it.
std::pair<std::vector<std::uint8_t>, std::size_t> cuda_descriptor(core::SyncMode sync) {
  auto encode = [](core::SyncMode mode) {
    auto entry = core::BufferHandle::create(24, 64, core::DeviceKind::Cuda, mode);
    auto d = core::TensorDescriptor::create(1, 0, core::ElementKind::Float32, {6}, 0, core::LayoutDescriptor{}, {*entry},
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto bytes = d->encode();
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                     reinterpret_cast<const std::uint8_t*>(bytes->data()) + bytes->size());
  };
  auto a = encode(sync);
  // The two modes always differ: Event is paired with ProducerSynced, and any other mode with
  // Event.
  auto b = encode(sync == core::SyncMode::Event ? core::SyncMode::ProducerSynced : core::SyncMode::Event);
  std::size_t at = 0;
  while (at < a.size() && a[at] == b[at]) ++at;
  return {a, at};
}

// Statuses that only a decoded descriptor's fields can give, through the exported function.
TEST(CInterface, DecodeReportsTagAndSyncStatuses) {
  TervoxDescriptor* d = nullptr;
  auto bad_type = edited(14, 0xFF);  // the element-type tag follows the 14-byte header
  EXPECT_EQ(tervox_descriptor_decode(bad_type.data(), bad_type.size(), &d), TERVOX_ERR_INVALID_TAG);
  auto [bytes, sync_at] = cuda_descriptor(core::SyncMode::Event);
  ASSERT_LT(sync_at, bytes.size());
  ASSERT_EQ(tervox_descriptor_decode(bytes.data(), bytes.size(), &d), TERVOX_OK);
  tervox_descriptor_destroy(d);
  // 3 is above the highest valid sync mode, 2, so decode must report an invalid sync mode.
  bytes[sync_at] = 3;
  EXPECT_EQ(tervox_descriptor_decode(bytes.data(), bytes.size(), &d), TERVOX_ERR_INVALID_SYNC_MODE);
}

TEST(CInterface, DecodeRefusesNullPointers) {
  const auto bytes = encoded({2});
  TervoxDescriptor* d = nullptr;
  // A null pointer is refused even with length 0.
  EXPECT_EQ(tervox_descriptor_decode(nullptr, 0, &d), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_descriptor_decode(bytes.data(), bytes.size(), nullptr), TERVOX_ERR_NULL_ARGUMENT);
}

// One row per line of the interface's table; numbers past it are -10.
TEST(CInterface, CoreErrorStatusTable) {
  struct Row {
    int first, last;
    TervoxStatus status;
  };
  // Each row maps a range of core error numbers to a status; for example, error 45 must give -8
  // and error 46 must give -1.
  const Row rows[] = {{0, 0, -4},   {1, 4, -3},   {5, 6, -4},   {7, 8, -10},  {9, 10, -4},  {11, 26, -10},
                      {27, 29, -4}, {30, 32, -3}, {33, 33, -10}, {34, 36, -3}, {37, 44, -10}, {45, 45, -8},
                      {46, 46, -1}, {47, 47, -2}, {48, 54, -3}, {55, 55, -10}, {56, 58, -3}, {59, 255, -10}};
  int next = 0;
  for (const Row& r : rows) {
    // The rows must be contiguous from 0, and the final check demands that they end at 255, so
    // each of the 256 values is tested exactly once.
    ASSERT_EQ(r.first, next);
    for (int n = r.first; n <= r.last; ++n) {
      EXPECT_EQ(status_of_error_number(static_cast<std::uint8_t>(n)), r.status) << "core error " << n;
    }
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256);
}

// ---- tensor contexts ---------------------------------------------------------------------------

// The owner is released after the context is gone and *ctx is null.
struct OwnerProbe {
  // The test's own context variable, checked for null when the owner callback runs.
  TervoxTensorContext** slot;
  int calls = 0;
  bool slot_was_null = false;
};

void probe_owner(void* owner) {
  auto* p = static_cast<OwnerProbe*>(owner);
  ++p->calls;
  p->slot_was_null = *p->slot == nullptr;
}

TEST(CInterface, ContextCopiesBytesAndReleasesOwnerLast) {
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  TervoxTensorContext* ctx = nullptr;
  OwnerProbe probe{&ctx};
  // Version 3 differs from the library's 4 and is still accepted.
  ASSERT_EQ(tervox_tensor_context_new(3, bytes.data(), bytes.size(), &probe, probe_owner, &ctx), TERVOX_OK);
  bytes[0] = 99;  // the context holds its own copy
  int32_t abi = 0;
  EXPECT_EQ(tervox_tensor_context_abi_version(ctx, &abi), TERVOX_OK);
  EXPECT_EQ(abi, 3);  // kept as given, checked by the consumer
  const uint8_t* stored = nullptr;
  size_t len = 0;
  EXPECT_EQ(tervox_tensor_context_descriptor(ctx, &stored, &len), TERVOX_OK);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(stored[0], 1);
  EXPECT_EQ(tervox_tensor_context_descriptor(ctx, nullptr, &len), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_tensor_context_descriptor(ctx, &stored, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_tensor_context_descriptor(nullptr, &stored, &len), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_tensor_context_abi_version(nullptr, &abi), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_tensor_context_abi_version(ctx, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(tervox_tensor_context_destroy(&ctx), TERVOX_OK);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_TRUE(probe.slot_was_null);
  // A second destroy finds ctx null and must not run the owner again.
  EXPECT_EQ(tervox_tensor_context_destroy(&ctx), TERVOX_OK);
  EXPECT_EQ(tervox_tensor_context_destroy(nullptr), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(probe.calls, 1);
}

TEST(CInterface, ContextWithoutBytes) {
  TervoxTensorContext* ctx = nullptr;
  const std::uint8_t one = 1;
  // Null bytes with a non-zero length are refused, and so is a null output.
  EXPECT_EQ(tervox_tensor_context_new(4, nullptr, 1, nullptr, nullptr, &ctx), TERVOX_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tervox_tensor_context_new(4, &one, 1, nullptr, nullptr, nullptr), TERVOX_ERR_NULL_ARGUMENT);
  ASSERT_EQ(tervox_tensor_context_new(4, nullptr, 0, nullptr, nullptr, &ctx), TERVOX_OK);
  // Both outputs start non-empty, so the call is seen to overwrite them with null and 0.
  const uint8_t* stored = &one;
  size_t len = 7;
  EXPECT_EQ(tervox_tensor_context_descriptor(ctx, &stored, &len), TERVOX_OK);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(tervox_tensor_context_destroy(&ctx), TERVOX_OK);
  // A non-null pointer with length 0 stores nothing either.
  ASSERT_EQ(tervox_tensor_context_new(4, &one, 0, nullptr, nullptr, &ctx), TERVOX_OK);
  EXPECT_EQ(tervox_tensor_context_descriptor(ctx, &stored, &len), TERVOX_OK);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(tervox_tensor_context_destroy(&ctx), TERVOX_OK);
}

// A length no allocation can hold is an internal fault at the boundary, checked before the
// bytes are read.
TEST(CInterface, ContextTooLargeIsInternal) {
  TervoxTensorContext* ctx = kUnwrittenContext;
  const std::uint8_t one = 1;
  // SIZE_MAX is passed with a one-byte object, so the length is refused before the bytes are read.
  EXPECT_EQ(tervox_tensor_context_new(4, &one, SIZE_MAX, nullptr, nullptr, &ctx), TERVOX_ERR_INTERNAL);
  EXPECT_EQ(ctx, kUnwrittenContext);
}

// A consumer written in C: two buffers and a context, all released.
TEST(CInterface, CConsumerWalk) {
  const auto bytes = encoded({4, 5});
  uint64_t dims[4] = {};
  int releases = 0;
  // The walk returns the rank, 2. The three releases are the two buffer callbacks plus the
  // context's owner callback.
  EXPECT_EQ(c_consumer_walk(bytes.data(), bytes.size(), dims, 4, &releases), 2);
  EXPECT_EQ(dims[0], 4u);
  EXPECT_EQ(dims[1], 5u);
  EXPECT_EQ(releases, 3);
  releases = 0;
  // Three bytes cannot be decoded, yet the walk still destroys its list and context, so all three
  // callbacks run.
  EXPECT_EQ(c_consumer_walk(bytes.data(), 3, dims, 4, &releases), TERVOX_ERR_INVALID_FORMAT);
  EXPECT_EQ(releases, 3);  // a failed decode still releases everything
}

}  // namespace
}  // namespace tervox::capi
