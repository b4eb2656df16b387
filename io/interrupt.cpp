#include "io/interrupt.hpp"

#include <atomic>
#include <cerrno>

namespace tervox::io {
namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};

bool ask_hook() noexcept {
  const InterruptHook hook = interrupt_hook.load(std::memory_order_acquire);
  return hook == nullptr || hook();
}
}  // namespace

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

bool is_interruption(const Error& error) noexcept {
  const PlatformError* platform = error.platform_error();
  return platform != nullptr && platform->kind() == PlatformError::Kind::Os && platform->os_code() == EINTR;
}

}  // namespace tervox::io
