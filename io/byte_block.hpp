#pragma once

// An owned, uninitialised block of bytes, 64-byte aligned. Blocks of 2 MiB and more are
// 2 MiB aligned and advised for huge pages: first touch of fresh small pages dominates
// reading a large tensor otherwise.

#include <cstddef>
#include <memory>
#include <span>

#include "io/error.hpp"

namespace tervox::io {

class ByteBlock {
 public:
  ByteBlock() = default;

  // A block of `size` bytes with unspecified contents; size 0 allocates nothing.
  // Errors: Io (ENOMEM) when the memory cannot be had.
  [[nodiscard]] static Result<ByteBlock> allocate(std::size_t size);

  [[nodiscard]] std::byte* data() { return data_.get(); }
  [[nodiscard]] const std::byte* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<std::byte> span() { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const std::byte> span() const { return {data_.get(), size_}; }

  // Gives up ownership; the caller frees the pointer with ByteBlock::free_memory.
  [[nodiscard]] std::byte* release() {
    size_ = 0;
    return data_.release();
  }
  static void free_memory(std::byte* p) noexcept;

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept { free_memory(p); }
  };
  std::unique_ptr<std::byte, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace tervox::io
