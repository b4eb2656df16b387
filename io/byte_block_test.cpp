#include "io/byte_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

// Every test starts with no freed block waiting for reuse, whatever ran before it.
class ByteBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::drop_cached_blocks(); }
};

TEST_F(ByteBlockTest, GrowKeepsTheBytes) {
  // Heap to mapped, mapped within its capacity, and mapped to a larger mapping.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{1000, (std::size_t{3} << 20) + 1},
                          {std::size_t{5} << 20, (std::size_t{6} << 20) - 7},
                          {std::size_t{5} << 20, std::size_t{37} << 20}}) {
    auto block = ByteBlock::allocate(from);
    ASSERT_TRUE(block);
    for (std::size_t i = 0; i < from; ++i) block->data()[i] = static_cast<std::byte>(i * 13);
    ASSERT_TRUE(block->grow(to));
    ASSERT_EQ(block->size(), to);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % 64, 0u);
    for (std::size_t i = 0; i < from; ++i) ASSERT_EQ(block->data()[i], static_cast<std::byte>(i * 13)) << i;
    std::fill(block->span().begin() + static_cast<std::ptrdiff_t>(from), block->span().end(), std::byte{5});
    ASSERT_TRUE(block->grow(from));  // never shrinks
    EXPECT_EQ(block->size(), to);
  }
  auto block = ByteBlock::allocate(std::size_t{2} << 20);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->grow(~std::size_t{0} - 100).error().platform_error()->os_code(), ENOMEM);
  EXPECT_EQ(block->size(), std::size_t{2} << 20);
}

TEST_F(ByteBlockTest, SizesAndAlignment) {
  auto empty = ByteBlock::allocate(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data(), nullptr);
  auto small = ByteBlock::allocate(100);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small->data()) % 64, 0u);
  const std::size_t big_size = (std::size_t{5} << 20) + 3;
  auto big = ByteBlock::allocate(big_size);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), big_size);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big->data()) % (std::size_t{2} << 20), 0u);
  std::fill(big->span().begin(), big->span().end(), std::byte{1});
  std::byte* raw = big->release();
  EXPECT_EQ(big->size(), 0u);
  ByteBlock::free_memory(raw, big_size);
}

// A freed large block comes back for the next block of the same capacity, whole and writable.
TEST_F(ByteBlockTest, LargeBlocksAreReused) {
  const std::size_t size = (std::size_t{4} << 20) - 5;
  std::byte* first = nullptr;
  {
    auto a = ByteBlock::allocate(size);
    ASSERT_TRUE(a);
    first = a->data();
    std::fill(a->span().begin(), a->span().end(), std::byte{7});
  }
  auto b = ByteBlock::allocate(size - 100);  // same 4 MiB capacity
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data(), first);
  std::fill(b->span().begin(), b->span().end(), std::byte{8});
  auto c = ByteBlock::allocate(size);  // the cache is empty again: a fresh block
  ASSERT_TRUE(c);
  EXPECT_NE(c->data(), first);
  std::fill(c->span().begin(), c->span().end(), std::byte{9});
}

TEST_F(ByteBlockTest, ImpossibleSizeIsAnError) {
  auto huge = ByteBlock::allocate(~std::size_t{0} - 100);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().platform_error()->os_code(), ENOMEM);
}

// In the sanitizer build an overrun past a large block's size is reported, as past a heap block:
// for a fresh mapping, for a block taken again from the cache, and after the block grew.
TEST_F(ByteBlockTest, OverrunsOfLargeBlocksAreReportedUnderTheSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the AddressSanitizer build checks overruns";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t size = (std::size_t{4} << 20) - 5;
  const auto overrun = [](ByteBlock& block) {
    volatile std::byte* past = block.data() + block.size();
    *past = std::byte{1};
  };
  auto fresh = ByteBlock::allocate(size);
  ASSERT_TRUE(fresh);
  fresh->data()[size - 1] = std::byte{1};  // the last byte is the block's own
  EXPECT_DEATH(overrun(*fresh), "ERROR: AddressSanitizer");
  fresh = ByteBlock();  // into the cache
  auto reused = ByteBlock::allocate(size - 100);
  ASSERT_TRUE(reused);
  EXPECT_DEATH(overrun(*reused), "ERROR: AddressSanitizer");
  ASSERT_TRUE(reused->grow((std::size_t{9} << 20) + 1));
  reused->data()[reused->size() - 1] = std::byte{1};
  EXPECT_DEATH(overrun(*reused), "ERROR: AddressSanitizer");
#endif
}

// Large blocks are advised for huge pages; the advice is what lets the kernel back them with
// 2 MiB pages, and so what makes the first touch of a large tensor cheap.
TEST_F(ByteBlockTest, LargeBlocksAreAdvisedForHugePages) {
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
TEST_F(ByteBlockTest, ZeroedBlocksAreZeroAfterADirtyBlockWasFreed) {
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
