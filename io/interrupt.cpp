#include "io/interrupt.hpp"

#include <atomic>
#include <cerrno>

namespace tervox::io {
namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { interrupt_hook.store(hook, std::memory_order_release); }

bool retry_after_interrupt() noexcept {
  const int code = errno;
  if (code != EINTR) return false;
  const InterruptHook hook = interrupt_hook.load(std::memory_order_acquire);
  const bool retry = hook == nullptr || hook();
  errno = code;
  return retry;
}

}  // namespace tervox::io
