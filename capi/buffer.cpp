// Buffers and buffer lists of the C interface. A buffer is plain data plus a release callback;
// a list owns the buffers pushed into it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "capi/include/tervox.h"
#include "core/buffer.hpp"
#include "core/small_vector.hpp"

struct TervoxBuffer {
  void* data;
  TervoxBufferReleaseFn release;
  void* release_ctx;
  std::uint64_t byte_size;
  std::uint32_t alignment;
  std::uint8_t memory_class;  // wire bytes, private ones kept as given
  std::uint8_t device_tag;
  std::uint8_t sync_mode;
};

// The first slots live in the list itself, so a capsule's list costs one allocation.
struct TervoxBufferList {
  tervox::core::SmallVector<TervoxBuffer*, 4> slots;
};

namespace {

// A hint is only a hint: a caller asking for 2^60 slots must not make us reserve them.
constexpr std::size_t kMaxInitialCapacity = 64;

TervoxStatus status_of(tervox::core::ErrorCode code) {
  using tervox::core::ErrorCode;
  switch (code) {
    case ErrorCode::InvalidSyncMode: return TERVOX_ERR_INVALID_SYNC_MODE;
    case ErrorCode::AlignmentNotPowerOfTwo:
    case ErrorCode::AlignmentBelowMinimum: return TERVOX_ERR_INVALID_FORMAT;
    default: return TERVOX_ERR_INVALID_TAG;
  }
}

// The callback is cleared before it runs, so it can run only once. A thread ended inside the
// callback (pthread_exit) unwinds through here to the caller, as through C code, so no noexcept.
void destroy_buffer(TervoxBuffer* buffer) {
  if (TervoxBufferReleaseFn release = std::exchange(buffer->release, nullptr)) release(buffer->data, buffer->release_ctx);
  delete buffer;
}

}  // namespace

extern "C" {

int32_t tervox_c_abi_version(void) { return TERVOX_C_ABI_VERSION; }

TervoxStatus tervox_buffer_from_ptr(void* data, uint64_t byte_size, uint32_t alignment, uint8_t device_tag,
                                    uint8_t sync_mode, uint8_t memory_class, TervoxBufferReleaseFn release,
                                    void* release_ctx, TervoxBuffer** out) {
  if (data == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  try {
    namespace core = tervox::core;
    auto tag = core::DeviceTag::from_byte(device_tag);
    if (!tag) return TERVOX_ERR_INVALID_TAG;
    auto mode = core::sync_mode_from_byte(sync_mode);
    if (!mode) return TERVOX_ERR_INVALID_SYNC_MODE;
    if (!core::MemoryClass::from_byte(memory_class)) return TERVOX_ERR_INVALID_TAG;
    // Alignment (power of two, 64 for a non-empty buffer), then sync mode against the device.
    if (auto entry = core::BufferHandle::create(byte_size, alignment, *tag, *mode); !entry) {
      return status_of(entry.error().code());
    }
    *out = new TervoxBuffer{data, release, release_ctx, byte_size, alignment, memory_class, device_tag, sync_mode};
    return TERVOX_OK;
  } catch (...) {
    return TERVOX_ERR_INTERNAL;
  }
}

TervoxStatus tervox_buffer_destroy(TervoxBuffer* buffer) {
  if (buffer == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  destroy_buffer(buffer);
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_data_ptr(const TervoxBuffer* buffer, void** out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->data;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_byte_size(const TervoxBuffer* buffer, uint64_t* out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->byte_size;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_alignment(const TervoxBuffer* buffer, uint32_t* out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->alignment;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_device_tag(const TervoxBuffer* buffer, uint8_t* out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->device_tag;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_memory_class(const TervoxBuffer* buffer, uint8_t* out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->memory_class;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_sync_mode(const TervoxBuffer* buffer, uint8_t* out) {
  if (buffer == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = buffer->sync_mode;
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_handoff_producer_synced(const TervoxBuffer* buffer) {
  if (buffer == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  return buffer->sync_mode == TERVOX_SYNC_PRODUCER_SYNCED ? TERVOX_OK : TERVOX_ERR_HANDOFF_MISMATCH;
}

TervoxStatus tervox_buffer_handoff_event(const TervoxBuffer* buffer, const TervoxDeviceEvent* event) {
  if (buffer == nullptr || event == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  const bool ok = buffer->sync_mode == TERVOX_SYNC_EVENT && event->event_handle != 0 && event->event_word != 0 &&
                  event->device_tag == buffer->device_tag;
  return ok ? TERVOX_OK : TERVOX_ERR_HANDOFF_MISMATCH;
}

TervoxStatus tervox_buffer_handoff_consumer_stream(const TervoxBuffer* buffer, const TervoxConsumerStream* stream) {
  if (buffer == nullptr || stream == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  const bool ok = buffer->sync_mode == TERVOX_SYNC_CONSUMER_STREAM && stream->stream_handle != 0 &&
                  stream->device_tag == buffer->device_tag;
  return ok ? TERVOX_OK : TERVOX_ERR_HANDOFF_MISMATCH;
}

TervoxStatus tervox_buffer_list_new(size_t capacity_hint, TervoxBufferList** out) {
  if (out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  try {
    auto list = std::make_unique<TervoxBufferList>();
    list->slots.reserve(std::min(capacity_hint, kMaxInitialCapacity));
    *out = list.release();
    return TERVOX_OK;
  } catch (...) {
    return TERVOX_ERR_INTERNAL;
  }
}

TervoxStatus tervox_buffer_list_push(TervoxBufferList* list, TervoxBuffer* buffer) {
  if (list == nullptr || buffer == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  try {
    list->slots.push_back(buffer);
    return TERVOX_OK;
  } catch (...) {
    return TERVOX_ERR_INTERNAL;  // the caller still owns `buffer`
  }
}

TervoxStatus tervox_buffer_list_get(const TervoxBufferList* list, size_t index, TervoxBuffer** out) {
  if (list == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  if (index >= list->slots.size() || list->slots[index] == nullptr) return TERVOX_ERR_INDEX_OUT_OF_RANGE;
  *out = list->slots[index];
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_list_len(const TervoxBufferList* list, size_t* out) {
  if (list == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = list->slots.size();
  return TERVOX_OK;
}

TervoxStatus tervox_buffer_list_destroy(TervoxBufferList** list) {
  if (list == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  TervoxBufferList* owned = *list;
  if (owned == nullptr) return TERVOX_OK;
  // The caller's pointer is cleared before any callback runs, so a callback that destroys the
  // list through it finds null and returns. The slots are taken out of the list first too, so a
  // callback that looks at the list, or pushes onto it, finds it empty and never a slot being
  // destroyed; whatever a callback pushed is destroyed in turn.
  *list = nullptr;
  while (!owned->slots.empty()) {
    tervox::core::SmallVector<TervoxBuffer*, 4> slots = std::move(owned->slots);
    for (TervoxBuffer*& slot : slots.all()) {
      if (TervoxBuffer* buffer = std::exchange(slot, nullptr)) destroy_buffer(buffer);
    }
  }
  delete owned;
  return TERVOX_OK;
}

}  // extern "C"
