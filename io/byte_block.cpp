#include "io/byte_block.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tervox::io {
namespace {

// Mapped blocks never pass through the sanitizer's allocator, so in that build their bytes are
// poisoned by hand wherever the block does not reach: the tail of the capacity past the size,
// and a cached block but for its capacity record. An overrun into them is then reported, as it
// would be past a heap block. A fresh mapping's shadow is clean, and what was poisoned is
// unpoisoned before the pages are unmapped, so a later mapping at those addresses starts clean.
// Only poisoned ranges are touched: unpoisoning a whole large block would make its shadow
// (an eighth of its size) resident.
void expose([[maybe_unused]] std::byte* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

void hide([[maybe_unused]] std::byte* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

// Unmaps a block whose bytes from `poisoned_from` on are poisoned.
void unmap(std::byte* p, std::size_t poisoned_from, std::size_t capacity) {
  expose(p + poisoned_from, capacity - poisoned_from);
  ::munmap(p, capacity);
}

constexpr std::size_t kSmallAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Beyond any user address space of today's machines; refusing early keeps a sanitizer's
// allocator from treating the request as a fault.
constexpr std::size_t kMaxBlock = std::size_t{1} << 46;
constexpr std::size_t kCacheSlots = 4;
constexpr std::size_t kMaxCachedCapacity = std::size_t{32} << 20;

// Freed large blocks; a cached block holds its capacity in its first bytes.
std::atomic<std::byte*> g_cache[kCacheSlots];

std::size_t capacity_of(std::size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

std::byte* map_aligned(std::size_t capacity) {
  const std::size_t span = capacity + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const std::uintptr_t tail = start + span - (aligned + capacity); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  // Advice only: without transparent huge pages the block still works, faulting small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
  return reinterpret_cast<std::byte*>(aligned);
}

std::byte* take_cached(std::size_t capacity) {
  for (auto& slot : g_cache) {
    std::byte* p = slot.exchange(nullptr, std::memory_order_acquire);
    if (!p) continue;
    std::size_t cached;
    std::memcpy(&cached, p, sizeof cached);
    if (cached == capacity) return p;
    std::byte* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, p, std::memory_order_release)) unmap(p, sizeof cached, cached);
  }
  return nullptr;
}

// A block of `size` bytes in use (its tail poisoned) goes to the cache or is unmapped.
void release_large(std::byte* p, std::size_t size, std::size_t capacity) {
  if (capacity <= kMaxCachedCapacity) {
    hide(p + sizeof capacity, size - sizeof capacity);  // only the capacity record stays readable
    std::memcpy(p, &capacity, sizeof capacity);
    for (auto& slot : g_cache) {
      std::byte* expected = nullptr;
      if (slot.compare_exchange_strong(expected, p, std::memory_order_release)) return;
    }
    unmap(p, sizeof capacity, capacity);
    return;
  }
  unmap(p, size, capacity);
}

// Small blocks come from malloc with room to move the start up to the next 64-byte boundary;
// the byte before the block says how far it moved. posix_memalign does the same work on a
// slower path that splits chunks and leaves fragments, which costs more than the read of a
// small buffer.
std::byte* allocate_small(std::size_t size) {
  auto* raw = static_cast<std::byte*>(std::malloc(size + kSmallAlignment));
  if (!raw) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::size_t shift = kSmallAlignment - (start & (kSmallAlignment - 1));  // 1 to 64
  std::byte* p = raw + shift;
  p[-1] = static_cast<std::byte>(shift);
  return p;
}

void free_small(std::byte* p) { std::free(p - static_cast<std::size_t>(p[-1])); }

}  // namespace

Result<ByteBlock> ByteBlock::allocate(std::size_t size) {
  ByteBlock block;
  if (size == 0) return block;
  const auto no_memory = [] { return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate"))); };
  if (size > kMaxBlock) return no_memory();
  std::byte* p = nullptr;
  if (size >= kHugePage) {
    const std::size_t capacity = capacity_of(size);
    p = take_cached(capacity);
    if (p) {
      expose(p, size);  // the rest of a cached block is poisoned already
    } else if ((p = map_aligned(capacity))) {
      hide(p + size, capacity - size);
    }
  } else {
    p = allocate_small(size);
  }
  if (!p) return no_memory();
  block.data_ = std::unique_ptr<std::byte, internal::ByteBlockFree>(p, internal::ByteBlockFree{size});
  return block;
}

Result<ByteBlock> ByteBlock::allocate_zeroed(std::size_t size) {
  if (size < kHugePage) {
    auto block = allocate(size);
    if (block && size > 0) std::memset(block->data(), 0, size);
    return block;
  }
  ByteBlock block;
  // Never a cached block: its pages were written.
  std::byte* p = size > kMaxBlock ? nullptr : map_aligned(capacity_of(size));
  if (!p) return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
  hide(p + size, capacity_of(size) - size);
  block.data_ = std::unique_ptr<std::byte, internal::ByteBlockFree>(p, internal::ByteBlockFree{size});
  return block;
}

Result<void> ByteBlock::grow(std::size_t size) {
  const std::size_t old_size = this->size();
  if (size <= old_size) return {};
  if (old_size < kHugePage) {
    // A small block lives in the heap: move its bytes into a block of the new size.
    auto bigger = allocate(size);
    if (!bigger) return std::unexpected(std::move(bigger.error()));
    if (old_size > 0) std::memcpy(bigger->data(), data(), old_size);
    *this = std::move(*bigger);
    return {};
  }
  if (size > kMaxBlock) return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
  const std::size_t old_capacity = capacity_of(old_size);
  const std::size_t capacity = capacity_of(size);
  if (capacity != old_capacity) {
    expose(data() + old_size, old_capacity - old_size);  // these addresses may be unmapped now
    void* moved = ::mremap(data(), old_capacity, capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      const int code = errno;
      hide(data() + old_size, old_capacity - old_size);
      return std::unexpected(Error::io(PlatformError::from_errno(code, "mremap")));
    }
    hide(static_cast<std::byte*>(moved) + size, capacity - size);
    (void)::madvise(moved, capacity, MADV_HUGEPAGE);
    (void)data_.release();
    data_ = std::unique_ptr<std::byte, internal::ByteBlockFree>(static_cast<std::byte*>(moved),
                                                                internal::ByteBlockFree{size});
    return {};
  }
  expose(data() + old_size, size - old_size);
  data_.get_deleter().size = size;
  return {};
}

void internal::drop_cached_blocks() noexcept {
  for (auto& slot : g_cache) {
    std::byte* p = slot.exchange(nullptr, std::memory_order_acquire);
    if (!p) continue;
    std::size_t capacity;
    std::memcpy(&capacity, p, sizeof capacity);
    unmap(p, sizeof capacity, capacity);
  }
}

void internal::ByteBlockFree::operator()(std::byte* p) const noexcept { ByteBlock::free_memory(p, size); }

void ByteBlock::free_memory(std::byte* p, std::size_t size) noexcept {
  if (!p) return;
  if (size >= kHugePage) {
    release_large(p, size, capacity_of(size));
  } else {
    free_small(p);
  }
}

}  // namespace tervox::io
