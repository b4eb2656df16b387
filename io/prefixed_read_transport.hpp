#pragma once

// A source whose first bytes were already taken from its descriptor by another reader (a
// buffered file object's read-ahead): those bytes are handed out first, then the descriptor's.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "io/error.hpp"
#include "io/transport.hpp"

namespace tervox::io {

class PrefixedReadTransport final : public ReadTransport {
 public:
  PrefixedReadTransport(std::vector<std::byte> prefix, std::unique_ptr<ReadTransport> rest);

  // From the prefix while any of it is left (never mixed with the rest in one call, so a read
  // the prefix can answer never waits), then from the rest.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override;
  // A read the prefix answered waited for nothing, so nothing can have cut it short.
  [[nodiscard]] bool go_on_after_partial_read() noexcept override;

  // How many prefix bytes have been handed out so far, and how many there are.
  [[nodiscard]] std::size_t prefix_taken() const { return taken_; }
  [[nodiscard]] std::size_t prefix_size() const { return prefix_.size(); }

 private:
  std::vector<std::byte> prefix_;
  std::size_t taken_ = 0;
  bool last_from_prefix_ = false;
  std::unique_ptr<ReadTransport> rest_;
};

}  // namespace tervox::io
