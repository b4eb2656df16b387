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

// What the host may do with a buffer's bytes. Memory native code lends for a device is not host
// readable (nor writable); memory adopted from a read-only source is not host writable.
struct MemoryRights {
  bool host_readable = true;
  bool host_writable = true;
};

// One tensor buffer: an owned 64-byte aligned block, or memory borrowed from a Python object
// that the store keeps alive. An empty owned store holds no block and a non-null placeholder.
// Owned blocks are the I/O layer's, so blocks a reader filled are adopted without a copy.
//
// Every store carries one memory record: the root owner (the object that keeps the bytes valid;
// none for an owned block) and the rights. Whoever first adopts the memory sets the record;
// every later store over the same bytes (views, re-wraps, capsule round trips, relays) is made
// by borrow_same, which copies it, so no store ever holds an intermediate tensor and every
// export asks the record alone.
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

  // Borrows `len` bytes at `data`, which `owner` keeps valid for as long as it lives: the first
  // adoption of that memory, which sets its rights.
  [[nodiscard]] static BufferStore borrowed(binding::Ref owner, std::byte* data, std::uint64_t len,
                                            MemoryRights rights = {}) noexcept;

  // The alignment of a buffer address: 1 for an empty buffer, else the lowest set bit
  // among bits 0 to 11, and 4096 when none of them is set.
  [[nodiscard]] static std::uint32_t alignment(const void* data, std::uint64_t len) noexcept;

  std::byte* data() const noexcept { return data_; }
  std::uint64_t len() const noexcept { return len_; }
  std::span<const std::byte> bytes() const noexcept { return {data_, static_cast<std::size_t>(len_)}; }
  // The root owner; null for an owned store.
  binding::Borrowed owner() const noexcept { return owner_; }

  // False for memory lent for a device: never read or written here, nor handed out as host memory.
  bool host_readable() const noexcept { return rights_.host_readable; }
  // False for memory adopted read-only, and for memory lent for a device.
  bool host_writable() const noexcept { return rights_.host_writable; }
  // Host memory adopted read-only: every export hands it out read-only (or copies). Memory lent
  // for a device is the device's to guard, and goes out as it came in.
  bool read_only_host_memory() const noexcept { return rights_.host_readable && !rights_.host_writable; }

  // A borrowed store over `len` bytes at `data`, which lie inside this store's memory, with its
  // memory record: it keeps this store's root owner alive, or `holder` (the object holding this
  // store) when the store owns its block.
  [[nodiscard]] BufferStore borrow_same(binding::Ref holder, std::byte* data, std::uint64_t len) const noexcept;
  // The same over all of this store's bytes.
  [[nodiscard]] BufferStore borrow_same(binding::Ref holder) const noexcept {
    return borrow_same(std::move(holder), data_, len_);
  }
  // Narrows the record to no host writes: a store over memory its lender hands out read-only.
  void forbid_host_writes() noexcept { rights_.host_writable = false; }

 private:
  void release() noexcept;
  static BufferStore owned_block(std::uint64_t len, bool zeroed);
  // Address 1 stands for an empty owned store: never read, never freed.
  static std::byte* placeholder() noexcept { return reinterpret_cast<std::byte*>(std::uintptr_t{1}); }

  binding::Ref owner_;
  std::byte* data_ = placeholder();
  std::uint64_t len_ = 0;
  std::size_t block_size_ = 0;  // of the owned block, 0 when none is owned
  MemoryRights rights_;
};

// Adopts or copies a foreign buffer by the caller's copy= argument: an empty or 64-byte
// aligned buffer is borrowed unless copy is Always; a misaligned one is copied, or refused
// with tervox.CopyRequiredError when copy is Never. `owner` keeps the buffer valid and is
// dropped whenever the bytes are copied. `what` names the buffer in the refusal. A borrowed
// store carries `rights`; a copy is the module's own, readable and writable.
[[nodiscard]] BufferStore ingest(std::byte* data, std::uint64_t len, binding::Ref owner, binding::Copy copy,
                                 std::string_view what, MemoryRights rights = {});

}  // namespace tervox::python
