#pragma once

// An owned POSIX file descriptor and the loops every file and stream operation is built
// from. Every call is a direct blocking system call on the calling thread; EINTR is retried
// unless the interrupt hook (io/interrupt.hpp) says to stop, and the loops ask the hook too
// after a call moved only part of what it was offered (a signal then cuts the call short
// instead of failing it), before they block again; a regular file, which no signal cuts short,
// is moved in calls of a few MiB, the hook asked between them on the clock. A descriptor that
// is not ready (EAGAIN: non-blocking mode, or a socket with a timeout) is waited on with poll(), so reads
// and writes behave as on a blocking descriptor; a socket given a wait limit fails a wait that
// lasts longer with a platform error of kind TimedOut. Under a caller-lock scope
// (io/caller_lock.hpp) a small transfer is first tried without waiting, the lock held.
// Failures are `Io` with the errno; the exact reads fail with a platform error of kind
// UnexpectedEof (pass it through eof_to_unexpected), the write loop with kind WriteZero when
// the system takes nothing.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/error.hpp"

namespace tervox::io {

class File {
 public:
  File() = default;
  // Takes ownership of `fd`, and tells its type once (a descriptor's type never changes).
  explicit File(int fd);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes as close() does (the caller's lock given up first), without looking at the result;
  // call close() where a failure matters.
  ~File();

  // Opens an existing file read-only.
  [[nodiscard]] static Result<File> open_read(const std::string& path);
  // Creates a file for writing, or truncates an existing one (mode 0666 before the umask).
  [[nodiscard]] static Result<File> create(const std::string& path);
  // A new descriptor of our own for `fd`, which stays the caller's: the lowest free number that
  // is 3 or higher, close-on-exec.
  [[nodiscard]] static Result<File> duplicate(int fd);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // For a socket, its type (SOCK_STREAM, SOCK_DGRAM, ...); 0 for any other descriptor.
  [[nodiscard]] int socket_type() const { return socket_type_; }
  // For a socket: every later wait for it to become ready that lasts longer than `limit` fails
  // the call with a platform error of kind TimedOut, and no call waits inside the system call.
  // Zero or less: no limit (the default). Other descriptors ignore it.
  void set_wait_limit(std::chrono::nanoseconds limit) {
    wait_limit_ = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Writes every byte at the file position.
  [[nodiscard]] Result<void> write_all(std::span<const std::byte> bytes);
  // Writes every byte of every piece in order, in as few system calls as the system allows.
  // The iovec array is consumed: entries are advanced as bytes go out. `taken`, when given,
  // grows by every byte the system took, also when the call fails part-way.
  [[nodiscard]] Result<void> write_all_gathered(std::span<iovec> pieces, std::uint64_t* taken = nullptr);
  // One read at the file position; 0 means the end of the file (or an empty `out`).
  [[nodiscard]] Result<std::size_t> read_some(std::span<std::byte> out);
  // One read into the pieces in order; 0 means the end of the file (or empty pieces).
  [[nodiscard]] Result<std::size_t> read_some_scattered(std::span<iovec> pieces);
  // Whether peek_some can look ahead, at a cost no larger than a read's: a TCP socket whose
  // system has not refused it. A look at a Unix stream socket walks every piece it holds, however
  // little it copies, so there looking before each item would cost more than the reads it saves.
  [[nodiscard]] bool can_peek() const {
    return kind_ == Kind::Socket && socket_type_ == SOCK_STREAM && (socket_family_ == AF_INET || socket_family_ == AF_INET6) &&
           !peek_refused_;
  }
  // Copies bytes that have arrived into `out` and leaves them unread, waiting as a read does
  // until at least one is there; 0 means the end of the stream. Nothing when the descriptor
  // cannot look ahead (see can_peek).
  [[nodiscard]] Result<std::optional<std::size_t>> peek_some(std::span<std::byte> out);
  // Fills `out` from the file position.
  [[nodiscard]] Result<void> read_exact(std::span<std::byte> out);
  // Fills `out` from `offset` without moving the file position. An offset past the end, or one
  // whose range does not fit a file offset, reads as the end of the file.
  [[nodiscard]] Result<void> read_exact_at(std::span<std::byte> out, std::uint64_t offset) const;
  // The size of the file now.
  [[nodiscard]] Result<std::uint64_t> size() const;
  // For a read loop whose call moved only part of what it asked for, before it calls again:
  // false (errno EINTR) when the interrupt hook says stop now. Where asking would cost a wait
  // for a lock, it is left to the next call, which asks once the descriptor stays idle.
  [[nodiscard]] bool go_on_after_partial_read() noexcept;
  // Closes the descriptor and reports the system's verdict (a deferred write error shows here).
  [[nodiscard]] Result<void> close();

 private:
  // A regular file or a block device never waits for a peer; a socket takes flags per call.
  enum class Kind : std::uint8_t { NeverBlocks, Socket, MayBlock };
  enum Way : std::uint8_t { kIn = 0, kOut = 1 };

  // One system call's worth of a transfer: the bytes moved (0 at the end of a read), after
  // waiting as the descriptor needs.
  // `peek` (a socket read only) leaves the bytes unread.
  [[nodiscard]] Result<std::size_t> transfer(Way way, std::span<iovec> pieces, bool gathered, bool peek = false);
  [[nodiscard]] ssize_t call(Way way, std::span<iovec> pieces, bool gathered, bool no_wait, bool peek) const;
  // After EAGAIN: polls until the descriptor is ready, within the wait limit counted from
  // `*started` (set on the first wait).
  [[nodiscard]] Result<void> wait_until_ready(Way way,
                                              std::optional<std::chrono::steady_clock::time_point>& started);
  // The loops' rule after a partial transfer (go_on_after_partial_read for reads). `cut_short`:
  // the call would have moved everything but for a signal.
  [[nodiscard]] bool go_on_after_partial(bool cut_short) noexcept;
  // After a partial write: whether it was a call that waits until all is written (a blocking
  // descriptor, a call not made to return early), which only a signal cuts short.
  [[nodiscard]] bool cut_short() const noexcept;
  // Asks the hook once the descriptor stays idle for a short while: a signal that cut the last
  // transfer short has its handlers run before a long wait.
  [[nodiscard]] bool ask_when_idle(Way way, int idle_ms) noexcept;
  [[nodiscard]] bool wait_limited() const { return kind_ == Kind::Socket && wait_limit_.count() > 0; }

  int fd_ = -1;
  Kind kind_ = Kind::MayBlock;
  int socket_type_ = 0;
  int socket_family_ = 0;  // for a socket, its address family (AF_INET, AF_UNIX, ...)
  std::chrono::nanoseconds wait_limit_{0};
  // Set by a partial transfer whose hook question waits for the next call.
  bool ask_when_idle_ = false;
  // Whether the last call was made not to wait.
  bool last_call_no_wait_ = false;
  // Per way: the system refused a call made not to wait (an old kernel, or a file system
  // without it), so the lock is given up before every call.
  bool no_wait_refused_[2] = {false, false};
  // The system refused to look ahead on this socket.
  bool peek_refused_ = false;
};

}  // namespace tervox::io
