#include "io/file_copy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "io/file_lock.hpp"
#include "io/interrupt.hpp"
#include "io/internal/syscall.hpp"

namespace tervox::io {
namespace {

using internal::errno_error;
using internal::retrying;

// Once the target is being rewritten nothing may stop the copy: an interrupted call is simply
// made again, and the signal's handlers run when the save returns.
template <class Call>
auto uninterrupted(Call call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// --- extended attributes ------------------------------------------------------------------------

// The system labels every new file itself, and its policy may forbid setting a label by hand.
bool is_security_label(std::string_view name) { return name.starts_with("security."); }

// The attribute names of `fd`; none where the file system has no extended attributes.
Result<std::vector<std::string>> attribute_names(int fd) {
  std::vector<char> list;
  for (;;) {
    const ssize_t size = retrying([&] { return ::flistxattr(fd, nullptr, 0); });
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return errno_error("listxattr");
    }
    list.resize(static_cast<std::size_t>(size));
    const ssize_t n = size == 0 ? 0 : retrying([&] { return ::flistxattr(fd, list.data(), list.size()); });
    if (n < 0 && errno == ERANGE) continue;  // the list grew meanwhile
    if (n < 0) return errno_error("listxattr");
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      names.emplace_back(list.data() + at);
      at += names.back().size() + 1;
    }
    return names;
  }
}

// The value of one attribute; nullopt when it went away meanwhile.
Result<std::optional<std::vector<char>>> attribute_value(int fd, const std::string& name) {
  std::vector<char> value;
  for (;;) {
    const ssize_t size = retrying([&] { return ::fgetxattr(fd, name.c_str(), nullptr, 0); });
    if (size < 0 && errno == ENODATA) return std::nullopt;
    if (size < 0) return errno_error("getxattr");
    value.resize(static_cast<std::size_t>(size));
    const ssize_t n = retrying([&] { return ::fgetxattr(fd, name.c_str(), value.data(), value.size()); });
    if (n < 0 && errno == ERANGE) continue;  // the value grew meanwhile
    if (n < 0 && errno == ENODATA) return std::nullopt;
    if (n < 0) return errno_error("getxattr");
    value.resize(static_cast<std::size_t>(n));
    return value;
  }
}

// --- writing in place ---------------------------------------------------------------------------

constexpr std::size_t kCopyChunk = std::size_t{1} << 30;  // Linux moves at most about 2 GiB per call
constexpr std::size_t kBounceSize = std::size_t{1} << 20;

// `at` ends past the last byte written, also on failure.
Result<void> write_all_at(int fd, const std::byte* data, std::size_t n, off_t& at, bool may_stop) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, at);
    if (put < 0) {
      if (errno == EINTR && (!may_stop || retry_after_interrupt())) continue;
      return errno_error("write");
    }
    if (put == 0) return std::unexpected(Error::io(PlatformError::write_zero("write")));
    data += put;
    n -= static_cast<std::size_t>(put);
    at += put;
    if (n > 0 && may_stop && !continue_after_partial_transfer()) return errno_error("write");
  }
  return {};
}

// Makes sure the target's file system holds `new_size` bytes for it, leaving what it reads as it
// was. KEEP_SIZE allocates without changing the length, so nothing shows until the copy.
Result<void> reserve(int fd, std::uint64_t old_size, std::uint64_t new_size) {
  if (new_size == 0) return {};
  if (retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_size)); }) == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno_error("fallocate");
  // Without fallocate, zeros written past the old end claim the room; blocks the old bytes hold
  // are rewritten where they lie.
  if (new_size <= old_size) return {};
  static constexpr std::byte kZeros[64 * 1024] = {};
  for (std::uint64_t at = old_size; at < new_size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, new_size - at));
    off_t put = static_cast<off_t>(at);
    auto r = write_all_at(fd, kZeros, n, put, true);
    at += n;
    if (r && at < new_size && !continue_while_flowing()) r = errno_error("write");
    if (!r) {
      uninterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(old_size)); });
      return r;
    }
  }
  return {};
}

// Copies in place into one file by threads of this process take turns: two at once would leave
// it part one new file, part the other. The lock on the file (lock_whole_file), taken first,
// makes processes take turns, and threads too, each with a file of its own; where the file
// system keeps no locks, this turn still makes threads take them.
class CopyTurn {
 public:
  explicit CopyTurn(const struct stat& target) : file_{target.st_dev, target.st_ino} {
    // A child forked meanwhile has none of the copying threads: nothing there is busy. The fork
    // waits for the list to be whole (no thread amid a change), and the child, whose only thread
    // is the forking one, still holds the mutex then.
    static const bool forks_start_free =
        ::pthread_atfork([] { mutex_.lock(); }, [] { mutex_.unlock(); },
                         [] {
                           busy_.clear();
                           new (&freed_) std::condition_variable;  // its waiters stayed behind
                           mutex_.unlock();
                         }) == 0;
    (void)forks_start_free;
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return std::find(busy_.begin(), busy_.end(), file_) == busy_.end(); });
    busy_.push_back(file_);
  }
  ~CopyTurn() {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(std::find(busy_.begin(), busy_.end(), file_));
    }
    freed_.notify_all();
  }
  CopyTurn(const CopyTurn&) = delete;
  CopyTurn& operator=(const CopyTurn&) = delete;

 private:
  using Key = std::pair<dev_t, ino_t>;
  static inline std::mutex mutex_;
  static inline std::condition_variable freed_;
  static inline std::vector<Key> busy_;  // the files being copied into now: a few at most
  Key file_;
};

bool cannot_copy_between(int code) {
  return code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS || code == EBADF;
}

// `at` ends as the number of bytes copied, also on failure.
Result<void> copy_over(int target, int source, std::uint64_t size, off_t& at) {
  // A bounce buffer for files the kernel cannot copy between, taken before the first byte moves.
  std::unique_ptr<std::byte[]> bounce(new (std::nothrow) std::byte[kBounceSize]);
  if (!bounce) {
    errno = ENOMEM;
    return errno_error("copy");
  }
  bool in_kernel = true;
  for (std::uint64_t left = size; left > 0;) {
    ssize_t moved;
    if (in_kernel) {
      off_t in = at;
      off_t out = at;
      moved = uninterrupted([&] {
        return ::copy_file_range(source, &in, target, &out, std::min<std::uint64_t>(left, kCopyChunk), 0);
      });
      if (moved < 0 && cannot_copy_between(errno)) {
        in_kernel = false;
        continue;
      }
      if (moved < 0) return errno_error("copy_file_range");
      if (moved == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("read")));
      at += moved;
    } else {
      moved = uninterrupted(
          [&] { return ::pread(source, bounce.get(), std::min<std::uint64_t>(left, kBounceSize), at); });
      if (moved < 0) return errno_error("read");
      if (moved == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("read")));
      TERVOX_CHECK(write_all_at(target, bounce.get(), static_cast<std::size_t>(moved), at, false));
    }
    left -= static_cast<std::uint64_t>(moved);
  }
  return {};
}

}  // namespace

Result<void> copy_extended_attributes(const File& from, const File& to) {
  auto names = attribute_names(from.fd());
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto value = attribute_value(from.fd(), name);
    if (!value) {
      if (is_security_label(name)) continue;
      return std::unexpected(value.error());
    }
    if (!*value) continue;
    const std::vector<char>& bytes = **value;
    // One the new file already carries (an ACL its folder gave it) needs no setting, which a file
    // system may refuse even so.
    if (auto present = attribute_value(to.fd(), name); present && *present && **present == bytes) continue;
    if (retrying([&] { return ::fsetxattr(to.fd(), name.c_str(), bytes.data(), bytes.size(), 0); }) != 0 &&
        !is_security_label(name)) {
      return errno_error("setxattr");
    }
  }
  auto made = attribute_names(to.fd());
  if (!made) return std::unexpected(made.error());
  for (const std::string& name : *made) {
    if (is_security_label(name) || std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (retrying([&] { return ::fremovexattr(to.fd(), name.c_str()); }) != 0 && errno != ENODATA)
      return errno_error("removexattr");
  }
  return {};
}

Result<void> overwrite_in_place(const File& target, const File& source) {
  auto new_size = source.size();
  if (!new_size) return std::unexpected(new_size.error());
  struct stat st {};
  if (::fstat(target.fd(), &st) != 0) return errno_error("fstat");
  TERVOX_CHECK(lock_whole_file(target, FileLock::Exclusive));
  struct Unlock {
    const File& file;
    ~Unlock() { unlock_whole_file(file); }
  } const unlock{target};  // the caller may keep the file open
  const CopyTurn turn(st);
  auto old_size = target.size();  // as the turn finds it: another copy may have changed it
  if (!old_size) return std::unexpected(old_size.error());
  TERVOX_CHECK(reserve(target.fd(), *old_size, *new_size));
  // The last moment a stop leaves the old file: once the copy begins, it is finished.
  if (!continue_before_last_step(*new_size)) {
    uninterrupted([&] { return ::ftruncate(target.fd(), static_cast<off_t>(*old_size)); });
    errno = EINTR;
    return errno_error("copy");
  }
  off_t copied = 0;
  if (auto r = copy_over(target.fd(), source.fd(), *new_size, copied); !r) {
    // Part old, part new, the file could still look whole to a reader (its old trailer at its
    // end) and give wrong bytes: cut it after the new bytes, so that it is plainly broken. With
    // nothing copied it is still the old file.
    if (copied > 0) uninterrupted([&] { return ::ftruncate(target.fd(), copied); });
    return r;
  }
  if (uninterrupted([&] { return ::ftruncate(target.fd(), static_cast<off_t>(*new_size)); }) != 0)
    return errno_error("ftruncate");
  return {};
}

}  // namespace tervox::io
