#include "io/prefixed_read_transport.hpp"

#include <algorithm>
#include <utility>

namespace tervox::io {

PrefixedReadTransport::PrefixedReadTransport(std::vector<std::byte> prefix, std::unique_ptr<ReadTransport> rest)
    : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

Result<std::size_t> PrefixedReadTransport::read(std::span<std::byte> into) {
  last_from_prefix_ = taken_ < prefix_.size();
  if (!last_from_prefix_) return rest_->read(into);
  const std::size_t n = std::min(into.size(), prefix_.size() - taken_);
  std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(taken_), n, into.begin());
  taken_ += n;
  return n;
}

Result<std::size_t> PrefixedReadTransport::read_scattered(std::span<const std::span<std::byte>> into) {
  if (taken_ < prefix_.size()) return ReadTransport::read_scattered(into);
  last_from_prefix_ = false;
  return rest_->read_scattered(into);
}

Result<std::optional<std::size_t>> PrefixedReadTransport::peek(std::span<std::byte> into) {
  if (taken_ < prefix_.size()) return std::nullopt;
  return rest_->peek(into);
}

bool PrefixedReadTransport::go_on_after_partial_read() noexcept {
  return last_from_prefix_ || rest_->go_on_after_partial_read();
}

}  // namespace tervox::io
