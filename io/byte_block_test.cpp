#include "io/byte_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tervox::io {
namespace {

// The VmFlags of the mapping that holds `p`, from /proc/self/smaps; empty when not found.
std::string vm_flags_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= addr && addr < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return {};
}

// Large blocks are advised for huge pages; the advice is what lets the kernel back them with
// 2 MiB pages, and so what makes the first touch of a large tensor cheap.
TEST(ByteBlock, LargeBlocksAreAdvisedForHugePages) {
  if (!std::ifstream("/proc/self/smaps")) GTEST_SKIP() << "no /proc/self/smaps";
  for (std::size_t size : {std::size_t{2} << 20, (std::size_t{6} << 20) + 1}) {
    auto block = ByteBlock::allocate(size);
    ASSERT_TRUE(block);
    const std::string flags = vm_flags_of(block->data());
    ASSERT_FALSE(flags.empty()) << size;
    EXPECT_NE(flags.find(" hg "), std::string::npos) << size << ": " << flags;
  }
}

// A zeroed block is zero even when a freed block of the same capacity waits in the cache.
TEST(ByteBlock, ZeroedBlocksAreZeroAfterADirtyBlockWasFreed) {
  for (std::size_t size : {std::size_t{100}, std::size_t{2} << 20, (std::size_t{3} << 20) + 5}) {
    {
      auto dirty = ByteBlock::allocate(size);
      ASSERT_TRUE(dirty);
      std::memset(dirty->data(), 0xAB, size);
    }
    auto block = ByteBlock::allocate_zeroed(size);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % 64, 0u);
    std::size_t nonzero = 0;
    for (std::byte b : block->span()) nonzero += b != std::byte{0};
    EXPECT_EQ(nonzero, 0u) << size;
  }
  auto empty = ByteBlock::allocate_zeroed(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tervox::io
