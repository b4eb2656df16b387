#include "io/file_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "io/file_test_support.hpp"

namespace tervox::io {
namespace {

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) >> 3);
  return out;
}

class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  File file_with(const char* name, const std::string& text) const {
    File f(::open((dir_ + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(f.is_open());
    EXPECT_TRUE(f.write_all(std::as_bytes(std::span(text.data(), text.size()))));
    return f;
  }
  static std::string content(const File& f) {
    auto size = f.size();
    std::string out(static_cast<std::size_t>(*size), '\0');
    if (!out.empty()) {
      EXPECT_TRUE(f.read_exact_at(std::as_writable_bytes(std::span(out.data(), out.size())), 0));
    }
    return out;
  }
  testing::TempFolder folder_{"file_copy"};
  const std::string& dir_ = folder_.path();
};

struct Sizes {
  std::size_t old_size;
  std::size_t new_size;
};

class OverwriteInPlace : public FileCopyTest, public ::testing::WithParamInterface<Sizes> {};

// The target ends as the source, whatever either size; it stays the same file.
TEST_P(OverwriteInPlace, TargetEndsAsTheSource) {
  const auto [old_size, new_size] = GetParam();
  File target = file_with("target", bytes_of(old_size, 1));
  const std::string wanted = bytes_of(new_size, 2);
  File source = file_with("source", wanted);
  struct stat before {};
  ASSERT_EQ(::fstat(target.fd(), &before), 0);
  auto r = overwrite_in_place(target, source);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(content(target), wanted);
  struct stat after {};
  ASSERT_EQ(::stat((dir_ + "target").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverwriteInPlace,
                         ::testing::Values(Sizes{0, 5000}, Sizes{100000, 10}, Sizes{10, 3 << 20}, Sizes{4096, 4096}));

// A source the kernel cannot copy from into the target (another file system) is read and written.
TEST_F(FileCopyTest, SourceOnAnotherFileSystemIsCopiedByReadsAndWrites) {
  File source(::memfd_create("source", MFD_CLOEXEC));
  ASSERT_TRUE(source.is_open());
  const std::string wanted = bytes_of((1 << 20) * 3 + 17, 3);  // several bounce-buffer rounds
  ASSERT_TRUE(source.write_all(std::as_bytes(std::span(wanted.data(), wanted.size()))));
  File target = file_with("target", bytes_of(99, 4));
  auto r = overwrite_in_place(target, source);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(content(target), wanted);
}

// A copy that fails part-way (here at the process's file size limit) must not leave a file that
// reads as the old one with new bytes inside: it is cut after the bytes copied.
TEST_F(FileCopyTest, CopyStoppedPartWayLeavesAPlainlyBrokenFile) {
  const std::string old_bytes = bytes_of(3 << 20, 5);
  const std::string wanted = bytes_of(4 << 20, 6);
  File target = file_with("target", old_bytes);
  File source = file_with("source", wanted);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2 << 20, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto r = overwrite_in_place(target, source);
    ::_exit(!r && r.error().platform_error()->os_code() == EFBIG ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(content(target), wanted.substr(0, 2 << 20));
}

// Two threads copying into one file at once, each through a descriptor of its own: the file ends
// as one of the sources, never part one, part the other.
TEST_F(FileCopyTest, CopiesIntoOneFileAtOnceTakeTurns) {
  const std::string first = bytes_of(4 << 20, 7);
  const std::string second = bytes_of(3 << 20, 8);
  File a = file_with("source", first);
  ::unlink((dir_ + "source").c_str());
  File b = file_with("source", second);
  file_with("target", "old");
  for (int round = 0; round < 20; ++round) {
    std::latch start(2);
    auto copy = [&](const File& source) {
      File target(::open((dir_ + "target").c_str(), O_WRONLY | O_CLOEXEC));
      start.arrive_and_wait();
      EXPECT_TRUE(overwrite_in_place(target, source));
    };
    std::thread other(copy, std::cref(b));
    copy(a);
    other.join();
    File target(::open((dir_ + "target").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string got = content(target);
    ASSERT_TRUE(got == first || got == second) << "round " << round << ": " << got.size() << " bytes, mixed";
  }
}

// A child forked while another thread copies into a file may copy into it too: that thread's
// turn is not the child's.
TEST_F(FileCopyTest, AChildForkedDuringACopyTakesItsOwnTurn) {
  File big = file_with("source", bytes_of(64 << 20, 9));
  ::unlink((dir_ + "source").c_str());
  File small = file_with("source", "small");
  file_with("target", "old");
  std::atomic<bool> done{false};
  std::thread copier([&] {
    File target(::open((dir_ + "target").c_str(), O_WRONLY | O_CLOEXEC));
    while (!done) EXPECT_TRUE(overwrite_in_place(target, big));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);  // a wait for the parent's copy would never end
    File target(::open((dir_ + "target").c_str(), O_WRONLY | O_CLOEXEC));
    ::_exit(overwrite_in_place(target, small) ? 0 : 1);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  done = true;
  copier.join();
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FileCopyTest, ExtendedAttributesAreCopiedAndExtraOnesTakenAway) {
  File from = file_with("source", "a");
  File to = file_with("target", "b");
  if (::fsetxattr(from.fd(), "user.kept", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(::fsetxattr(from.fd(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(::fsetxattr(to.fd(), "user.kept", "old", 3, 0), 0);
  ASSERT_EQ(::fsetxattr(to.fd(), "user.extra", "x", 1, 0), 0);
  auto r = copy_extended_attributes(from, to);
  ASSERT_TRUE(r) << r.error().display();
  char value[8] = {};
  EXPECT_EQ(::fgetxattr(to.fd(), "user.kept", value, sizeof value), 1);
  EXPECT_EQ(value[0], '1');
  EXPECT_EQ(::fgetxattr(to.fd(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(::fgetxattr(to.fd(), "user.extra", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
}

}  // namespace
}  // namespace tervox::io
