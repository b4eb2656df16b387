#include "io/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io/internal/syscall.hpp"

namespace tervox::io {
namespace {

bool keeps_no_locks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL; }

struct flock whole_file(FileLock kind) {
  struct flock lock {};
  lock.l_type = kind == FileLock::Shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
  return lock;
}

}  // namespace

Result<void> lock_whole_file(const File& file, FileLock kind) {
  struct flock lock = whole_file(kind);
  if (::fcntl(file.fd(), F_OFD_SETLK, &lock) == 0) return {};
  if (keeps_no_locks(errno)) return {};
  if (errno != EAGAIN && errno != EACCES) return internal::errno_error("fcntl");
  // Someone holds a conflicting lock. An open-file-description lock reports no process (-1); a
  // record lock reports its owner's.
  struct flock holder = whole_file(kind);
  if (::fcntl(file.fd(), F_OFD_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid == ::getpid())
    return {};
  lock = whole_file(kind);
  if (internal::retrying([&] { return ::fcntl(file.fd(), F_OFD_SETLKW, &lock); }) == 0) return {};
  if (keeps_no_locks(errno)) return {};
  return internal::errno_error("fcntl");
}

void unlock_whole_file(const File& file) noexcept {
  struct flock lock = whole_file(FileLock::Shared);
  lock.l_type = F_UNLCK;
  ::fcntl(file.fd(), F_OFD_SETLK, &lock);
}

}  // namespace tervox::io
