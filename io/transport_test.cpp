#include "io/transport.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "io/caller_lock.hpp"
#include "io/stream_test_support.hpp"
#include "io/stream_writer.hpp"

namespace tervox::io {
namespace {

using testing::bytes_of;

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tervox-transport-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST(MemoryReadTransport, HandsOutItsBytesThenZero) {
  MemoryReadTransport source(bytes_of("abcdefg"));
  std::vector<std::byte> into(3);
  ASSERT_EQ(source.read(into).value(), 3u);
  EXPECT_EQ(into, bytes_of("abc"));
  ASSERT_EQ(source.read(into).value(), 3u);
  ASSERT_EQ(source.read(into).value(), 1u);
  EXPECT_EQ(into[0], std::byte{'g'});
  EXPECT_EQ(source.read(into).value(), 0u);
  EXPECT_EQ(source.read(into).value(), 0u);
}

// In-memory sources and sinks never wait, but a long copy under the caller's lock would keep
// other threads out for its whole length: past the quick budget they let the lock go.
TEST(MemoryTransports, ALongCopyLetsTheCallersLockGo) {
  int releases = 0;
  const auto count = [](void* n) noexcept { ++*static_cast<int*>(n); };
  const std::vector<std::byte> big(kQuickTransferBytes + 1, std::byte{7});
  {
    CallerLockScope scope(count, &releases);
    MemoryReadTransport source(big);
    std::vector<std::byte> into(100);
    ASSERT_EQ(source.read(into).value(), 100u);
    SharedBuffer sink;
    ASSERT_EQ(sink.write(into).value(), 100u);
    EXPECT_EQ(releases, 0);
    std::vector<std::byte> rest(big.size());
    ASSERT_EQ(source.read(rest).value(), big.size() - 100);
    EXPECT_EQ(releases, 1);
  }
  CallerLockScope scope(count, &releases);
  SharedBuffer sink;
  ASSERT_EQ(sink.write(big).value(), big.size());
  EXPECT_EQ(releases, 2);
  std::vector<std::byte> copy(10);
  EXPECT_EQ(sink.copy_to(copy), 10u);
  EXPECT_EQ(sink.size(), big.size());
}

// A small append that makes the list regrow copies every byte there before it: that copy counts.
TEST(MemoryTransports, ASmallAppendThatRegrowsALongListLetsTheCallersLockGo) {
  int releases = 0;
  const auto count = [](void* n) noexcept { ++*static_cast<int*>(n); };
  SharedBuffer sink;
  const std::vector<std::byte> big(4 * kQuickTransferBytes, std::byte{7});
  ASSERT_EQ(sink.write(big).value(), big.size());  // no scope: the list is exactly this long now
  const std::vector<std::byte> small(16, std::byte{1});
  {
    CallerLockScope scope(count, &releases);
    ASSERT_EQ(sink.write(small).value(), small.size());  // regrows
    EXPECT_EQ(releases, 1);
  }
  {
    CallerLockScope scope(count, &releases);
    ASSERT_EQ(sink.write(small).value(), small.size());  // room enough: only its own bytes
    EXPECT_EQ(releases, 1);
  }
  EXPECT_EQ(sink.size(), big.size() + 2 * small.size());
}

TEST(SharedBuffer, CopiesShareOneByteList) {
  SharedBuffer sink;
  SharedBuffer kept = sink;
  EXPECT_TRUE(kept.copy_out().empty());
  ASSERT_EQ(sink.write(bytes_of("hello ")).value(), 6u);
  ASSERT_EQ(sink.write(bytes_of("world")).value(), 5u);
  EXPECT_TRUE(sink.flush().has_value());
  EXPECT_EQ(kept.copy_out(), bytes_of("hello world"));
  EXPECT_EQ(kept.copy_out(), bytes_of("hello world"));  // copying out leaves the bytes
}

// An item reaches the list whole: every slice of a gathered write is appended at once.
TEST(SharedBuffer, GatheredWriteTakesEverySlice) {
  SharedBuffer sink;
  const auto a = bytes_of("");
  const auto b = bytes_of("xy");
  const auto c = bytes_of("z");
  const std::span<const std::byte> slices[] = {a, b, c};
  EXPECT_EQ(sink.write_gathered(slices).value(), 3u);
  const std::span<const std::byte> empty[] = {a, a};
  EXPECT_EQ(sink.write_gathered(empty).value(), 0u);
  EXPECT_EQ(sink.copy_out(), bytes_of("xyz"));
  EXPECT_TRUE(sink.prefers_gathered());
}

// A list that cannot grow refuses the whole append and keeps what it held.
TEST(SharedBuffer, AnAppendThatCannotBeHeldLeavesTheListAsItWas) {
  SharedBuffer sink;
  ASSERT_EQ(sink.write(bytes_of("kept")).value(), 4u);
  const auto small = bytes_of("ab");
  // A view no list can hold; never read, since the room for it is refused first.
  const std::span<const std::byte> huge(small.data(), static_cast<std::size_t>(PTRDIFF_MAX));
  const std::span<const std::byte> slices[] = {small, huge};
  auto failed = sink.write_gathered(slices);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().platform_error()->os_code(), ENOMEM);
  EXPECT_EQ(sink.copy_out(), bytes_of("kept"));
  ASSERT_EQ(sink.write(small).value(), 2u);
  EXPECT_EQ(sink.copy_out(), bytes_of("keptab"));
}

TEST(SharedBuffer, WritersOnTwoThreadsLoseNothing) {
  SharedBuffer sink;
  auto writer = [sink]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sink.write(bytes_of("abcd")).has_value());
  };
  std::thread one(writer), two(writer);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sink.copy_out().size() % 4, 0u);
  one.join();
  two.join();
  EXPECT_EQ(sink.copy_out().size(), 8000u);
}

// The system takes part of a write and then refuses the rest (here past a file size limit): the
// write reports the bytes that went out, the next one the failure.
TEST(FileTransports, AWriteThatFailsPartWayReportsTheBytesSent) {
  char name[] = "/tmp/tervox_transport_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  FileWriteTransport sink{File(fd)};
  const std::vector<std::byte> bytes(300, std::byte{7});
  const std::span<const std::byte> slices[] = {std::span(bytes).first(150), std::span(bytes).subspan(150)};
  auto first = sink.write_gathered(slices);
  auto second = sink.write(bytes);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 100u);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().platform_error()->os_code(), EFBIG);
}

TEST(FileTransports, PipeCarriesBytesAndReportsItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileReadTransport source{File(fds[0])};
  {
    FileWriteTransport sink{File(fds[1])};
    const auto a = bytes_of("ab");
    const auto b = bytes_of("");
    const auto c = bytes_of("cde");
    const std::span<const std::byte> slices[] = {a, b, c};
    ASSERT_EQ(sink.write(bytes_of("xyz")).value(), 3u);
    ASSERT_EQ(sink.write_gathered(slices).value(), 5u);
    ASSERT_TRUE(sink.flush().has_value());
  }  // the write end closes with the sink
  std::vector<std::byte> into(16);
  std::vector<std::byte> got;
  while (true) {
    auto n = source.read(into);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    if (*n == 0) break;
    got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, bytes_of("xyzabcde"));
}

TEST(FileTransports, ReadErrorIsAnIoError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  FileReadTransport wrong_end{File(fds[1])};  // reading a pipe's write end fails with EBADF
  std::vector<std::byte> into(4);
  auto n = wrong_end.read(into);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "I/O error: Bad file descriptor (os error 9)");
}

TEST(FileTransports, FinishingAStreamClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileReadTransport source{File(fds[0])};
  stream::StreamWriter writer(std::make_unique<FileWriteTransport>(File(fds[1])), false);
  auto transport = std::move(writer).finish();
  ASSERT_TRUE(transport.has_value()) << transport.error().display();
  // The returned transport is still held, yet the read end already sees the end (non-blocking,
  // so an open write end fails the test rather than hanging it).
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::vector<std::byte> into(4);
  EXPECT_EQ(source.read(into).value(), 0u);
}

TEST(FileTransports, FinishingAStreamReportsAFailedClose) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  stream::StreamWriter writer(std::make_unique<FileWriteTransport>(File(fds[1])), false);
  ::close(fds[1]);  // closed behind the transport's back, so its own close fails
  auto transport = std::move(writer).finish();
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().display(), "I/O error: Bad file descriptor (os error 9)");
}

TEST(FileTransports, FinishingAStreamOverADuplicateLeavesTheCallersDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileReadTransport source{File(fds[0])};
  File caller(fds[1]);
  auto duplicate = File::duplicate(caller.fd());
  ASSERT_TRUE(duplicate.has_value());
  stream::StreamWriter writer(std::make_unique<FileWriteTransport>(std::move(*duplicate)), false);
  ASSERT_TRUE(std::move(writer).finish().has_value());
  ASSERT_TRUE(caller.write_all(bytes_of("still open")).has_value());
  ASSERT_TRUE(caller.close().has_value());
  std::vector<std::byte> into(16);
  EXPECT_EQ(source.read(into).value(), 10u);
}

TEST_F(TempDir, ReadsFromTheSharedFilePositionWithoutReadingAhead) {
  const auto path = dir_ / "data";
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  {
    FileReadTransport source{File(::dup(fd))};
    std::vector<std::byte> into(3);
    ASSERT_EQ(source.read(into).value(), 3u);
    EXPECT_EQ(into, bytes_of("234"));
  }
  // The caller's descriptor stands right after the bytes asked for.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
}

TEST_F(TempDir, CreateEmptiesAndOpenReadsBack) {
  const auto path = dir_ / "stream";
  std::ofstream(path, std::ios::binary) << "old contents that must go";
  {
    auto sink = FileWriteTransport::create(path.string());
    ASSERT_TRUE(sink.has_value()) << sink.error().display();
    ASSERT_EQ(sink->write(bytes_of("new")).value(), 3u);
    ASSERT_TRUE(sink->flush().has_value());
  }
  EXPECT_EQ(read_whole(path), "new");
  auto source = FileReadTransport::open(path.string());
  ASSERT_TRUE(source.has_value());
  std::vector<std::byte> into(8);
  EXPECT_EQ(source->read(into).value(), 3u);
  EXPECT_EQ(source->read(into).value(), 0u);
}

TEST_F(TempDir, OpeningAMissingPathGivesTheSystemError) {
  auto source = FileReadTransport::open((dir_ / "missing").string());
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().display(), "I/O error: No such file or directory (os error 2)");
  auto sink = FileWriteTransport::create((dir_ / "no" / "such" / "dir").string());
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().display(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tervox::io
