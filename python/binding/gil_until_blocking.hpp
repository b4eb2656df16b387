#pragma once
// Blocking I/O that keeps the interpreter lock while its calls complete at once.

#include <optional>
#include <type_traits>
#include <utility>

#include "io/caller_lock.hpp"
#include "python/binding/lazy.hpp"
#include "python/binding/signals.hpp"

namespace tervox::python::binding {

// Runs `f()`, whose I/O goes through the I/O layer, holding the interpreter lock until a call
// would wait or the calls would move much (io/caller_lock.hpp), and returns its result with the
// lock held. Small transfers that can complete at once cost no release and no retake, which
// under contention waits for another thread's switch interval. As for without_gil: no Python
// object may be touched inside, and a signal handler that raised while `f` ran ends the call
// with its exception, whatever `f` returned.
template <class F>
auto with_gil_until_blocking(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  struct Lock {
    PyThreadState* released = nullptr;
    static void release(void* self) noexcept { static_cast<Lock*>(self)->released = release_gil(); }
    void retake() noexcept {
      if (released != nullptr) retake_gil(std::exchange(released, nullptr));
    }
  } lock;
  std::optional<Result> result;
  {
    io::CallerLockScope scope(&Lock::release, &lock);
    try {
      result.emplace(f());
    } catch (...) {
      lock.retake();
      throw;
    }
    lock.retake();
  }
  raise_pending_signal_error();
  return std::move(*result);
}

}  // namespace tervox::python::binding
