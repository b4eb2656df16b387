#pragma once

// An owned, uninitialised block of bytes, 64-byte aligned. Blocks of 2 MiB and more are
// mapped on their own, 2 MiB aligned and advised for huge pages, and a few freed ones are kept
// for reuse: zeroing fresh pages on first touch otherwise costs about a third of reading a large
// tensor from the page cache. At most 4 blocks of at most 32 MiB each are kept (128 MiB); the
// cache is lock-free. In the AddressSanitizer build the bytes of a mapped block past its size,
// and those of a cached block, are poisoned, so an overrun into them is reported.

#include <cstddef>
#include <memory>
#include <span>

#include "io/error.hpp"

namespace tervox::io {

namespace internal {
// Frees a ByteBlock's memory; holds the size, which decides how it was had.
struct ByteBlockFree {
  std::size_t size = 0;
  void operator()(std::byte* p) const noexcept;
};
// Unmaps every freed large block kept for reuse; tests start from a known cache with it.
void drop_cached_blocks() noexcept;
}  // namespace internal

class ByteBlock {
 public:
  ByteBlock() = default;

  // A block of `size` bytes with unspecified contents; size 0 allocates nothing.
  // Errors: Io (ENOMEM) when the memory cannot be had.
  [[nodiscard]] static Result<ByteBlock> allocate(std::size_t size);

  // A block of `size` zero bytes. Large blocks are fresh mappings, whose pages the kernel
  // zeroes on first touch, so pages never written cost nothing (as with calloc); small ones are
  // cleared here. Errors: as allocate.
  [[nodiscard]] static Result<ByteBlock> allocate_zeroed(std::size_t size);

  // Grows the block to `size` bytes, keeping its contents; the new bytes are unspecified. A
  // mapped block is grown by remapping its pages, so its bytes are not copied. On failure
  // (Io, ENOMEM) the block is unchanged.
  [[nodiscard]] Result<void> grow(std::size_t size);

  [[nodiscard]] std::byte* data() { return data_.get(); }
  [[nodiscard]] const std::byte* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return data_.get_deleter().size; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::span<std::byte> span() { return {data(), size()}; }
  [[nodiscard]] std::span<const std::byte> span() const { return {data(), size()}; }

  // Gives up ownership; the caller frees the pointer with free_memory and the size it had.
  [[nodiscard]] std::byte* release() {
    data_.get_deleter().size = 0;
    return data_.release();
  }
  static void free_memory(std::byte* p, std::size_t size) noexcept;

 private:
  std::unique_ptr<std::byte, internal::ByteBlockFree> data_;
};

}  // namespace tervox::io
