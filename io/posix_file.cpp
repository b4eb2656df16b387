#include "io/posix_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> os_error(const char* context) {
  return std::unexpected(Error::io(PlatformError::from_errno(errno, context)));
}

Result<File> open_with(const std::string& path, int flags, const char* context) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && retry_after_interrupt());
  if (fd < 0) return os_error(context);
  return File(fd);
}

// Moves past `n` bytes of `pieces`, then past any empty pieces, so that "nothing left" is
// simply an empty span.
void advance_pieces(std::span<iovec>& pieces, std::size_t n) {
  while (!pieces.empty() && (n > 0 || pieces.front().iov_len == 0)) {
    iovec& v = pieces.front();
    const std::size_t step = std::min(n, v.iov_len);
    v.iov_base = static_cast<char*>(v.iov_base) + step;
    v.iov_len -= step;
    n -= step;
    if (v.iov_len == 0) pieces = pieces.subspan(1);
  }
}

// After a call on a non-blocking descriptor (or a socket with a timeout) found it not ready:
// waits until it is, so an item is never cut short. Returns false with errno set when the
// wait itself fails or a signal handler asked to stop.
bool wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;  // ready, hung up or failed: the retried call says which
    if (!retry_after_interrupt()) return false;
  }
}

bool not_ready() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// How long a socket or pipe may stay idle after a partial transfer before the interrupt hook is
// asked: the most a signal that cut the transfer short waits for its handlers.
constexpr int kIdleBeforeAskingMs = 10;

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    kind_ = other.kind_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open_read(const std::string& path) { return open_with(path, O_RDONLY, "open"); }

Result<File> File::create(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, "create");
}

Result<File> File::duplicate(int fd) {
  // Never 0 to 2, even when the process has closed them: code that writes to a standard stream
  // by number must not land in our copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return os_error("dup");
  return File(copy);
}

Result<void> File::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // Linux moves at most about 2 GiB per call; asking for more only returns a short count.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t n = ::write(fd_, bytes.data(), chunk);
    if (n < 0) {
      if (retry_after_interrupt()) continue;
      if (not_ready() && wait_until_ready(fd_, POLLOUT)) continue;
      return os_error("write");
    }
    if (n == 0) return std::unexpected(Error::io(PlatformError::write_zero("write")));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < chunk && !bytes.empty() && !go_on_after_partial(POLLOUT))
      return os_error("write");
  }
  return {};
}

Result<void> File::write_all_gathered(std::span<iovec> pieces, std::uint64_t* taken_total) {
  advance_pieces(pieces, 0);
  while (!pieces.empty()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += pieces[static_cast<std::size_t>(i)].iov_len;
    const ssize_t n = ::writev(fd_, pieces.data(), count);
    if (n < 0) {
      if (retry_after_interrupt()) continue;
      if (not_ready() && wait_until_ready(fd_, POLLOUT)) continue;
      return os_error("write");
    }
    if (n == 0) return std::unexpected(Error::io(PlatformError::write_zero("write")));
    if (taken_total) *taken_total += static_cast<std::uint64_t>(n);
    advance_pieces(pieces, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < offered && !pieces.empty() && !go_on_after_partial(POLLOUT))
      return os_error("write");
  }
  return {};
}

Result<std::size_t> File::read_some(std::span<std::byte> out) {
  if (out.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), std::min<std::size_t>(out.size(), std::size_t{1} << 30));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (retry_after_interrupt()) continue;
    if (not_ready() && wait_until_ready(fd_, POLLIN)) continue;
    return os_error("read");
  }
}

Result<void> File::read_exact(std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = read_some(out);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("read")));
    out = out.subspan(*n);
    if (!out.empty() && !go_on_after_partial(POLLIN)) return os_error("read");
  }
  return {};
}

Result<void> File::read_exact_at(std::span<std::byte> out, std::uint64_t offset) const {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  while (!out.empty()) {
    // No file can hold bytes beyond the largest offset, so such a range is past its end.
    if (offset > kMaxOffset || out.size() > kMaxOffset - offset)
      return std::unexpected(Error::io(PlatformError::unexpected_eof("pread")));
    const std::size_t chunk = std::min<std::size_t>(out.size(), std::size_t{1} << 30);
    const ssize_t n = ::pread(fd_, out.data(), chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (retry_after_interrupt()) continue;
      return os_error("pread");
    }
    if (n == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("pread")));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < chunk && !out.empty() && !go_on_after_partial(POLLIN))
      return os_error("pread");
  }
  return {};
}

bool File::go_on_after_partial(short events) const noexcept {
  // A signal that arrives once a call has moved bytes cuts it short instead of failing it with
  // EINTR, and its handlers must run before the loop blocks again. Asking the hook takes the
  // interpreter lock, which a busy thread may keep for milliseconds, and on a socket or pipe a
  // partial transfer is the norm: there the loop goes on while the descriptor becomes ready
  // within a short idle time (the handlers run when the call returns) and asks only when it
  // would block. A regular file or a device never blocks and moves part of a transfer only for
  // a signal or at its end, so it asks at once.
  if (never_blocks()) return continue_after_partial_transfer();
  pollfd p{fd_, events, 0};
  if (::poll(&p, 1, kIdleBeforeAskingMs) > 0) return true;  // ready, hung up or failed: the next call says which
  return continue_after_partial_transfer();  // idle past that time, or the wait was interrupted
}

bool File::never_blocks() const noexcept {
  if (kind_ == Kind::Unknown) {
    struct stat st;
    const bool fixed = ::fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    kind_ = fixed ? Kind::NeverBlocks : Kind::MayBlock;
  }
  return kind_ == Kind::NeverBlocks;
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error("fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::close() {
  const int fd = release();
  if (fd < 0) return {};
  // The descriptor is gone after close() whatever it returns, so never retry; an EINTR may
  // still hide a lost write, so it fails too.
  if (::close(fd) != 0) return os_error("close");
  return {};
}

}  // namespace tervox::io
