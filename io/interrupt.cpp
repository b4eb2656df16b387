#include "io/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace tervox::io {
namespace {
using Clock = std::chrono::steady_clock;

// The least time between two asks of a flowing transfer, and how many times its own cost the
// next ask waits at least.
constexpr auto kAskEvery = std::chrono::milliseconds(20);
constexpr int kCostFactor = 9;

std::atomic<InterruptHook> interrupt_hook{nullptr};
thread_local Clock::time_point next_ask{};

bool ask_hook() noexcept {
  const InterruptHook hook = interrupt_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return true;
  const Clock::time_point start = Clock::now();
  const bool go_on = hook();
  const Clock::time_point end = Clock::now();
  next_ask = end + std::max<Clock::duration>(kAskEvery, kCostFactor * (end - start));
  return go_on;
}
}  // namespace

bool interrupt_check_due() noexcept { return Clock::now() >= next_ask; }

void set_interrupt_hook(InterruptHook hook) noexcept { interrupt_hook.store(hook, std::memory_order_release); }

bool retry_after_interrupt() noexcept {
  const int code = errno;
  if (code != EINTR) return false;
  const bool retry = ask_hook();
  errno = code;
  return retry;
}

bool continue_after_partial_transfer() noexcept {
  if (ask_hook()) return true;
  errno = EINTR;
  return false;
}

bool continue_while_flowing() noexcept { return !interrupt_check_due() || continue_after_partial_transfer(); }

bool continue_before_last_step(std::uint64_t written) noexcept {
  // About what a write moves in a few milliseconds.
  constexpr std::uint64_t kWorthAsking = std::uint64_t{8} << 20;
  return written < kWorthAsking || continue_after_partial_transfer();
}

bool is_interruption(const Error& error) noexcept {
  const PlatformError* platform = error.platform_error();
  return platform != nullptr && platform->kind() == PlatformError::Kind::Os && platform->os_code() == EINTR;
}

}  // namespace tervox::io
