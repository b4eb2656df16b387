#include "io/byte_block.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

namespace tervox::io {
namespace {
constexpr std::size_t kSmallAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Beyond any user address space of today's machines; refusing early keeps a sanitizer's
// allocator from treating the request as a fault.
constexpr std::size_t kMaxBlock = std::size_t{1} << 46;
}  // namespace

Result<ByteBlock> ByteBlock::allocate(std::size_t size) {
  ByteBlock block;
  if (size == 0) return block;
  const std::size_t alignment = size >= kHugePage ? kHugePage : kSmallAlignment;
  void* p = nullptr;
  if (size > kMaxBlock || posix_memalign(&p, alignment, size) != 0)
    return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "allocate")));
  if (alignment == kHugePage) {
    // Advice only: without transparent huge pages the block still works, faulting small pages.
    const std::size_t advised = size & ~(std::size_t{4095});
    if (advised != 0) (void)madvise(p, advised, MADV_HUGEPAGE);
  }
  block.data_.reset(static_cast<std::byte*>(p));
  block.size_ = size;
  return block;
}

void ByteBlock::free_memory(std::byte* p) noexcept { std::free(p); }

}  // namespace tervox::io
