#pragma once

// An owned POSIX file descriptor and the loops every file and stream operation is built
// from. Every call is a direct blocking system call on the calling thread; EINTR is retried
// unless the interrupt hook (io/interrupt.hpp) says to stop, and the loops ask the hook too
// after a call moved only part of what it was offered (a signal then cuts the call short
// instead of failing it), before they block again. A descriptor that is not ready
// (EAGAIN: non-blocking mode, or a socket with a timeout) is waited on with poll(), so reads
// and writes behave as on a blocking descriptor.
// Failures are `Io` with the errno; the exact reads fail with a platform error of kind
// UnexpectedEof (pass it through eof_to_unexpected), the write loop with kind WriteZero when
// the system takes nothing.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "io/error.hpp"

namespace tervox::io {

class File {
 public:
  File() = default;
  // Takes ownership of `fd`.
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()), kind_(other.kind_) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes without looking at the result; call close() where a failure matters.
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
  // Fills `out` from the file position.
  [[nodiscard]] Result<void> read_exact(std::span<std::byte> out);
  // Fills `out` from `offset` without moving the file position. An offset past the end, or one
  // whose range does not fit a file offset, reads as the end of the file.
  [[nodiscard]] Result<void> read_exact_at(std::span<std::byte> out, std::uint64_t offset) const;
  // The size of the file now.
  [[nodiscard]] Result<std::uint64_t> size() const;
  // For a loop whose call moved only part of what it offered, before it calls again: false
  // (errno EINTR) when the interrupt hook says stop. `events` is POLLIN or POLLOUT.
  [[nodiscard]] bool go_on_after_partial(short events) const noexcept;
  // Closes the descriptor and reports the system's verdict (a deferred write error shows here).
  [[nodiscard]] Result<void> close();

 private:
  // Whether the descriptor is a regular file or a device, which never waits for a peer; told by
  // fstat on first need (a descriptor's type never changes).
  [[nodiscard]] bool never_blocks() const noexcept;

  int fd_ = -1;
  enum class Kind : std::uint8_t { Unknown, NeverBlocks, MayBlock };
  mutable Kind kind_ = Kind::Unknown;
};

}  // namespace tervox::io
