#pragma once

// A source whose first bytes were already taken from its descriptor by another reader (a
// buffered file object's read-ahead): those bytes are handed out first, then the descriptor's.

#include <cstddef>
#include <memory>
#include <optional>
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
  [[nodiscard]] Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override;
  // The rest is looked into once the prefix is used up.
  [[nodiscard]] bool can_look_ahead() const override { return rest_->can_look_ahead(); }
  [[nodiscard]] Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override;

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
