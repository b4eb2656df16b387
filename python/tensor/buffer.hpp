#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "io/byte_block.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/ref.hpp"

namespace tervox::python {

// Every owned buffer starts on this boundary; owned block sizes are whole multiples of it.
inline constexpr std::uint64_t kBlockAlignment = 64;

// Largest length an owned block may hold: rounding it up to 64 still fits in 63 bits.
inline constexpr std::uint64_t kMaxBlockLen = (std::uint64_t{1} << 63) - 64;

// One tensor buffer: an owned 64-byte aligned block, or memory borrowed from a Python object
// that the store keeps alive. An empty owned store holds no block and a non-null placeholder.
// Owned blocks are the I/O layer's, so blocks a reader filled are adopted without a copy.
class BufferStore {
 public:
  BufferStore() noexcept = default;
  BufferStore(BufferStore&& other) noexcept;
  BufferStore& operator=(BufferStore&& other) noexcept;
  BufferStore(const BufferStore&) = delete;
  BufferStore& operator=(const BufferStore&) = delete;
  ~BufferStore();

  // A new owned store holding a copy of `bytes`. Raises MemoryError (PyError) when the block
  // cannot be allocated; a length above kMaxBlockLen is an internal fault.
  [[nodiscard]] static BufferStore from_slice(std::span<const std::byte> bytes);

  // A new owned store of `len` bytes with unspecified contents, for producers that fill it
  // themselves (a conversion, a packing). Same limit and errors as from_slice.
  [[nodiscard]] static BufferStore allocate(std::uint64_t len);
  // The same with every byte zero; a large block's pages are not written until touched.
  [[nodiscard]] static BufferStore allocate_zeroed(std::uint64_t len);

  // Adopts a block (a reader's), its whole size being the buffer's length.
  [[nodiscard]] static BufferStore from_block(io::ByteBlock block) noexcept;

  // Borrows `len` bytes at `data`, which `owner` keeps valid for as long as it lives.
  [[nodiscard]] static BufferStore borrowed(binding::Ref owner, std::byte* data, std::uint64_t len) noexcept;

  // The alignment of a buffer address: 1 for an empty buffer, else the lowest set bit
  // among bits 0 to 11, and 4096 when none of them is set.
  [[nodiscard]] static std::uint32_t alignment(const void* data, std::uint64_t len) noexcept;

  std::byte* data() const noexcept { return data_; }
  std::uint64_t len() const noexcept { return len_; }
  std::span<const std::byte> bytes() const noexcept { return {data_, static_cast<std::size_t>(len_)}; }
  // The borrowed-from object; null for an owned store.
  binding::Borrowed owner() const noexcept { return owner_; }

  // Memory adopted from a read-only source: every export hands it out read-only (or copies).
  bool read_only() const noexcept { return read_only_; }
  void mark_read_only() noexcept { read_only_ = true; }
  // Memory lent by native code that the host may not touch (a device address); never read here.
  bool host_accessible() const noexcept { return host_accessible_; }
  void mark_not_host_accessible() noexcept { host_accessible_ = false; }
  // A borrowed store over the same bytes that keeps `owner` alive and carries this store's marks.
  [[nodiscard]] BufferStore borrow_same(binding::Ref owner) const noexcept;

 private:
  void release() noexcept;
  static BufferStore owned_block(std::uint64_t len, bool zeroed);
  // Address 1 stands for an empty owned store: never read, never freed.
  static std::byte* placeholder() noexcept { return reinterpret_cast<std::byte*>(std::uintptr_t{1}); }

  binding::Ref owner_;
  std::byte* data_ = placeholder();
  std::uint64_t len_ = 0;
  std::size_t block_size_ = 0;  // of the owned block, 0 when none is owned
  bool read_only_ = false;
  bool host_accessible_ = true;
};

// Adopts or copies a foreign buffer by the caller's copy= argument: an empty or 64-byte
// aligned buffer is borrowed unless copy is Always; a misaligned one is copied, or refused
// with tervox.CopyRequiredError when copy is Never. `owner` keeps the buffer valid and is
// dropped whenever the bytes are copied. `what` names the buffer in the refusal.
[[nodiscard]] BufferStore ingest(std::byte* data, std::uint64_t len, binding::Ref owner, binding::Copy copy,
                                 std::string_view what);

}  // namespace tervox::python
