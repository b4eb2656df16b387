#pragma once

// Transports for the stream tests: sources that hand out bytes a few at a time or fail at a
// chosen point, and sinks that take a few bytes per call, take nothing, or fail.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "io/transport.hpp"

namespace tervox::io::testing {

inline std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Hands out `bytes` at most `per_read` at a time; after `fail_at` bytes it reports `failure`.
class ChunkedSource final : public ReadTransport {
 public:
  explicit ChunkedSource(std::vector<std::byte> bytes, std::size_t per_read = SIZE_MAX)
      : bytes_(std::move(bytes)), per_read_(per_read) {}
  ChunkedSource& fail_at(std::size_t offset, Error failure) {
    fail_at_ = offset;
    failure_ = std::move(failure);
    return *this;
  }
  Result<std::size_t> read(std::span<std::byte> into) override {
    ++calls_;
    largest_request_ = std::max(largest_request_, into.size());
    if (failure_ && position_ >= fail_at_) return std::unexpected(*failure_);
    std::size_t n = std::min({into.size(), bytes_.size() - position_, per_read_});
    if (failure_) n = std::min(n, fail_at_ - position_);
    std::copy_n(bytes_.begin() + position_, n, into.begin());
    position_ += n;
    return n;
  }
  void append(std::span<const std::byte> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  std::size_t position() const { return position_; }
  std::size_t calls() const { return calls_; }
  std::size_t largest_request() const { return largest_request_; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t per_read_;
  std::size_t position_ = 0;
  std::size_t fail_at_ = SIZE_MAX;
  std::optional<Error> failure_;
  std::size_t calls_ = 0;
  std::size_t largest_request_ = 0;
};

// Takes at most `per_write` bytes a call (0: takes nothing); after `fail_after` bytes reports
// `failure`. Records every byte taken and every call.
class RecordingSink final : public WriteTransport {
 public:
  explicit RecordingSink(std::vector<std::byte>* out, std::size_t per_write = SIZE_MAX)
      : out_(out), per_write_(per_write) {}
  RecordingSink& fail_after(std::size_t taken, Error failure) {
    fail_after_ = taken;
    failure_ = std::move(failure);
    return *this;
  }
  RecordingSink& fail_flush(Error failure) {
    flush_failure_ = std::move(failure);
    return *this;
  }
  Result<std::size_t> write(std::span<const std::byte> bytes) override {
    ++*calls_;
    if (failure_ && out_->size() >= fail_after_) return std::unexpected(*failure_);
    std::size_t n = std::min(bytes.size(), per_write_);
    if (failure_) n = std::min(n, fail_after_ - out_->size());
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<void> flush() override {
    ++*flushes_;
    if (flush_failure_) return std::unexpected(*flush_failure_);
    return {};
  }
  Result<void> shutdown() override { return {}; }
  Result<std::size_t> write_gathered(std::span<const std::span<const std::byte>>) override {
    return std::unexpected(Error::io(PlatformError::other("gathered writes are not expected")));
  }
  bool prefers_gathered() const override { return false; }

  // Counters live outside the sink, which the writer owns and may release.
  RecordingSink& count_into(std::size_t* calls, std::size_t* flushes) {
    calls_ = calls;
    flushes_ = flushes;
    return *this;
  }

 private:
  std::vector<std::byte>* out_;
  std::size_t per_write_;
  std::size_t fail_after_ = SIZE_MAX;
  std::optional<Error> failure_;
  std::optional<Error> flush_failure_;
  std::size_t own_calls_ = 0;
  std::size_t own_flushes_ = 0;
  std::size_t* calls_ = &own_calls_;
  std::size_t* flushes_ = &own_flushes_;
};

}  // namespace tervox::io::testing
