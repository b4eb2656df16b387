// Decoded descriptors and tensor contexts of the C interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "capi/context_owner.hpp"
#include "capi/include/tervox.h"
#include "capi/status.hpp"
#include "core/descriptor.hpp"

// Handle returned by tervox_descriptor_decode: allocated with new there and freed with delete in
// tervox_descriptor_destroy.
struct TervoxDescriptor {
  tervox::core::TensorDescriptor descriptor;
};

// One allocation: the descriptor bytes follow the record.
struct TervoxTensorContext {
  // Count of descriptor bytes stored directly after this record in the same allocation; 0 means
  // none are stored, and bytes() then returns null.
  std::size_t len;
  // Passed through unchanged from tervox_tensor_context_new; destroy hands it to release after the
  // memory is freed, and context_owner reads it back.
  void* owner;
  TervoxOwnerReleaseFn release;
  std::int32_t abi_version;

  // The copied bytes begin sizeof(TervoxTensorContext) past the record's start, which is exactly
  // where tervox_tensor_context_new writes them.
  const std::uint8_t* bytes() const { return len > 0 ? reinterpret_cast<const std::uint8_t*>(this + 1) : nullptr; }
};

// Reads the stored owner and release fields directly, so the module's own consumer can check a
// context without going through the exported functions.
tervox::capi::ContextOwner tervox::capi::context_owner(const TervoxTensorContext* ctx) noexcept {
  if (ctx == nullptr) return {};
  return {ctx->owner, ctx->release};
}

namespace {

// Status of core error number n, for n below 59; every later number is -10. The numbers are the
// core's contract, so this table never moves.
constexpr std::array<TervoxStatus, 59> kStatusOfError = [] {
  // Value-initialised entries start at 0 (TERVOX_OK), but the fill ranges below run back to back
  // from 0 to 58, so every entry is overwritten with an error status.
  std::array<TervoxStatus, 59> t{};
  auto fill = [&t](std::size_t first, std::size_t last, TervoxStatus s) {
    // Both bounds are inclusive: fill(1, 4, ...) sets entries 1, 2, 3 and 4.
    for (std::size_t n = first; n <= last; ++n) t[n] = s;
  };
  fill(0, 0, TERVOX_ERR_INVALID_TAG);
  fill(1, 4, TERVOX_ERR_INVALID_FORMAT);
  fill(5, 6, TERVOX_ERR_INVALID_TAG);
  fill(7, 8, TERVOX_ERR_INVALID_DESCRIPTOR);
  fill(9, 10, TERVOX_ERR_INVALID_TAG);
  fill(11, 26, TERVOX_ERR_INVALID_DESCRIPTOR);
  fill(27, 29, TERVOX_ERR_INVALID_TAG);
  fill(30, 32, TERVOX_ERR_INVALID_FORMAT);
  fill(33, 33, TERVOX_ERR_INVALID_DESCRIPTOR);
  fill(34, 36, TERVOX_ERR_INVALID_FORMAT);
  fill(37, 44, TERVOX_ERR_INVALID_DESCRIPTOR);
  fill(45, 45, TERVOX_ERR_INVALID_SYNC_MODE);
  fill(46, 46, TERVOX_ERR_INVALID_MAGIC);
  fill(47, 47, TERVOX_ERR_UNSUPPORTED_VERSION);
  fill(48, 54, TERVOX_ERR_INVALID_FORMAT);
  fill(55, 55, TERVOX_ERR_INVALID_DESCRIPTOR);
  fill(56, 58, TERVOX_ERR_INVALID_FORMAT);
  return t;
}();

}  // namespace

namespace tervox::capi {

// Indexes the table when the number is in range. For example, 45 gives
// TERVOX_ERR_INVALID_SYNC_MODE, while 59 or 200 falls through to TERVOX_ERR_INVALID_DESCRIPTOR.
TervoxStatus status_of_error_number(std::uint8_t number) {
  return number < kStatusOfError.size() ? kStatusOfError[number] : TERVOX_ERR_INVALID_DESCRIPTOR;
}

}  // namespace tervox::capi

extern "C" {

TervoxStatus tervox_descriptor_decode(const uint8_t* bytes, size_t len, TervoxDescriptor** out) {
  if (bytes == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  try {
    // A failed decode carries a core error number, which is translated through the table rather
    // than passed on as is.
    auto decoded = tervox::core::TensorDescriptor::decode(std::as_bytes(std::span(bytes, len)));
    if (!decoded) return tervox::capi::status_of_error_number(decoded.error().number());
    *out = new TervoxDescriptor{std::move(*decoded)};
    return TERVOX_OK;
  } catch (...) {
    return TERVOX_ERR_INTERNAL;
  }
}

TervoxStatus tervox_descriptor_destroy(TervoxDescriptor* descriptor) {
  if (descriptor == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  try {
    delete descriptor;
    return TERVOX_OK;
  } catch (...) {
    return TERVOX_ERR_INTERNAL;
  }
}

TervoxStatus tervox_descriptor_rank(const TervoxDescriptor* descriptor, uint32_t* out) {
  if (descriptor == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = static_cast<uint32_t>(descriptor->descriptor.shape().size());  // at most 64 after decode
  return TERVOX_OK;
}

TervoxStatus tervox_descriptor_shape(const TervoxDescriptor* descriptor, uint64_t* dst, size_t* len) {
  if (descriptor == nullptr || len == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  const auto& shape = descriptor->descriptor.shape();
  // *len is both the input capacity and the output rank, so the capacity must be read before the
  // rank overwrites it. For example, entering with 2 for a rank-3 shape sets *len to 3 and returns
  // -5.
  const size_t capacity = *len;
  *len = shape.size();
  if (dst == nullptr || capacity < shape.size()) return TERVOX_ERR_BUFFER_TOO_SMALL;
  // With an empty shape nothing is copied, so a null dst together with a zero capacity still
  // succeeds.
  if (!shape.empty()) std::memcpy(dst, shape.data(), shape.size() * sizeof(uint64_t));
  return TERVOX_OK;
}

TervoxStatus tervox_descriptor_element_type_tag(const TervoxDescriptor* descriptor, uint8_t* out) {
  if (descriptor == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = descriptor->descriptor.element_type().tag();
  return TERVOX_OK;
}

TervoxStatus tervox_descriptor_layout_tag(const TervoxDescriptor* descriptor, uint8_t* out) {
  if (descriptor == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = descriptor->descriptor.layout().tag();
  return TERVOX_OK;
}

TervoxStatus tervox_descriptor_buffer_count(const TervoxDescriptor* descriptor, uint32_t* out) {
  if (descriptor == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = static_cast<uint32_t>(descriptor->descriptor.buffers().size());  // at most 255
  return TERVOX_OK;
}

TervoxStatus tervox_descriptor_byte_offset(const TervoxDescriptor* descriptor, uint64_t* out) {
  if (descriptor == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = descriptor->descriptor.byte_offset();
  return TERVOX_OK;
}

TervoxStatus tervox_tensor_context_new(int32_t abi_version, const uint8_t* bytes, size_t len, void* owner,
                                       TervoxOwnerReleaseFn release, TervoxTensorContext** out) {
  if (out == nullptr || (bytes == nullptr && len > 0)) return TERVOX_ERR_NULL_ARGUMENT;
  // Refuses a length where sizeof(TervoxTensorContext) + len would wrap around size_t and
  // under-allocate.
  if (len > SIZE_MAX - sizeof(TervoxTensorContext)) return TERVOX_ERR_INTERNAL;
  void* memory = std::malloc(sizeof(TervoxTensorContext) + len);
  if (memory == nullptr) return TERVOX_ERR_INTERNAL;
  // Placement new builds the record inside the malloc block; the fields are filled in declaration
  // order: len, owner, release, abi_version.
  auto* ctx = new (memory) TervoxTensorContext{len, owner, release, abi_version};
  if (len > 0) std::memcpy(ctx + 1, bytes, len);
  *out = ctx;
  return TERVOX_OK;
}

TervoxStatus tervox_tensor_context_abi_version(const TervoxTensorContext* ctx, int32_t* out) {
  if (ctx == nullptr || out == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = ctx->abi_version;
  return TERVOX_OK;
}

TervoxStatus tervox_tensor_context_descriptor(const TervoxTensorContext* ctx, const uint8_t** out, size_t* out_len) {
  if (ctx == nullptr || out == nullptr || out_len == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  *out = ctx->bytes();
  *out_len = ctx->len;
  return TERVOX_OK;
}

TervoxStatus tervox_tensor_context_destroy(TervoxTensorContext** ctx) {
  if (ctx == nullptr) return TERVOX_ERR_NULL_ARGUMENT;
  TervoxTensorContext* owned = *ctx;
  // A context that was already destroyed, and so has a null *ctx, is accepted as a no-op.
  if (owned == nullptr) return TERVOX_OK;
  // The owner is released last: releasing it may free what the context's bytes described.
  void* owner = owned->owner;
  TervoxOwnerReleaseFn release = owned->release;
  // The explicit destructor call pairs with the placement new, and free pairs with malloc; delete
  // must not be used here.
  owned->~TervoxTensorContext();
  std::free(owned);
  *ctx = nullptr;
  if (release != nullptr) release(owner);
  return TERVOX_OK;
}

}  // extern "C"
