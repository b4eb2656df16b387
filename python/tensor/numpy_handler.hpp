#pragma once

#include <cstddef>
#include <cstdint>

// The data-memory handler record that NumPy (1.22 and later) takes through a "mem_handler"
// capsule. NumPy headers are not needed at build time, so the record is declared here with
// the field order and sizes NumPy documents for its pluggable allocator.
namespace tervox::python::numpy_handler {

struct DataMemAllocator {
  void* ctx;
  void* (*malloc)(void* ctx, std::size_t size);
  void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
  void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
  void (*free)(void* ctx, void* ptr, std::size_t size);
};

struct DataMemHandler {
  char name[127];
  std::uint8_t version;
  DataMemAllocator allocator;
};

// Largest size the handler accepts: size + 64 header bytes, rounded to 64, stays in 63 bits.
inline constexpr std::uint64_t kMaxHandlerSize = (std::uint64_t{1} << 63) - 128;

// Every block is a 64-byte header (the requested size as a host-order u64 in its first
// 8 bytes) followed by the array bytes, so pointers handed to NumPy are 64-byte aligned.
// None of these raise: every refusal is a null result, which NumPy reports itself.
void* tervox_malloc(void* ctx, std::size_t size) noexcept;
void* tervox_calloc(void* ctx, std::size_t nelem, std::size_t elsize) noexcept;
void* tervox_realloc(void* ctx, void* ptr, std::size_t new_size) noexcept;
void tervox_free(void* ctx, void* ptr, std::size_t size) noexcept;

// The one process-wide handler record, named "tervox_aligned".
extern DataMemHandler HANDLER;

}  // namespace tervox::python::numpy_handler
