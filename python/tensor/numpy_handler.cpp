/*
 * Implements NumPy's four data-memory callbacks over posix_memalign, placing a 64-byte header in
 * front of every array. The address handed to NumPy is therefore 64-byte aligned, and the
 * requested size can be read back from the header. malloc, calloc and realloc allocate the whole
 * block through allocate and stamp it through finish. realloc and free find the block's start by
 * stepping back 64 bytes.
 */
#include "python/tensor/numpy_handler.hpp"

#include <cstdlib>
#include <cstring>

namespace tervox::python::numpy_handler {
namespace {

constexpr std::size_t kHeader = 64;

std::byte* block_of(void* ptr) { return static_cast<std::byte*>(ptr) - kHeader; }

std::uint64_t stored_size(void* ptr) {
  std::uint64_t size;
  std::memcpy(&size, block_of(ptr), sizeof size);
  return size;
}

void* finish(void* block, std::uint64_t size) {
  std::memcpy(block, &size, sizeof size);
  return static_cast<std::byte*>(block) + kHeader;
}

void* allocate(std::uint64_t size) {
  void* block = nullptr;
  // Callers have capped size at kMaxHandlerSize, so adding the header cannot overflow.
  if (::posix_memalign(&block, kHeader, size + kHeader) != 0) return nullptr;
  return block;
}

}  // namespace

void* tervox_malloc(void*, std::size_t size) noexcept {
  if (size > kMaxHandlerSize) return nullptr;
  void* block = allocate(size);
  return block == nullptr ? nullptr : finish(block, size);
}

void* tervox_calloc(void*, std::size_t nelem, std::size_t elsize) noexcept {
  std::size_t size;
  if (__builtin_mul_overflow(nelem, elsize, &size) || size > kMaxHandlerSize) return nullptr;
  void* block = allocate(size);
  if (block == nullptr) return nullptr;
  // The header is zeroed too, then finish writes the size into its first 8 bytes.
  std::memset(block, 0, size + kHeader);
  return finish(block, size);
}

void* tervox_realloc(void* ctx, void* ptr, std::size_t new_size) noexcept {
  if (ptr == nullptr) return tervox_malloc(ctx, new_size);
  const std::uint64_t old_size = stored_size(ptr);
  if (old_size > kMaxHandlerSize || new_size > kMaxHandlerSize) return nullptr;
  // No aligned realloc exists, so move into a fresh block; the old one stays valid on failure.
  void* block = allocate(new_size);
  if (block == nullptr) return nullptr;
  // Copies the smaller of the two sizes, so shrinking truncates and growing leaves the tail
  // uninitialised.
  std::memcpy(static_cast<std::byte*>(block) + kHeader, ptr, old_size < new_size ? old_size : new_size);
  std::free(block_of(ptr));
  return finish(block, new_size);
}

void tervox_free(void*, void* ptr, std::size_t) noexcept {
  if (ptr == nullptr) return;
  // A header that was never ours (or was overwritten) is left alone rather than freed wrongly.
  if (stored_size(ptr) > kMaxHandlerSize) return;
  std::free(block_of(ptr));
}

DataMemHandler HANDLER = {
    "tervox_aligned", 1, {nullptr, tervox_malloc, tervox_calloc, tervox_realloc, tervox_free},
};

}  // namespace tervox::python::numpy_handler
