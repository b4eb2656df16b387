#include "io/replacing_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/file_test_support.hpp"

namespace tervox::io {
namespace {

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::vector<std::string> entries() const { return folder_.entries(); }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static void write(File& f, std::string_view text) {
    ASSERT_TRUE(f.write_all(std::as_bytes(std::span(text.data(), text.size()))));
  }
  bool unnamed_files_here() const {
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  testing::TempFolder folder_{"replacing"};
  const std::string& dir_ = folder_.path();
};

TEST_F(ReplacingFileTest, TargetUnchangedUntilCommit) {
  const std::string target = dir_ + "t.tvox";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  auto r = ReplacingFile::create(target);
  ASSERT_TRUE(r) << r.error().display();
  File f = r->take_file();
  write(f, "new bytes");
  EXPECT_EQ(content(target), "old");
  // The file being written has no name yet where the file system allows it, one of its own
  // otherwise.
  EXPECT_EQ(entries().size(), unnamed_files_here() ? 1u : 2u);
  ASSERT_TRUE(f.close());
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(content(target), "new bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.tvox"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplacingFileTest, DroppedWithoutCommitLeavesNothingBehind) {
  const std::string target = dir_ + "t.tvox";
  put(target, "old");
  {
    auto r = ReplacingFile::create(target);
    ASSERT_TRUE(r);
    File f = r->take_file();
    write(f, "partial");
  }
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.tvox"});
  {
    auto r = ReplacingFile::create(dir_ + "fresh");
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"t.tvox"});
}

TEST_F(ReplacingFileTest, SymlinkKeepsPointingAtTheReplacedFile) {
  const std::string real = dir_ + "real";
  const std::string link = dir_ + "link";
  put(real, "old");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto r = ReplacingFile::create(link);
  ASSERT_TRUE(r);
  File f = r->take_file();
  write(f, "new");
  ASSERT_TRUE(f.close());
  ASSERT_TRUE(r->commit());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(content(real), "new");
}

TEST_F(ReplacingFileTest, DeviceIsWrittenInPlace) {
  auto r = ReplacingFile::create("/dev/null");
  ASSERT_TRUE(r) << r.error().display();
  File f = r->take_file();
  write(f, "gone");
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(r->commit());
}

TEST_F(ReplacingFileTest, FolderOrMissingFolderFails) {
  auto dir = ReplacingFile::create(dir_.substr(0, dir_.size() - 1));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "I/O error: Is a directory (os error 21)");
  auto missing = ReplacingFile::create(dir_ + "no/such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
  // As creating "no/" fails, whether or not "no" exists.
  auto slash = ReplacingFile::create(dir_ + "no/");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().display(), "I/O error: Is a directory (os error 21)");
}

TEST_F(ReplacingFileTest, EmptyPathFailsAsOpeningItDoes) {
  auto r = ReplacingFile::create("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: No such file or directory (os error 2)");
}

// A rename would give the target's name a new file and leave the other links with the old bytes.
TEST_F(ReplacingFileTest, HardLinkedTargetIsWrittenInPlace) {
  const std::string target = dir_ + "t.tvox";
  const std::string other = dir_ + "other";
  put(target, "old");
  ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
  auto r = ReplacingFile::create(target);
  ASSERT_TRUE(r) << r.error().display();
  File f = r->take_file();
  write(f, "new");
  ASSERT_TRUE(f.close());
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(other), "new");
}

// Written elsewhere first, so the target (both its names) keeps its bytes until commit.
TEST_F(ReplacingFileTest, TargetWrittenInPlaceStaysWholeUntilCommit) {
  const std::string target = dir_ + "t.tvox";
  put(target, "old bytes");
  ASSERT_EQ(::link(target.c_str(), (dir_ + "other").c_str()), 0);
  auto r = ReplacingFile::create(target);
  ASSERT_TRUE(r) << r.error().display();
  File f = r->take_file();
  write(f, "new");
  ASSERT_TRUE(f.close());
  EXPECT_EQ(content(target), "old bytes");
  EXPECT_EQ(entries().size(), 2u);
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(content(dir_ + "other"), "new");
}

// A link naming a file not made yet makes that file by rename, in the link's own folder's terms.
TEST_F(ReplacingFileTest, DanglingLinkMakesTheFileItNames) {
  ASSERT_EQ(::mkdir((dir_ + "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub/model", (dir_ + "latest").c_str()), 0);
  {
    auto r = ReplacingFile::create(dir_ + "latest");
    ASSERT_TRUE(r) << r.error().display();
    File f = r->take_file();
    write(f, "new");
    ASSERT_TRUE(f.close());
    EXPECT_NE(::access((dir_ + "sub/model").c_str(), F_OK), 0);  // nothing there until commit
    ASSERT_TRUE(r->commit());
  }
  EXPECT_EQ(content(dir_ + "sub/model"), "new");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "latest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ::unlink((dir_ + "sub/model").c_str());
  ::rmdir((dir_ + "sub").c_str());
}

TEST_F(ReplacingFileTest, LinkLoopFailsAsOpeningItDoes) {
  ASSERT_EQ(::symlink("b", (dir_ + "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir_ + "b").c_str()), 0);
  auto r = ReplacingFile::create(dir_ + "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Too many levels of symbolic links (os error 40)");
}

// The owner of a replaced file is kept where the process may set it (here, as root; a process
// without that right keeps the mode and becomes the owner).
TEST_F(ReplacingFileTest, ReplacementKeepsOwnerAndMode) {
  const std::string target = dir_ + "t.tvox";
  put(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  if (::chown(target.c_str(), 4321, 4322) != 0) GTEST_SKIP() << "this process may not give a file away";
  auto r = ReplacingFile::create(target);
  ASSERT_TRUE(r) << r.error().display();
  File f = r->take_file();
  write(f, "new");
  ASSERT_TRUE(f.close());
  ASSERT_TRUE(r->commit());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A writable file in a folder that refuses new files can still be saved, in place.
TEST_F(ReplacingFileTest, FolderRefusingNewFilesWritesTheTargetInPlace) {
  const std::string target = dir_ + "t.tvox";
  put(target, "old");
  // Permission bits stop an ordinary process; root is stopped only by the immutable flag.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  int flags_fd = -1;
  if (const int probe = ::open((dir_ + "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); probe >= 0) {
    ::close(probe);
    ::unlink((dir_ + "probe").c_str());
    flags_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int attr = FS_IMMUTABLE_FL;
    if (flags_fd < 0 || ::ioctl(flags_fd, FS_IOC_SETFLAGS, &attr) != 0) {
      if (flags_fd >= 0) ::close(flags_fd);
      ::chmod(dir_.c_str(), 0700);
      GTEST_SKIP() << "no way to make a folder refuse new files here";
    }
  }
  auto r = ReplacingFile::create(target);
  auto fresh = ReplacingFile::create(dir_ + "fresh");
  if (r) {
    File f = r->take_file();
    write(f, "new");
    ASSERT_TRUE(f.close());
    EXPECT_TRUE(r->commit());
  }
  if (flags_fd >= 0) {
    int attr = 0;
    ::ioctl(flags_fd, FS_IOC_SETFLAGS, &attr);
    ::close(flags_fd);
  }
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(content(target), "new");
  EXPECT_FALSE(fresh);  // a new file there is still refused
}

// A save killed before commit leaves no file behind where the file system has unnamed files.
TEST_F(ReplacingFileTest, KilledSaveLeavesNothingBehind) {
  if (!unnamed_files_here()) GTEST_SKIP() << "this file system has no unnamed files";
  const std::string target = dir_ + "t.tvox";
  put(target, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = ReplacingFile::create(target);
    if (!r) ::_exit(2);
    File f = r->take_file();
    static constexpr char kBytes[] = "partial";
    if (!f.write_all(std::as_bytes(std::span(kBytes)))) ::_exit(3);
    ::_exit(0);  // no destructor runs, as when the process is killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.tvox"});
}

}  // namespace
}  // namespace tervox::io
