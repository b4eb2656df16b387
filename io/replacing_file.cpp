#include "io/replacing_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <string>

#include "core/try.hpp"
#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> os_error(int code, const char* context) {
  return std::unexpected(Error::io(PlatformError::from_errno(code, context)));
}

// A name no other writer picks: 64 random bits, in hexadecimal.
std::string random_suffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // Without the random source a clash is still refused by O_EXCL; the caller retries.
    bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^ reinterpret_cast<std::uintptr_t>(&bits);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (char& c : out) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

// The target's folder with its trailing slash ("" for a bare name) and its base name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A folder that refuses a new file, where an existing target may still be writable.
bool refuses_new_file(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// The replacement keeps the owner and permissions of the file it replaces, where the process
// may set them: a change of owner is refused without privilege, and that is no failure.
Result<void> keep_owner_and_mode(int fd, const struct stat& st) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return os_error(errno, "fchown");
  if (::fchmod(fd, st.st_mode & 07777) != 0) return os_error(errno, "fchmod");
  return {};
}

// A fresh unique name beside the target.
std::string temp_name(const std::string& folder, const std::string& base) {
  std::string temp = folder + "." + base + "." + random_suffix() + ".tmp";
  // A base name near NAME_MAX would make the temporary name too long; shorten its stem.
  if (temp.size() - folder.size() > NAME_MAX) temp = folder + ".tvox." + random_suffix() + ".tmp";
  return temp;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::in_place(const std::string& path) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  return ReplacingFile(std::move(*file), {}, path);
}

Result<ReplacingFile> ReplacingFile::create(const std::string& path) {
  if (path.empty()) return os_error(ENOENT, "create");  // as opening the empty path fails
  std::string target = path;
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace what the link names, not the link. A dangling link is written through in place.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return in_place(path);
    target = resolved.get();
    exists = ::stat(target.c_str(), &st) == 0;
  }
  // A device, FIFO or socket cannot be replaced by a rename; nor can a file with other hard
  // links, whose other names would keep the old bytes.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return in_place(target);
  if (exists) {
    // A rename replaces a file whatever its permissions (and makes another user's file the
    // caller's): refuse one the caller could not open for writing, with the error opening it
    // gives. Opening without truncating changes nothing.
    int probe;
    do {
      probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (probe < 0 && retry_after_interrupt());
    if (probe < 0) return os_error(errno, "create");
    ::close(probe);
  }
  auto [folder, base] = split_path(target);
  if (base.empty()) return os_error(EISDIR, "create");
  const mode_t new_mode = exists ? 0600 : 0666;  // 0666 less the umask for a new file

  // An unnamed file, named only once complete: a killed save leaves nothing behind. Naming it
  // goes through /proc/self/fd, so without /proc the named temporary file is used.
  int fd = -1;
  errno = EOPNOTSUPP;
  if (::access("/proc/self/fd", X_OK) == 0) {
    do {
      fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, new_mode);
    } while (fd < 0 && retry_after_interrupt());
  }
  if (fd >= 0) {
    File file(fd);
    if (exists) TERVOX_CHECK(keep_owner_and_mode(fd, st));
    // A descriptor of our own keeps the unnamed file alive after the writer closes its one.
    auto anchor = File::duplicate(fd);
    if (!anchor) return std::unexpected(anchor.error());
    ReplacingFile out(std::move(file), {}, std::move(target));
    out.anchor_ = std::move(*anchor);
    return out;
  }
  const int tmpfile_error = errno;
  if (tmpfile_error == EINTR) return os_error(EINTR, "create");  // stopped: no other way is tried
  if (refuses_new_file(tmpfile_error) && exists) return in_place(target);
  // EOPNOTSUPP, EISDIR, EINVAL: the file system has no unnamed files; a named one follows.

  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temp = temp_name(folder, base);
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode);
    } while (fd < 0 && retry_after_interrupt());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (refuses_new_file(errno) && exists) return in_place(target);
      return os_error(errno, "create");
    }
    File file(fd);
    if (exists) {
      if (auto kept = keep_owner_and_mode(fd, st); !kept) {
        ::unlink(temp.c_str());
        return std::unexpected(kept.error());
      }
    }
    return ReplacingFile(std::move(file), std::move(temp), std::move(target));
  }
  return os_error(EEXIST, "create");
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)),
      anchor_(std::move(other.anchor_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      target_path_(std::move(other.target_path_)) {}

ReplacingFile::~ReplacingFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Result<void> ReplacingFile::commit() {
  if (anchor_.is_open()) {
    // Name the unnamed file beside the target (a link never replaces a name), then rename.
    auto [folder, base] = split_path(target_path_);
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(anchor_.fd());
    for (int attempt = 0; attempt < 64 && temp_path_.empty(); ++attempt) {
      std::string temp = temp_name(folder, base);
      int linked;
      do {
        linked = ::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
      } while (linked != 0 && retry_after_interrupt());
      if (linked == 0) {
        temp_path_ = std::move(temp);
      } else if (errno != EEXIST) {
        return os_error(errno, "link");
      }
    }
    if (temp_path_.empty()) return os_error(EEXIST, "link");
    if (auto closed = anchor_.close(); !closed) return closed;
  }
  if (temp_path_.empty()) return {};
  int renamed;
  do {
    renamed = ::rename(temp_path_.c_str(), target_path_.c_str());
  } while (renamed != 0 && retry_after_interrupt());
  if (renamed != 0) return os_error(errno, "rename");
  temp_path_.clear();
  return {};
}

}  // namespace tervox::io
