/*
 * Implements the blocking byte sources and sinks. The file transports turn spans into iovec arrays
 * for the descriptor's scattered and gathered calls and count the bytes read. The memory source
 * copies out from a moving position. The shared sink appends all or nothing under its record lock.
 * In-memory copies charge their byte counts to the caller's lock before copying, and the shared
 * sink never holds its record lock while charging.
 */
#include "io/transport.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "core/small_vector.hpp"
#include "io/caller_lock.hpp"

namespace tervox::io {

// Fills only the first non-empty slice through read(). For slices {empty, 8 bytes, 4 bytes}, at
// most 8 bytes arrive per call. All-empty input returns 0 without reading.
Result<std::size_t> ReadTransport::read_scattered(std::span<const std::span<std::byte>> into) {
  for (const auto& slice : into) {
    if (!slice.empty()) return read(slice);
  }
  return 0;
}

FileReadTransport::FileReadTransport(File file) : file_(std::move(file)) {}

Result<FileReadTransport> FileReadTransport::open(const std::string& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileReadTransport(std::move(*file));
}

Result<std::size_t> FileReadTransport::read(std::span<std::byte> into) {
  auto got = file_.read_some(into);
  // Advances only on success, so taken_ tracks how far read(2) moved the shared file position.
  if (got) taken_ += *got;
  return got;
}

Result<std::size_t> FileReadTransport::read_scattered(std::span<const std::span<std::byte>> into) {
  core::SmallVector<iovec, 4> pieces;
  pieces.reserve(into.size());
  for (const auto& slice : into) pieces.push_back({slice.data(), slice.size()});
  auto got = file_.read_some_scattered(pieces.all());
  if (got) taken_ += *got;
  return got;
}

FileWriteTransport::FileWriteTransport(File file) : file_(std::move(file)) {}

Result<FileWriteTransport> FileWriteTransport::create(const std::string& path) {
  auto file = File::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileWriteTransport(std::move(*file));
}

Result<std::size_t> FileWriteTransport::write(std::span<const std::byte> bytes) {
  // Wrapping the span as a one-element slice list lets plain writes share the deferred-failure
  // handling below.
  const std::span<const std::byte> one[] = {bytes};
  return write_gathered(one);
}

Result<void> FileWriteTransport::flush() { return {}; }

Result<void> FileWriteTransport::shutdown() { return {}; }

Result<std::size_t> FileWriteTransport::write_gathered(std::span<const std::span<const std::byte>> slices) {
  // A failure saved by an earlier partial write is reported once, then cleared, before any new
  // bytes are offered. The call after it writes again.
  if (deferred_) {
    Error failure = std::move(*deferred_);
    deferred_.reset();
    return std::unexpected(std::move(failure));
  }
  core::SmallVector<iovec, 4> pieces;
  pieces.reserve(slices.size());
  std::size_t total = 0;
  for (const auto& slice : slices) {
    // The cast is only needed because iovec's base pointer is non-const.
    pieces.push_back({const_cast<std::byte*>(slice.data()), slice.size()});
    total += slice.size();
  }
  std::uint64_t sent = 0;
  if (auto written = file_.write_all_gathered(pieces.all(), &sent); !written) {
    // Nothing went out, so the failure is reported now.
    if (sent == 0) return std::unexpected(std::move(written.error()));
    // Part went out: report those bytes now and the failure on the next call. With a 100-byte file
    // size limit and 300 bytes offered, this returns 100 and the next write fails with EFBIG.
    deferred_ = std::move(written.error());
    return static_cast<std::size_t>(sent);
  }
  return total;
}

Result<std::size_t> MemoryReadTransport::read(std::span<std::byte> into) {
  // position_ never passes bytes_.size(), so this cannot underflow. With 7 bytes and 3-byte reads,
  // the results are 3, 3, 1, then 0 forever.
  const std::size_t n = std::min(into.size(), bytes_.size() - position_);
  charge_copy_to_caller_lock(n);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
  position_ += n;
  return n;
}

SharedBuffer::SharedBuffer() : record_(std::make_shared<Record>()) {}

Result<std::size_t> SharedBuffer::write(std::span<const std::byte> bytes) {
  const std::span<const std::byte> one[] = {bytes};
  return write_gathered(one);
}

Result<std::size_t> SharedBuffer::write_gathered(std::span<const std::span<const std::byte>> slices) {
  std::size_t total = 0;
  for (const auto& slice : slices) total += slice.size();
  const auto no_memory = [] { return std::unexpected(Error::io(PlatformError::from_errno(ENOMEM, "append"))); };
  // Everything the append copies counts against the caller's lock, the bytes a regrowth moves
  // included. Only the writing thread appends, so what the list holds stays as seen until then.
  std::size_t copied = total;
  {
    std::lock_guard guard(record_->lock);
    const std::vector<std::byte>& list = record_->bytes;
    // An append past spare capacity reallocates and moves the existing bytes, so those bytes are
    // charged too. The min keeps total plus size from overflowing. After a 4×kQuickTransferBytes
    // append fills capacity exactly, a 16-byte append charges 16 + 4×kQuickTransferBytes.
    if (total > list.capacity() - list.size()) copied += std::min(list.size(), SIZE_MAX - total);
  }
  charge_copy_to_caller_lock(copied);  // never with the record locked
  std::lock_guard guard(record_->lock);
  std::vector<std::byte>& list = record_->bytes;
  // Checked this way round so that size() + total below cannot overflow.
  if (total > list.max_size() - list.size()) return no_memory();
  const std::size_t needed = list.size() + total;
  if (needed > list.capacity()) {
    // Room first, so the appends below cannot fail half-way. Doubling keeps appends amortised;
    // when that much cannot be had, exactly what is needed may still be.
    const std::size_t doubled = list.capacity() <= list.max_size() / 2 ? 2 * list.capacity() : list.max_size();
    try {
      // Doubling is capped at max_size(); max() makes sure the reservation still covers an append
      // larger than the doubled capacity.
      list.reserve(std::max(needed, doubled));
    } catch (const std::bad_alloc&) {
      try {
        list.reserve(needed);
      } catch (const std::bad_alloc&) {
        return no_memory();
      }
    }
  }
  // Capacity already covers needed, so these inserts do not reallocate, and each slice lands in
  // order.
  for (const auto& slice : slices) list.insert(list.end(), slice.begin(), slice.end());
  return total;
}

std::vector<std::byte> SharedBuffer::copy_out() const {
  std::lock_guard guard(record_->lock);
  // The whole list is copied under the lock, so a concurrent gathered append appears entirely or
  // not at all.
  return record_->bytes;
}

std::size_t SharedBuffer::size() const {
  std::lock_guard guard(record_->lock);
  return record_->bytes.size();
}

std::size_t SharedBuffer::copy_to(std::span<std::byte> out) const {
  std::lock_guard guard(record_->lock);
  // Copies only a prefix. A short list fills just the front of out, and the count says how much.
  const std::size_t n = std::min(out.size(), record_->bytes.size());
  std::copy_n(record_->bytes.begin(), n, out.begin());
  return n;
}

}  // namespace tervox::io
