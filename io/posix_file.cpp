#include "io/posix_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "io/caller_lock.hpp"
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

bool not_ready() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// How long a socket or pipe may stay idle after a partial transfer before the interrupt hook is
// asked: the most a signal that cut the transfer short waits for its handlers.
constexpr int kIdleBeforeAskingMs = 10;

// Linux moves at most about 2 GiB per call; asking for more only returns a short count.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

using Clock = std::chrono::steady_clock;

// No signal cuts a call on a regular file short, so one call moves at most this much there: the
// loops ask the interrupt hook between calls, on the clock (continue_while_flowing).
constexpr std::size_t kFlowingCall = std::size_t{8} << 20;

// Limits `pieces` to their first `limit` bytes while it lives, giving the cut piece its length back.
class FirstBytes {
 public:
  FirstBytes(std::span<iovec>& pieces, std::size_t limit) {
    for (std::size_t i = 0; i < pieces.size(); limit -= pieces[i++].iov_len) {
      if (pieces[i].iov_len <= limit) continue;
      cut_ = &pieces[i];
      length_ = cut_->iov_len;
      cut_->iov_len = limit;
      pieces = pieces.first(i + 1);
      return;
    }
  }
  ~FirstBytes() {
    if (cut_) cut_->iov_len = length_;
  }
  FirstBytes(const FirstBytes&) = delete;
  FirstBytes& operator=(const FirstBytes&) = delete;

 private:
  iovec* cut_ = nullptr;
  std::size_t length_ = 0;
};

// Milliseconds for poll(), rounded up so a wait never ends early, at most INT_MAX.
int poll_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

File::File(int fd) : fd_(fd) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    kind_ = Kind::NeverBlocks;
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size) == 0) socket_type_ = type;
    int family = 0;
    size = sizeof family;
    if (::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &family, &size) == 0) socket_family_ = family;
  }
}

File::File(File&& other) noexcept
    : fd_(other.release()),
      kind_(other.kind_),
      socket_type_(other.socket_type_),
      socket_family_(other.socket_family_),
      wait_limit_(other.wait_limit_),
      ask_when_idle_(other.ask_when_idle_),
      last_call_no_wait_(other.last_call_no_wait_),
      no_wait_refused_{other.no_wait_refused_[0], other.no_wait_refused_[1]},
      peek_refused_(other.peek_refused_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    kind_ = other.kind_;
    socket_type_ = other.socket_type_;
    socket_family_ = other.socket_family_;
    wait_limit_ = other.wait_limit_;
    ask_when_idle_ = other.ask_when_idle_;
    last_call_no_wait_ = other.last_call_no_wait_;
    no_wait_refused_[0] = other.no_wait_refused_[0];
    no_wait_refused_[1] = other.no_wait_refused_[1];
    peek_refused_ = other.peek_refused_;
    fd_ = other.release();
  }
  return *this;
}

File::~File() { (void)close(); }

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

ssize_t File::call(Way way, std::span<iovec> pieces, bool gathered, bool no_wait, bool peek) const {
  const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
  if (kind_ == Kind::Socket && way == kIn && (no_wait || peek)) {
    const int flags = (no_wait ? MSG_DONTWAIT : 0) | (peek ? MSG_PEEK : 0);
    if (!gathered) return ::recv(fd_, pieces[0].iov_base, pieces[0].iov_len, flags);
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::recvmsg(fd_, &message, flags);
  }
  if (no_wait && kind_ == Kind::Socket) {
    if (count == 1) return ::send(fd_, pieces[0].iov_base, pieces[0].iov_len, MSG_DONTWAIT);
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd_, &message, MSG_DONTWAIT);
  }
  if (no_wait) {
    // At the file position (offset -1), as read and write use it.
    return way == kIn ? ::preadv2(fd_, pieces.data(), count, -1, RWF_NOWAIT)
                      : ::pwritev2(fd_, pieces.data(), count, -1, RWF_NOWAIT);
  }
  if (way == kIn) return gathered ? ::readv(fd_, pieces.data(), count) : ::read(fd_, pieces[0].iov_base, pieces[0].iov_len);
  return gathered ? ::writev(fd_, pieces.data(), count) : ::write(fd_, pieces[0].iov_base, pieces[0].iov_len);
}

// One call's worth of a transfer, by the kind of descriptor and whether the caller's lock is held
// (a caller-lock scope whose budget still covers `offered`; a system that refused a call not to
// wait, for this way, has the lock given up before every call):
//
//   descriptor         lock held: the call          EAGAIN              lock given up: the call    EAGAIN
//   regular, block     preadv2/pwritev2 NOWAIT      lock goes, again    read/write (v)             -
//   pipe, tty, other   preadv2/pwritev2 NOWAIT      lock goes, again    read/write (v)             poll, again
//   socket             recv/send DONTWAIT (+PEEK)   lock goes, again    read/write (v); peek PEEK  poll, again
//   socket with limit  recv/send DONTWAIT (+PEEK)   lock goes, poll     recv/send DONTWAIT         poll within limit
//
// A call "again" without the lock may block in the system call; a non-blocking descriptor answers
// EAGAIN once more and is polled. EOPNOTSUPP or ENOSYS for RWF_NOWAIT marks the way refused and
// the call is made again without the lock. EINTR is retried unless the interrupt hook says stop;
// a poll past a socket's wait limit fails with TimedOut.
Result<std::size_t> File::transfer(Way way, std::span<iovec> pieces, bool gathered, bool peek) {
  const char* name = way == kIn ? "read" : "write";
  std::size_t offered = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(pieces.size(), IOV_MAX); ++i) offered += pieces[i].iov_len;
  std::optional<Clock::time_point> waiting_since;
  const FirstBytes flowing(pieces, kind_ == Kind::NeverBlocks ? kFlowingCall : std::numeric_limits<std::size_t>::max());
  for (;;) {
    // Under the caller's lock only a call that cannot wait; any other call gives the lock up first.
    const bool quick = !no_wait_refused_[way] && keep_caller_lock_for_transfer(offered);
    if (!quick) release_caller_lock();
    if (ask_when_idle_ && !quick && !wait_limited()) {
      // The next call may block in the system call: the idle wait comes first.
      ask_when_idle_ = false;
      if (!ask_when_idle(way, kIdleBeforeAskingMs)) return os_error(name);
    }
    last_call_no_wait_ = quick || wait_limited();
    const ssize_t n = call(way, pieces, gathered, last_call_no_wait_, peek);
    if (n >= 0) {
      ask_when_idle_ = false;  // bytes came: the descriptor was not idle
      return static_cast<std::size_t>(n);
    }
    if (retry_after_interrupt()) continue;
    if (quick && kind_ != Kind::Socket && (errno == EOPNOTSUPP || errno == ENOSYS)) {
      no_wait_refused_[way] = true;
      continue;
    }
    if (!not_ready() || errno == EINTR) return os_error(name);
    if (quick) {
      // Nothing to move at once: the lock goes, and the next call may wait in the system call.
      release_caller_lock();
      if (!wait_limited()) continue;
    }
    if (auto ready = wait_until_ready(way, waiting_since); !ready) return std::unexpected(std::move(ready.error()));
  }
}

Result<void> File::wait_until_ready(Way way, std::optional<Clock::time_point>& started) {
  release_caller_lock();
  const Clock::time_point now = Clock::now();
  if (!started) started = now;
  if (ask_when_idle_) {
    ask_when_idle_ = false;
    const int idle_ms = wait_limited() ? std::min(kIdleBeforeAskingMs, poll_ms(*started + wait_limit_ - now))
                                       : kIdleBeforeAskingMs;
    if (!ask_when_idle(way, idle_ms)) return os_error("poll");
  }
  pollfd p{fd_, way == kIn ? short{POLLIN} : short{POLLOUT}, 0};
  for (;;) {
    int timeout = -1;
    if (wait_limited()) {
      const Clock::duration left = *started + wait_limit_ - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(Error::io(PlatformError::timed_out("poll")));
      timeout = poll_ms(left);
    }
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return {};  // ready, hung up or failed: the retried call says which
    if (ready < 0 && !retry_after_interrupt()) return os_error("poll");
  }
}

bool File::ask_when_idle(Way way, int idle_ms) noexcept {
  pollfd p{fd_, way == kIn ? short{POLLIN} : short{POLLOUT}, 0};
  if (::poll(&p, 1, idle_ms) > 0) return true;  // ready, hung up or failed: the next call says which
  return continue_after_partial_transfer();      // idle that long, or the wait was interrupted
}

bool File::go_on_after_partial(bool cut_short) noexcept {
  // A signal that arrives once a call has moved bytes cuts it short instead of failing it with
  // EINTR, and its handlers must run before the loop blocks again. Asking the hook takes the
  // interpreter lock, which a busy thread may keep for milliseconds, and on a socket or pipe a
  // partial transfer is the norm. So the hook is asked at once only where that is cheap or
  // needed: a blocking write to a socket or pipe returns early only for a signal; the caller's
  // lock may be held already; or the transfer has flowed a while since the hook was last asked.
  // A regular file or a device, moved in calls of kFlowingCall and never cut short by a signal,
  // is left to the clock; anything else asks in the next call, once the descriptor stays idle.
  if (cut_short && kind_ != Kind::NeverBlocks) return continue_after_partial_transfer();
  if (caller_lock_held() || interrupt_check_due()) return continue_after_partial_transfer();
  if (kind_ == Kind::NeverBlocks) return true;  // never waits, so never idle: the clock alone asks
  ask_when_idle_ = true;
  return true;
}

bool File::go_on_after_partial_read() noexcept { return go_on_after_partial(false); }

bool File::cut_short() const noexcept {
  if (last_call_no_wait_) return false;
  const int flags = ::fcntl(fd_, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

Result<void> File::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kMaxCall);
    iovec piece{const_cast<std::byte*>(bytes.data()), chunk};
    auto n = transfer(kOut, std::span(&piece, 1), false);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error::io(PlatformError::write_zero("write")));
    bytes = bytes.subspan(*n);
    if (*n < chunk && !bytes.empty() && !go_on_after_partial(cut_short())) return os_error("write");
  }
  return {};
}

Result<void> File::write_all_gathered(std::span<iovec> pieces, std::uint64_t* taken_total) {
  advance_pieces(pieces, 0);
  while (!pieces.empty()) {
    std::size_t offered = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(pieces.size(), IOV_MAX); ++i) offered += pieces[i].iov_len;
    auto n = transfer(kOut, pieces, true);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error::io(PlatformError::write_zero("write")));
    if (taken_total) *taken_total += *n;
    advance_pieces(pieces, *n);
    if (*n < offered && !pieces.empty() && !go_on_after_partial(cut_short())) return os_error("write");
  }
  return {};
}

Result<std::size_t> File::read_some(std::span<std::byte> out) {
  if (out.empty()) return 0;
  iovec piece{out.data(), std::min(out.size(), kMaxCall)};
  return transfer(kIn, std::span(&piece, 1), false);
}

Result<std::size_t> File::read_some_scattered(std::span<iovec> pieces) {
  advance_pieces(pieces, 0);
  if (pieces.empty()) return 0;
  return transfer(kIn, pieces, true);
}

Result<std::optional<std::size_t>> File::peek_some(std::span<std::byte> out) {
  if (!can_peek()) return std::nullopt;
  if (out.empty()) return 0;
  iovec piece{out.data(), std::min(out.size(), kMaxCall)};
  auto n = transfer(kIn, std::span(&piece, 1), false, true);
  if (!n) {
    const int code = n.error().platform_error() ? n.error().platform_error()->os_code() : 0;
    if (code != EINVAL && code != EOPNOTSUPP) return std::unexpected(std::move(n.error()));
    // A socket layer that cannot look ahead is simply read.
    peek_refused_ = true;
    return std::nullopt;
  }
  return *n;
}

Result<void> File::read_exact(std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = read_some(out);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("read")));
    out = out.subspan(*n);
    if (!out.empty() && !go_on_after_partial_read()) return os_error("read");
  }
  return {};
}

Result<void> File::read_exact_at(std::span<std::byte> out, std::uint64_t offset) const {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  while (!out.empty()) {
    // No file can hold bytes beyond the largest offset, so such a range is past its end.
    if (offset > kMaxOffset || out.size() > kMaxOffset - offset)
      return std::unexpected(Error::io(PlatformError::unexpected_eof("pread")));
    const std::size_t chunk = std::min<std::size_t>(out.size(), kFlowingCall);
    const ssize_t n = ::pread(fd_, out.data(), chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (retry_after_interrupt()) continue;
      return os_error("pread");
    }
    if (n == 0) return std::unexpected(Error::io(PlatformError::unexpected_eof("pread")));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    // Only a signal or the end of the file cuts a read of a regular file short.
    const bool cut = static_cast<std::size_t>(n) < chunk;
    if (!out.empty() && !(cut ? continue_after_partial_transfer() : continue_while_flowing())) return os_error("pread");
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error("fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::close() {
  const int fd = release();
  if (fd < 0) return {};
  release_caller_lock();  // a socket that lingers, or a network file system, may wait here
  // The descriptor is gone after close() whatever it returns, so never retry; an EINTR may
  // still hide a lost write, so it fails too.
  if (::close(fd) != 0) return os_error("close");
  return {};
}

}  // namespace tervox::io
