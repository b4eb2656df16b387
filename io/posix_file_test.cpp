#include "io/posix_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include "io/byte_block.hpp"
#include "io/caller_lock.hpp"
#include "io/interrupt.hpp"
#include "io/socket_test_support.hpp"

namespace tervox::io {
namespace {

class PosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "posix_file_XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string path_;
};

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 7 + 3);
  return v;
}

TEST_F(PosixFileTest, WriteThenReadBack) {
  const auto data = pattern(10000);
  {
    auto f = File::create(path_);
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_TRUE(f->write_all(data));
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->is_open());
  }
  auto f = File::open_read(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->size(), data.size());
  std::vector<std::byte> back(data.size());
  ASSERT_TRUE(f->read_exact(back));
  EXPECT_EQ(back, data);
  std::vector<std::byte> tail(100);
  ASSERT_TRUE(f->read_exact_at(tail, 9900));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + 9900));
  EXPECT_EQ(*f->read_some(tail), 0u);  // the position is at the end; pread did not move it
}

TEST_F(PosixFileTest, GatheredWriteOfMorePiecesThanOneCallTakes) {
  const auto data = pattern(3000);
  std::vector<iovec> pieces;
  for (std::size_t i = 0; i < data.size(); i += 2)  // 1500 pieces of 2 bytes, plus empty ones
    pieces.push_back({const_cast<std::byte*>(data.data() + i), i % 10 == 4 ? 0u : 2u});
  std::vector<std::byte> expected;
  for (const iovec& v : pieces)
    expected.insert(expected.end(), static_cast<std::byte*>(v.iov_base), static_cast<std::byte*>(v.iov_base) + v.iov_len);
  auto f = File::create(path_);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all_gathered(pieces));
  ASSERT_TRUE(f->close());
  auto r = File::open_read(path_);
  std::vector<std::byte> back(expected.size());
  ASSERT_TRUE(r->read_exact(back));
  EXPECT_EQ(back, expected);
  EXPECT_EQ(*r->size(), expected.size());
}

TEST_F(PosixFileTest, ShortReadsAreUnexpectedEof) {
  auto f = File::create(path_);
  ASSERT_TRUE(f->write_all(pattern(10)));
  auto r = File::open_read(path_);
  std::vector<std::byte> buf(11);
  const Error eof = Error::io(PlatformError::unexpected_eof("read"));
  EXPECT_EQ(r->read_exact(buf).error(), eof);
  EXPECT_EQ(eof_to_unexpected(r->read_exact_at(buf, 0).error()), Error::unexpected_eof());
  EXPECT_EQ(eof_to_unexpected(r->read_exact_at(buf, 1000).error()), Error::unexpected_eof());
  // Offsets no file can reach end the read before any system call sees them.
  EXPECT_EQ(eof_to_unexpected(r->read_exact_at(buf, ~std::uint64_t{0} - 4).error()), Error::unexpected_eof());
  EXPECT_EQ(eof_to_unexpected(r->read_exact_at(buf, std::uint64_t{1} << 63).error()), Error::unexpected_eof());
  EXPECT_TRUE(r->read_exact_at(std::span(buf).first(0), ~std::uint64_t{0}));
}

TEST(PosixFile, SystemFailuresCarryErrno) {
  auto missing = File::open_read("/nonexistent/dir/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

  auto full = File::create("/dev/full");
  ASSERT_TRUE(full);
  const auto err = full->write_all(pattern(10)).error();
  ASSERT_NE(err.platform_error(), nullptr);
  EXPECT_EQ(err.platform_error()->os_code(), ENOSPC);

  File closed;
  EXPECT_TRUE(closed.close());  // nothing to close
  File bad(1000000);
  EXPECT_EQ(bad.close().error().platform_error()->os_code(), EBADF);
}

TEST(PosixFile, Duplicate) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto dup = File::duplicate(fds[1]);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->fd(), fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(dup->write_all(pattern(5)));
  ASSERT_TRUE(dup->close());
  File reader(fds[0]);
  std::vector<std::byte> buf(8);
  EXPECT_EQ(*reader.read_some(buf), 5u);
  EXPECT_EQ(*reader.read_some(buf), 0u);
}

TEST(PosixFile, DuplicateNeverTakesAStandardStreamNumber) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when stdin is already closed
  ::close(0);
  auto dup = File::duplicate(fds[1]);
  if (saved_stdin >= 0) {
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
  }
  ASSERT_TRUE(dup);
  EXPECT_GE(dup->fd(), 3);
  EXPECT_NE(::fcntl(dup->fd(), F_GETFD) & FD_CLOEXEC, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor in non-blocking mode behaves as a blocking one: a read waits for bytes that come
// later, and a write larger than the pipe holds waits for room instead of failing with EAGAIN.
TEST(PosixFile, NonBlockingDescriptorsAreWaitedOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  File reader(fds[0]), writer(fds[1]);
  const auto data = pattern(1 << 20);  // far more than a pipe buffers
  std::vector<std::byte> back(data.size());
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(reader.read_exact(back));
  });
  ASSERT_TRUE(writer.write_all(data));
  drain.join();
  EXPECT_EQ(back, data);

  std::vector<iovec> pieces{{const_cast<std::byte*>(data.data()), data.size()}};
  std::thread late([&] { EXPECT_TRUE(reader.read_exact(back)); });
  ASSERT_TRUE(writer.write_all_gathered(pieces));
  late.join();
  EXPECT_EQ(back, data);

  std::thread later_writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(writer.write_all(pattern(3)));
  });
  std::vector<std::byte> three(3);
  EXPECT_EQ(*reader.read_some(three), 3u);  // nothing was there when the read began
  later_writer.join();
}

std::atomic<int> hook_calls{0};
bool stop_hook() noexcept {
  ++hook_calls;
  return false;
}

// A pipe's two ends.
struct Pipe {
  File in, out;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    in = File(fds[0]);
    out = File(fds[1]);
  }
};

// A connected pair of Unix sockets of `type`, or of TCP sockets over the loopback interface.
struct SocketPair {
  File a, b;
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
    a = File(fds[0]);
    b = File(fds[1]);
  }
  static SocketPair tcp() {
    SocketPair pair(SOCK_STREAM);
    int fds[2];
    EXPECT_TRUE(testing::loopback_pair(fds));
    pair.a = File(fds[0]);
    pair.b = File(fds[1]);
    return pair;
  }
};

// The interrupt hook for one test, its calls counted from zero.
struct HookForTest {
  explicit HookForTest(InterruptHook hook) {
    hook_calls = 0;
    set_interrupt_hook(hook);
  }
  ~HookForTest() { set_interrupt_hook(nullptr); }
};

// A signal that arrives once a call has moved bytes cuts it short rather than failing it with
// EINTR; the loops ask the hook before they block again. A short count is made here without a
// signal: a pipe holding less than asked, and a non-blocking pipe taking less than offered.
TEST(PosixFile, APartialTransferAsksTheInterruptHookBeforeBlockingAgain) {
  Pipe pipe;
  File& in = pipe.in;
  File& out = pipe.out;
  HookForTest hook(&stop_hook);
  const auto some = pattern(10);
  ASSERT_EQ(::write(out.fd(), some.data(), some.size()), 10);
  std::vector<std::byte> wanted(20);
  auto read = in.read_exact(wanted);  // without the hook this would wait for good
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().platform_error()->os_code(), EINTR);
  EXPECT_EQ(hook_calls, 1);

  ASSERT_EQ(::fcntl(out.fd(), F_SETFL, O_NONBLOCK), 0);
  const auto lots = pattern(1 << 20);  // more than the pipe holds
  auto written = out.write_all(lots);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().platform_error()->os_code(), EINTR);
  EXPECT_EQ(hook_calls, 2);
}

bool go_on_hook() noexcept {
  ++hook_calls;
  return true;
}

// Asking the hook takes the interpreter lock, which a busy thread may hold for milliseconds: a
// transfer that keeps flowing through a pipe, in many partial reads, never asks it.
TEST(PosixFile, AFlowingTransferDoesNotAskTheInterruptHook) {
  Pipe pipe;
  HookForTest hook(&go_on_hook);
  const auto data = pattern(8 << 20);  // a pipe holds 64 KiB: the reads come back in parts
  std::thread writer([&] { EXPECT_TRUE(pipe.out.write_all(data)); });
  std::vector<std::byte> got(data.size());
  EXPECT_TRUE(pipe.in.read_exact(got));
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_LT(hook_calls, 32);  // one a partial read would be about 128; a few when the writer stalls
}

// A transfer that keeps flowing, never idle for long, still asks the hook once a short time has
// passed since it last asked, so a Ctrl-C does not wait for the whole transfer.
TEST(PosixFile, AFlowingTransferAsksTheInterruptHookFromTimeToTime) {
  Pipe pipe;
  HookForTest hook(&go_on_hook);
  const auto piece = pattern(16 << 10);
  constexpr int kPieces = 150;
  std::thread writer([&] {  // never idle for the 10 ms after which a waiting read asks
    for (int i = 0; i < kPieces; ++i) {
      EXPECT_TRUE(pipe.out.write_all(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::byte> got(piece.size() * kPieces);
  EXPECT_TRUE(pipe.in.read_exact(got));
  writer.join();
  EXPECT_GE(hook_calls, 3);  // at least 300 ms of reading, asked every 20 ms or so
  EXPECT_LT(hook_calls, kPieces);
}

bool slow_hook() noexcept {
  ++hook_calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

// Asking may cost a wait for the interpreter lock: the next ask waits several times as long.
TEST(PosixFile, AnAskThatCostMuchIsNotRepeatedSoon) {
  HookForTest hook(&slow_hook);
  ASSERT_TRUE(continue_after_partial_transfer());
  EXPECT_FALSE(interrupt_check_due());  // 20 ms at least, here 90 ms
}

TEST(PosixFile, ASocketsTypeIsToldWhenTheFileIsMade) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) EXPECT_EQ(SocketPair(type).a.socket_type(), type);
  EXPECT_EQ(Pipe().in.socket_type(), 0);
}

// Fills a socket's or a pipe's buffers until a write would wait.
void fill_up(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const auto lots = pattern(1 << 16);
  while (::write(fd, lots.data(), lots.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

bool timed_out(const Error& error) {
  return error.platform_error() != nullptr && error.platform_error()->kind() == PlatformError::Kind::TimedOut;
}

TEST(PosixFile, ASocketsWaitLimitBoundsEachWait) {
  SocketPair pair;
  File& a = pair.a;
  File& b = pair.b;
  a.set_wait_limit(std::chrono::milliseconds(30));
  b.set_wait_limit(std::chrono::milliseconds(30));
  std::vector<std::byte> one(1);
  auto read = b.read_some(one);  // nothing comes
  ASSERT_FALSE(read);
  EXPECT_TRUE(timed_out(read.error())) << read.error().display();
  EXPECT_EQ(read.error().display(), "I/O error: timed out");

  fill_up(a.fd());
  auto written = a.write_all(pattern(10));  // no room comes
  ASSERT_FALSE(written);
  EXPECT_TRUE(timed_out(written.error()));

  // Bytes that keep coming, each within the limit, are read however long they take in all.
  SocketPair more;
  File& reader = more.a;
  File& sender = more.b;
  reader.set_wait_limit(std::chrono::milliseconds(150));
  constexpr int kBytes = 30;
  std::thread trickle([&] {
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(sender.write_all(pattern(1)));
    }
  });
  std::vector<std::byte> got(kBytes);
  EXPECT_TRUE(reader.read_exact(got));
  trickle.join();
}

// The caller's lock, as the Python module's would be: counts its releases.
struct FakeLock {
  std::atomic<int> releases{0};
  static void release(void* self) noexcept { ++static_cast<FakeLock*>(self)->releases; }
};

// Waits (at most 2 s) until `lock` was released, as another thread that needs it would.
bool released_soon(const FakeLock& lock) {
  for (int i = 0; i < 2000 && lock.releases == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return lock.releases > 0;
}

TEST(PosixFile, UnderACallerLockSmallTransfersThatNeedNoWaitKeepTheLock) {
  SocketPair pair;
  FakeLock lock;
  {
    CallerLockScope scope(&FakeLock::release, &lock);
    ASSERT_TRUE(pair.a.write_all(pattern(100)));  // there is room
    std::vector<std::byte> back(100);
    ASSERT_TRUE(pair.b.read_exact(back));  // the bytes are there
    EXPECT_EQ(back, pattern(100));
    EXPECT_TRUE(caller_lock_held());
    EXPECT_EQ(lock.releases, 0);
    // Transfers each within the budget, more than it in all: the one that crosses it gives the
    // lock up first.
    constexpr std::size_t kPiece = 16 << 10;
    for (std::size_t sent = 0; sent < 2 * kQuickTransferBytes; sent += kPiece) {
      ASSERT_TRUE(pair.a.write_all(pattern(kPiece)));
      std::vector<std::byte> piece(kPiece);
      ASSERT_TRUE(pair.b.read_exact(piece));
    }
  }
  EXPECT_EQ(lock.releases, 1);
  EXPECT_FALSE(caller_lock_held());
}

TEST(PosixFile, UnderACallerLockACallThatWouldWaitReleasesItFirst) {
  for (bool read : {true, false}) {
    Pipe pipe;
    File& in = pipe.in;
    File& out = pipe.out;
    if (!read) fill_up(out.fd());
    FakeLock lock;
    std::thread peer([&] {
      // Only once the lock is given up: a call that waited holding it would wait for good.
      EXPECT_TRUE(released_soon(lock));
      if (read) {
        EXPECT_TRUE(out.write_all(pattern(10)));
      } else {
        std::vector<std::byte> drain(1 << 20);
        EXPECT_TRUE(in.read_some(drain));
      }
    });
    {
      CallerLockScope scope(&FakeLock::release, &lock);
      if (read) {
        std::vector<std::byte> back(10);
        EXPECT_TRUE(in.read_exact(back));
      } else {
        EXPECT_TRUE(out.write_all(pattern(10)));
      }
      EXPECT_TRUE(scope.released());
    }
    peer.join();
    EXPECT_EQ(lock.releases, 1);
  }
}

TEST(PosixFile, ANestedCallerLockScopeRestoresTheOuterOne) {
  FakeLock outer, inner;
  CallerLockScope a(&FakeLock::release, &outer);
  {
    CallerLockScope b(&FakeLock::release, &inner);
    release_caller_lock();
    EXPECT_FALSE(caller_lock_held());
  }
  EXPECT_TRUE(caller_lock_held());
  EXPECT_EQ(outer.releases, 0);
  EXPECT_EQ(inner.releases, 1);
  File closed(::dup(2));
  ASSERT_TRUE(closed.close());  // a close may wait (a lingering socket): the lock goes first
  EXPECT_EQ(outer.releases, 1);
}

}  // namespace
}  // namespace tervox::io

namespace tervox::io {
namespace {

TEST(PosixFile, APeekLeavesTheBytesForTheReadThatFollows) {
  SocketPair pair = SocketPair::tcp();
  const auto sent = pattern(100);
  ASSERT_TRUE(pair.a.write_all(sent));
  std::vector<std::byte> seen(64);
  auto looked = pair.b.peek_some(seen);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, 64u);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), sent.begin()));

  // One read, scattered over pieces in order; the bytes come from where the peek began.
  std::vector<std::byte> first(10), second(90);
  iovec pieces[] = {{first.data(), first.size()}, {second.data(), second.size()}};
  auto got = pair.b.read_some_scattered(pieces);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, sent);
}

TEST(PosixFile, APeekWaitsForBytesAndSeesTheEnd) {
  SocketPair pair = SocketPair::tcp();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sent = pattern(5);
    (void)pair.a.write_all(sent);
    (void)pair.a.close();
  });
  std::vector<std::byte> seen(64);
  auto looked = pair.b.peek_some(seen);
  later.join();
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, 5u);
  std::vector<std::byte> all(5);
  ASSERT_TRUE(pair.b.read_exact(all));
  looked = pair.b.peek_some(seen);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, 0u);  // the peer is gone and nothing is left
}

TEST(PosixFile, APeekWithAWaitLimitTimesOut) {
  SocketPair pair = SocketPair::tcp();
  pair.b.set_wait_limit(std::chrono::milliseconds(20));
  std::vector<std::byte> seen(8);
  auto looked = pair.b.peek_some(seen);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().platform_error()->kind(), PlatformError::Kind::TimedOut);
}

// Only TCP sockets peek: a look at a Unix stream socket walks all it holds.
TEST(PosixFile, OnlyTcpSocketsPeek) {
  SocketPair datagrams(SOCK_DGRAM), records(SOCK_SEQPACKET), unix_stream;
  Pipe pipe;
  std::vector<std::byte> seen(8);
  for (File* f : {&datagrams.b, &records.b, &unix_stream.b, &pipe.in}) {
    EXPECT_FALSE(f->can_peek());
    auto looked = f->peek_some(seen);
    ASSERT_TRUE(looked);
    EXPECT_FALSE(*looked);
  }
  EXPECT_TRUE(SocketPair::tcp().b.can_peek());
}

}  // namespace
}  // namespace tervox::io

namespace tervox::io {
namespace {

// A descriptor's close may wait (a socket lingering over unsent bytes): a File let go of under a
// caller-lock scope gives the lock up first, as close() does; one that owns nothing keeps it.
TEST(PosixFile, ClosingOnDestructionGivesTheCallerLockUp) {
  static bool released;
  const auto release = [](void*) noexcept { released = true; };
  for (const bool owns : {false, true}) {
    released = false;
    CallerLockScope scope(release, nullptr);
    {
      File file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!owns) (void)::close(file.release());
    }
    EXPECT_EQ(released, owns);
  }
}

}  // namespace
}  // namespace tervox::io
