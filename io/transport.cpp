#include "io/transport.hpp"

#include <sys/uio.h>

#include <algorithm>

namespace tervox::io {

FileReadTransport::FileReadTransport(File file) : file_(std::move(file)) {}

Result<FileReadTransport> FileReadTransport::open(const std::string& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileReadTransport(std::move(*file));
}

Result<std::size_t> FileReadTransport::read(std::span<std::byte> into) { return file_.read_some(into); }

FileWriteTransport::FileWriteTransport(File file) : file_(std::move(file)) {}

Result<FileWriteTransport> FileWriteTransport::create(const std::string& path) {
  auto file = File::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileWriteTransport(std::move(*file));
}

Result<std::size_t> FileWriteTransport::write(std::span<const std::byte> bytes) {
  if (auto written = file_.write_all(bytes); !written) return std::unexpected(std::move(written.error()));
  return bytes.size();
}

Result<void> FileWriteTransport::flush() { return {}; }

Result<void> FileWriteTransport::shutdown() { return {}; }

Result<std::size_t> FileWriteTransport::write_gathered(std::span<const std::span<const std::byte>> slices) {
  std::vector<iovec> pieces;
  pieces.reserve(slices.size());
  std::size_t total = 0;
  for (const auto& slice : slices) {
    pieces.push_back({const_cast<std::byte*>(slice.data()), slice.size()});
    total += slice.size();
  }
  if (auto written = file_.write_all_gathered(pieces); !written) return std::unexpected(std::move(written.error()));
  return total;
}

Result<std::size_t> MemoryReadTransport::read(std::span<std::byte> into) {
  const std::size_t n = std::min(into.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
  position_ += n;
  return n;
}

SharedBuffer::SharedBuffer() : record_(std::make_shared<Record>()) {}

Result<std::size_t> SharedBuffer::write(std::span<const std::byte> bytes) {
  std::lock_guard guard(record_->lock);
  if (record_->poisoned) return std::unexpected(Error::io(PlatformError::other("stream buffer poisoned")));
  try {
    record_->bytes.insert(record_->bytes.end(), bytes.begin(), bytes.end());
  } catch (...) {
    // A fault in the middle of an append: nothing read from the list can be trusted again.
    record_->poisoned = true;
    throw;
  }
  return bytes.size();
}

Result<std::size_t> SharedBuffer::write_gathered(std::span<const std::span<const std::byte>> slices) {
  for (const auto& slice : slices) {
    if (!slice.empty()) return write(slice);
  }
  return write({});
}

std::vector<std::byte> SharedBuffer::copy_out() const {
  std::lock_guard guard(record_->lock);
  if (record_->poisoned) return {};
  try {
    return record_->bytes;
  } catch (...) {
    record_->poisoned = true;
    throw;
  }
}

bool SharedBuffer::poisoned() const {
  std::lock_guard guard(record_->lock);
  return record_->poisoned;
}

}  // namespace tervox::io
