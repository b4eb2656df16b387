#pragma once

// Bytes served before a descriptor's own: bytes already taken from it by another reader (a
// buffered file object's read-ahead) or by an earlier read of our own (what a look-ahead read
// took past what it had seen), handed out first, then the descriptor's.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io/error.hpp"
#include "io/transport.hpp"

namespace tervox::io {

// Bytes to hand out before a source's own, and how many have been handed out.
struct HeldBytes {
  std::vector<std::byte> bytes;
  std::size_t taken = 0;

  [[nodiscard]] bool left() const { return taken < bytes.size(); }
};

// Hands out `held` first, then reads `rest`; owns neither. While held bytes are left, a read takes
// from them alone (never mixed with the rest in one call, so a read they can answer never waits)
// and a look ahead sees nothing.
class PrefixedRead final : public ReadTransport {
 public:
  PrefixedRead(HeldBytes& held, ReadTransport& rest) : held_(held), rest_(rest) {}

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override;
  // A read the held bytes answered waited for nothing, so nothing can have cut it short.
  [[nodiscard]] bool go_on_after_partial_read() noexcept override;
  [[nodiscard]] Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override;
  // The rest is looked into once the held bytes are used up.
  [[nodiscard]] bool can_look_ahead() const override { return rest_.can_look_ahead(); }
  [[nodiscard]] Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override;

 private:
  HeldBytes& held_;
  ReadTransport& rest_;
  bool last_from_held_ = false;
};

// A PrefixedRead that owns its prefix and the source after it.
class PrefixedReadTransport final : public ReadTransport {
 public:
  PrefixedReadTransport(std::vector<std::byte> prefix, std::unique_ptr<ReadTransport> rest);
  PrefixedReadTransport(const PrefixedReadTransport&) = delete;
  PrefixedReadTransport& operator=(const PrefixedReadTransport&) = delete;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> into) override { return read_.read(into); }
  [[nodiscard]] bool go_on_after_partial_read() noexcept override { return read_.go_on_after_partial_read(); }
  [[nodiscard]] Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override {
    return read_.read_scattered(into);
  }
  [[nodiscard]] bool can_look_ahead() const override { return read_.can_look_ahead(); }
  [[nodiscard]] Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override { return read_.peek(into); }

  // How many prefix bytes have been handed out so far, and how many there are.
  [[nodiscard]] std::size_t prefix_taken() const { return prefix_.taken; }
  [[nodiscard]] std::size_t prefix_size() const { return prefix_.bytes.size(); }

 private:
  HeldBytes prefix_;
  std::unique_ptr<ReadTransport> rest_;
  PrefixedRead read_;
};

}  // namespace tervox::io
