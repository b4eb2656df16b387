/*
 * Serves held bytes ahead of a wrapped source's own reads, and turns to the source only once
 * `taken` reaches the held vector's size. Each read records whether the held bytes answered it, so
 * go_on_after_partial_read can report true for such a read without asking the source.
 */
#include "io/prefixed_read_transport.hpp"

#include <algorithm>
#include <utility>

namespace tervox::io {

Result<std::size_t> PrefixedRead::read(std::span<std::byte> into) {
  last_from_held_ = held_.left();
  if (!last_from_held_) return rest_.read(into);
  // With 3 held bytes, 2 taken and a 2-byte buffer, n is min(2, 1) = 1, so this call returns only
  // the last held byte.
  const std::size_t n = std::min(into.size(), held_.bytes.size() - held_.taken);
  std::copy_n(held_.bytes.begin() + static_cast<std::ptrdiff_t>(held_.taken), n, into.begin());
  held_.taken += n;
  return n;
}

Result<std::size_t> PrefixedRead::read_scattered(std::span<const std::span<std::byte>> into) {
  if (held_.left()) return ReadTransport::read_scattered(into);
  // Cleared here because this path bypasses read(), which is where the flag is otherwise set.
  last_from_held_ = false;
  return rest_.read_scattered(into);
}

Result<std::optional<std::size_t>> PrefixedRead::peek(std::span<std::byte> into) {
  if (held_.left()) return std::nullopt;
  return rest_.peek(into);
}

bool PrefixedRead::go_on_after_partial_read() noexcept { return last_from_held_ || rest_.go_on_after_partial_read(); }

PrefixedReadTransport::PrefixedReadTransport(std::vector<std::byte> prefix, std::unique_ptr<ReadTransport> rest)
    : prefix_{std::move(prefix)}, rest_(std::move(rest)), read_(prefix_, *rest_) {}

}  // namespace tervox::io
