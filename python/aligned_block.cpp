/*
 * Allocates and frees blocks aligned to kBlockAlignment. Lengths whose rounded size reaches 2 MiB
 * get an anonymous mapping that starts on a 2 MiB boundary, with a huge-page hint. Smaller lengths
 * come from aligned_alloc. free_block recomputes from len alone which path was taken and how long
 * the mapping is, so it must get the len used at allocation.
 */
#include "python/aligned_block.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace tervox::python {
namespace {

// Two MiB: 2 shifted left by 20.
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

// Example: round_up(5, 4) = 8 and round_up(8, 4) = 8.
constexpr std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Mapped blocks cover whole huge pages, so the mapping length follows from `len` alone.
constexpr bool is_mapped(std::uint64_t len) { return round_up(len, kBlockAlignment) >= kHugePage; }

std::byte* map_huge(std::uint64_t size) noexcept {
  const std::uint64_t span = round_up(size, kHugePage);
  // Over-map by one huge page and trim both ends so the block starts on a 2 MiB boundary.
  if (span > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t total = span + kHugePage;
  void* raw = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  // If mmap returns 1 MiB past a boundary, this unmaps that leading 1 MiB. The trailing 1 MiB
  // beyond aligned + span goes below.
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + total;
  if (end > aligned + span) ::munmap(reinterpret_cast<void*>(aligned + span), end - (aligned + span));
  ::madvise(reinterpret_cast<void*>(aligned), span, MADV_HUGEPAGE);
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

std::byte* allocate_block(std::uint64_t len) noexcept {
  // Zero and over-long lengths both yield nullptr, which free_block accepts.
  if (len == 0 || len > kMaxBlockLen) return nullptr;
  const std::uint64_t size = round_up(len, kBlockAlignment);
  // Only matters where size_t is narrower than 64 bits.
  if (size > SIZE_MAX) return nullptr;
  if (is_mapped(len)) return map_huge(size);
  return static_cast<std::byte*>(std::aligned_alloc(kBlockAlignment, size));
}

void free_block(std::byte* block, std::uint64_t len) noexcept {
  if (block == nullptr) return;
  if (is_mapped(len)) {
    ::munmap(block, round_up(round_up(len, kBlockAlignment), kHugePage));
    return;
  }
  std::free(block);
}

}  // namespace tervox::python
