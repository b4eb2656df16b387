/*
 * Implements Folder with calls relative to one O_PATH folder handle; every call but remove's goes
 * through retrying, and a failure becomes an Io error from errno_error named by the operation.
 * Every descriptor opened here carries O_CLOEXEC.
 */
#include "io/folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "io/internal/syscall.hpp"

namespace tervox::io {

using internal::errno_error;
using internal::retrying;

// The slash stays in the folder part: "a/b" gives "a/" and "b", "/x" gives "/" and "x", "a/" gives
// "a/" and "".
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

Result<Folder> Folder::open(const std::string& path) {
  // An empty path means the current directory, since open(2) refuses an empty path.
  const int fd = retrying([&] { return ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno_error("open");
  return Folder(File(fd));
}

Result<Folder> Folder::open_folder(const std::string& path) const {
  const int fd = retrying(
      [&] { return ::openat(handle_.fd(), path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno_error("open");
  return Folder(File(fd));
}

Result<std::optional<struct stat>> Folder::entry(const std::string& name) const {
  struct stat st {};
  if (retrying([&] { return ::fstatat(handle_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) == 0) return st;
  // Only ENOENT means no entry; any other failure is reported.
  if (errno == ENOENT) return std::nullopt;
  return errno_error("stat");
}

Result<struct stat> Folder::target(const std::string& name) const {
  struct stat st {};
  if (retrying([&] { return ::fstatat(handle_.fd(), name.c_str(), &st, 0); }) != 0) return errno_error("stat");
  return st;
}

Result<bool> Folder::in_process_file_system() const {
  struct statfs fs {};
  if (retrying([&] { return ::fstatfs(handle_.fd(), &fs); }) != 0) return errno_error("statfs");
  return fs.f_type == PROC_SUPER_MAGIC;
}

Result<void> Folder::may_follow(const std::string& name) const {
  // O_PATH without O_NOFOLLOW follows a final symbolic link as open(2) does, so the system's
  // refusals apply; the descriptor only probes and is closed at once.
  const int fd = retrying([&] { return ::openat(handle_.fd(), name.c_str(), O_PATH | O_CLOEXEC); });
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  return errno_error("open");
}

Result<std::string> Folder::link_text(const std::string& name) const {
  std::string text(256, '\0');
  // readlinkat neither terminates the text nor reports a cut, so the room doubles from 256: a
  // 300-byte text first reads 256, then 300 of 512, and is trimmed to 300.
  for (;;) {
    const ssize_t n = retrying([&] { return ::readlinkat(handle_.fd(), name.c_str(), text.data(), text.size()); });
    if (n < 0) return errno_error("readlink");
    // A text that fills the buffer may have been cut short: read it again with more room.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

Result<File> Folder::open_file(const std::string& name, int flags, mode_t mode) const {
  const int fd = retrying([&] { return ::openat(handle_.fd(), name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return errno_error("open");
  return File(fd);
}

Result<File> Folder::open_unnamed(mode_t mode) const {
  // "." names this folder itself; O_TMPFILE needs write access, here O_RDWR.
  const int fd = retrying([&] { return ::openat(handle_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  if (fd < 0) return errno_error("open");
  return File(fd);
}

Result<void> Folder::link(const File& file, const std::string& name) const {
  char by_descriptor[32];
  // 32 bytes hold the 14-character prefix, any int's sign and digits, and the terminator.
  // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file rather than linking the
  // link itself.
  std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", file.fd());
  if (retrying([&] { return ::linkat(AT_FDCWD, by_descriptor, handle_.fd(), name.c_str(), AT_SYMLINK_FOLLOW); }) != 0)
    return errno_error("link");
  return {};
}

Result<void> Folder::rename(const std::string& from, const std::string& to) const {
  if (retrying([&] { return ::renameat(handle_.fd(), from.c_str(), handle_.fd(), to.c_str()); }) != 0)
    return errno_error("rename");
  return {};
}

// Flags 0 make unlinkat remove only non-folders.
void Folder::remove(const std::string& name) const noexcept { ::unlinkat(handle_.fd(), name.c_str(), 0); }

}  // namespace tervox::io
