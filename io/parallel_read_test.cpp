#include "io/parallel_read.hpp"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "io/file_reader.hpp"
#include "io/file_test_support.hpp"
#include "io/file_writer.hpp"

namespace tervox::io {
namespace {

using testing::pattern;
using testing::TempPath;
using Bytes = std::vector<std::byte>;

// Threads of this process right now.
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Runs `f` with the calling thread allowed on its first allowed core only.
template <class F>
auto on_one_core(F f) {
  cpu_set_t all;
  EXPECT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(read_thread_count(), 1u);
  auto result = f();
  EXPECT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  return result;
}

File file_with(const TempPath& path, const Bytes& bytes) {
  auto out = File::create(path.str());
  EXPECT_TRUE(out && out->write_all(bytes) && out->close());
  return *File::open_read(path.str());
}

// Ranges of odd sizes and offsets, some within one chunk, some across several.
const std::vector<std::pair<std::uint64_t, std::size_t>> kRanges = {
    {0, 1}, {7, 3 * kReadChunk + 5}, {kReadChunk - 1, 2}, {5 * kReadChunk + 3, kReadChunk}, {123, 70000},
    {2 * kReadChunk, 2 * kReadChunk + 11},
};

std::vector<Bytes> read_ranges(const File& file) {
  std::vector<Bytes> out;
  ParallelRead reads(file);
  for (const auto& [offset, size] : kRanges) out.emplace_back(size);
  for (std::size_t i = 0; i < kRanges.size(); ++i) reads.add(out[i], kRanges[i].first);
  EXPECT_TRUE(reads.run());
  EXPECT_TRUE(reads.empty());
  return out;
}

TEST(ParallelRead, ReadsEveryRangeOnOneCoreAndOnMany) {
  const Bytes source = pattern(7 * kReadChunk, 3);
  TempPath path;
  const File file = file_with(path, source);
  const std::size_t threads_before = thread_count();
  const std::vector<Bytes> many = read_ranges(file);
  const std::vector<Bytes> one = on_one_core([&] { return read_ranges(file); });
  EXPECT_EQ(thread_count(), threads_before);
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    const auto at = source.begin() + static_cast<std::ptrdiff_t>(kRanges[i].first);
    EXPECT_EQ(many[i], Bytes(at, at + static_cast<std::ptrdiff_t>(kRanges[i].second))) << i;
    EXPECT_EQ(one[i], many[i]) << i;
  }
}

TEST(ParallelRead, ThreadCountFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned cores = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(read_thread_count(), std::min(cores, kMaxReadThreads));
  on_one_core([] { return 0; });
}

// The file loses its tail after the reads were queued: every chunk past the cut fails, one
// error comes back (the first failing chunk's), every chunk before the cut was read, and no
// thread outlives the call.
TEST(ParallelRead, FileCutShortUnderTheReadsFailsOnceAndLeavesNoThread) {
  const Bytes source = pattern(10 * kReadChunk, 5);
  TempPath path;
  const File file = file_with(path, source);
  const std::size_t cut = 3 * kReadChunk + 100;
  for (const bool one_core : {false, true}) {
    Bytes out(source.size());
    ParallelRead reads(file);
    reads.add(std::span(out).first(4 * kReadChunk), 0);
    reads.add(std::span(out).subspan(4 * kReadChunk), 4 * kReadChunk);
    ASSERT_EQ(::truncate(path.str().c_str(), static_cast<off_t>(cut)), 0);
    const std::size_t threads_before = thread_count();
    const auto r = one_core ? on_one_core([&] { return reads.run(); }) : reads.run();
    EXPECT_EQ(thread_count(), threads_before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::UnexpectedEof);
    EXPECT_EQ(r.error().display(), "unexpected end of stream");
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(cut), out.begin()));
    EXPECT_TRUE(reads.empty());
  }
}

TEST(ParallelRead, ForgetAfterDropsTheLaterRanges) {
  const Bytes source = pattern(1000, 1);
  TempPath path;
  const File file = file_with(path, source);
  Bytes a(10, std::byte{0});
  Bytes b(10, std::byte{0});
  ParallelRead reads(file);
  reads.add(a, 0);
  reads.add(std::span<std::byte>(), 5);  // empty: not queued
  EXPECT_EQ(reads.queued(), 1u);
  reads.add(b, 100);
  reads.forget_after(1);
  ASSERT_TRUE(reads.run());
  EXPECT_EQ(a, Bytes(source.begin(), source.begin() + 10));
  EXPECT_EQ(b, Bytes(10, std::byte{0}));
}

// A file of large and small records, multi-buffer ones included, read as a load reads it:
// large buffers queued and read together, small ones through the window.
class LargeAndSmall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = *FileWriter::create(*File::create(path_.str()));
    const std::vector<std::vector<std::uint64_t>> shapes = {
        {1 << 20},       {10, 20}, {3 * (1 << 20) + 5, 100, 2 * (1 << 20)}, {64 * 1024}, {0},
        {9 * (1 << 20) + 17}, {1},      {70000, 3},
    };
    for (std::size_t i = 0; i < 120; ++i) {
      const auto& sizes = shapes[i % shapes.size()];
      std::vector<std::span<const std::byte>> slices;
      std::vector<std::uint64_t> used;
      for (std::uint64_t s : sizes) {
        // Large records only now and then, so that runs of small ones sit between them.
        const std::uint64_t size = (i % 16 < 8 || s < (1 << 20)) ? s : s % 4096;
        data_.push_back(pattern(size, static_cast<unsigned>(data_.size())));
        slices.push_back(data_.back());
        used.push_back(size);
      }
      ASSERT_TRUE(w.write_tensor("t" + std::to_string(i), testing::tensor_descriptor(used), slices));
    }
    auto f = std::move(w).finish({});
    ASSERT_TRUE(f && f->close());
  }

  std::vector<FileTensor> read_all(bool queued) {
    auto reader = FileReader::open(*File::open_read(path_.str()));
    EXPECT_TRUE(reader);
    ParallelRead large = reader->large_reads();
    std::vector<FileTensor> out;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      auto t = reader->read_entry(i, nullptr, queued ? &large : nullptr);
      EXPECT_TRUE(t) << i;
      out.push_back(std::move(*t));
    }
    EXPECT_TRUE(large.run());
    return out;
  }

  void expect_source(const std::vector<FileTensor>& tensors) {
    std::size_t k = 0;
    for (const FileTensor& t : tensors) {
      for (const ByteBlock& b : t.buffers) {
        ASSERT_LT(k, data_.size());
        EXPECT_EQ(Bytes(b.span().begin(), b.span().end()), data_[k]) << t.name << " buffer " << k;
        ++k;
      }
    }
    EXPECT_EQ(k, data_.size());
  }

  TempPath path_;
  std::deque<Bytes> data_;
};

TEST_F(LargeAndSmall, EveryByteReadsBackOnOneCoreAndOnMany) {
  const std::size_t threads_before = thread_count();
  expect_source(read_all(true));
  expect_source(on_one_core([&] { return read_all(true); }));
  expect_source(read_all(false));
  EXPECT_EQ(thread_count(), threads_before);
}

// A record whose second buffer is cut off after open fails, and its first buffer, already
// queued, is forgotten with it: running the queue afterwards touches no dropped block.
TEST_F(LargeAndSmall, FailedRecordForgetsItsQueuedBuffers) {
  auto reader = FileReader::open(*File::open_read(path_.str()));
  ASSERT_TRUE(reader);
  const IndexEntry& e = reader->entries()[2];  // buffers of 3 MiB + 5, 100 and 2 MiB
  ASSERT_EQ(::truncate(path_.str().c_str(), static_cast<off_t>(e.data_offset + (3 << 20) + 50)), 0);
  ParallelRead large = reader->large_reads();
  const auto first = reader->read_entry(0, nullptr, &large);  // kept: its block receives the queued read
  ASSERT_TRUE(first);
  EXPECT_EQ(large.queued(), 1u);
  const auto t = reader->read_entry(2, nullptr, &large);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), ErrorCode::UnexpectedEof);
  EXPECT_EQ(large.queued(), 1u);
  EXPECT_TRUE(large.run());
  EXPECT_EQ(Bytes(first->buffers[0].span().begin(), first->buffers[0].span().end()), data_[0]);
}

}  // namespace
}  // namespace tervox::io
