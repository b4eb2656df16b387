#include "io/replacing_file.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tervox::io {
namespace {

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "replacing_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
  }
  void TearDown() override {
    for (const std::string& name : entries()) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static void write(File& f, std::string_view text) {
    ASSERT_TRUE(f.write_all(std::as_bytes(std::span(text.data(), text.size()))));
  }
  std::string dir_;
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
  EXPECT_EQ(entries().size(), 2u);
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
}

}  // namespace
}  // namespace tervox::io
