#pragma once

// Byte sources and sinks that the stream reader and writer run over.
//
// Every transport here is blocking: an operation runs on the calling thread until it has an
// answer, so "not ready yet" never reaches the stream code. A transport's failures are the `Io`
// case, holding the platform error.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

// A source of bytes. read() fills a prefix of `into` and reports how many bytes it placed;
// 0 for a non-empty `into` means the source has ended.
class ReadTransport {
 public:
  virtual ~ReadTransport() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> into) = 0;
  // For a caller whose read got fewer bytes than it needs, before it reads again: false (errno
  // EINTR) when the interrupt hook says stop. A source that never blocks goes on.
  [[nodiscard]] virtual bool go_on_after_partial_read() noexcept { return true; }
  // Like read(), into the slices in order, in one call where the source allows; the slices are
  // not all empty.
  [[nodiscard]] virtual Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into);
  // Whether peek() can ever look ahead (a stream socket).
  [[nodiscard]] virtual bool can_look_ahead() const { return false; }
  // Copies bytes the source has received into `into` and leaves them unread, waiting as read()
  // does until at least one is there; 0 means the source has ended. Nothing when the source
  // cannot look ahead now: it is then simply read.
  [[nodiscard]] virtual Result<std::optional<std::size_t>> peek(std::span<std::byte>) { return std::nullopt; }
};

// A sink of bytes. write() takes a prefix of `bytes` and reports its length; flush() pushes
// everything taken so far to the final destination.
class WriteTransport {
 public:
  virtual ~WriteTransport() = default;
  [[nodiscard]] virtual Result<std::size_t> write(std::span<const std::byte> bytes) = 0;
  [[nodiscard]] virtual Result<void> flush() = 0;
  [[nodiscard]] virtual Result<void> shutdown() = 0;
  // Like write(), from slices taken in order; reports the count taken.
  [[nodiscard]] virtual Result<std::size_t> write_gathered(
      std::span<const std::span<const std::byte>> slices) = 0;
  [[nodiscard]] virtual bool prefers_gathered() const = 0;
  // Lets go of a descriptor the sink owns once the stream is finished, reporting what the
  // system says then: a full or network file system may refuse the data only at close.
  // A sink that owns none has nothing to do.
  [[nodiscard]] virtual Result<void> close() { return {}; }
};

// Reads from a descriptor that this transport owns and closes. Plain read(2) only, never a
// positioned read and never more than asked for: the descriptor may be a duplicate that shares
// its file position with the caller, who expects it to stand right after the last item read.
class FileReadTransport final : public ReadTransport {
 public:
  explicit FileReadTransport(File file);
  // Opens `path` for reading (close-on-exec).
  [[nodiscard]] static Result<FileReadTransport> open(const std::string& path);
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override;
  [[nodiscard]] bool go_on_after_partial_read() noexcept override { return file_.go_on_after_partial_read(); }
  [[nodiscard]] Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override;
  [[nodiscard]] bool can_look_ahead() const override { return file_.can_peek(); }
  [[nodiscard]] Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override {
    return file_.peek_some(into);
  }
  // How many bytes the reads have taken so far: how far they moved the file position.
  [[nodiscard]] std::uint64_t taken() const { return taken_; }

 private:
  File file_;
  std::uint64_t taken_ = 0;
};

// Writes to a descriptor that this transport owns and closes; plain write(2), unbuffered, so
// flush() has nothing to push. Each write takes everything it is offered, unless the system
// fails after taking part of it: that write then reports the bytes the system took, and the next
// one reports the failure, so the caller always knows how much of its data went out. close()
// closes the descriptor (for a duplicate, only the duplicate).
class FileWriteTransport final : public WriteTransport {
 public:
  explicit FileWriteTransport(File file);
  // Creates `path` (emptied if it exists) for writing (close-on-exec).
  [[nodiscard]] static Result<FileWriteTransport> create(const std::string& path);
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<void> flush() override;
  [[nodiscard]] Result<void> shutdown() override;
  [[nodiscard]] Result<std::size_t> write_gathered(
      std::span<const std::span<const std::byte>> slices) override;
  [[nodiscard]] bool prefers_gathered() const override { return true; }
  [[nodiscard]] Result<void> close() override { return file_.close(); }

 private:
  File file_;
  std::optional<Error> deferred_;  // a failure that came after part of a write went out
};

// Hands out a private copy of a byte string from a position that starts at 0.
class MemoryReadTransport final : public ReadTransport {
 public:
  explicit MemoryReadTransport(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override;

 private:
  std::vector<std::byte> bytes_;
  std::size_t position_ = 0;
};

// An in-memory sink shared between handles: copies of a SharedBuffer refer to the same bytes,
// which live until the last handle is gone. The byte list only grows. The lock is held only while
// bytes are appended or copied out, and never while anything else is locked. An append takes all
// its bytes or none: when the list cannot grow, it stays as it was and the append fails with Io
// (ENOMEM). A gathered write appends every slice at once, so a stream item reaches the list whole
// or not at all.
class SharedBuffer final : public WriteTransport {
 public:
  SharedBuffer();
  SharedBuffer(const SharedBuffer&) = default;
  SharedBuffer& operator=(const SharedBuffer&) = default;

  // Appends all of `bytes`. Errors: Io (ENOMEM).
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<void> flush() override { return {}; }
  [[nodiscard]] Result<void> shutdown() override { return {}; }
  // Appends every slice, in order, or nothing. Errors: Io (ENOMEM).
  [[nodiscard]] Result<std::size_t> write_gathered(
      std::span<const std::span<const std::byte>> slices) override;
  [[nodiscard]] bool prefers_gathered() const override { return true; }

  // Every byte taken so far.
  [[nodiscard]] std::vector<std::byte> copy_out() const;
  // How many bytes were taken so far.
  [[nodiscard]] std::size_t size() const;
  // Copies the first bytes taken into `out`, as many as both hold; reports the count.
  std::size_t copy_to(std::span<std::byte> out) const;

 private:
  struct Record {
    mutable std::mutex lock;
    std::vector<std::byte> bytes;
  };
  std::shared_ptr<Record> record_;
};

}  // namespace tervox::io
