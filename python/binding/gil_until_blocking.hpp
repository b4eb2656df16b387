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
namespace detail {
// The interpreter lock as a caller's lock of the I/O layer: given up at most once, by the layer.
struct GilUntilBlocking {
  PyThreadState* released = nullptr;
  static void release(void* self) noexcept { static_cast<GilUntilBlocking*>(self)->released = release_gil(); }
  void retake() noexcept {
    if (released != nullptr) retake_gil(std::exchange(released, nullptr));
  }
};
}  // namespace detail

template <class F>
auto with_gil_until_blocking(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  detail::GilUntilBlocking lock;
  std::optional<Result> result;
  {
    io::CallerLockScope scope(&detail::GilUntilBlocking::release, &lock);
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

// Lets go of what `value` holds (a stream's reader or writer) as with_gil_until_blocking runs
// I/O: closing a descriptor it owns may wait (a socket lingering over unsent bytes), and gives
// the interpreter lock up first. Touches no Python object and raises nothing.
template <class T>
void reset_until_blocking(std::optional<T>& value) noexcept {
  if (!value) return;
  detail::GilUntilBlocking lock;
  {
    io::CallerLockScope scope(&detail::GilUntilBlocking::release, &lock);
    value.reset();
  }
  lock.retake();
}

// An optional I/O object that is let go of that way by reset() and when it is destroyed, so that
// no path closes its descriptor with the interpreter lock held.
template <class T>
class UnlockedRelease : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  UnlockedRelease(UnlockedRelease&&) noexcept = default;
  // An assignment would let the old value go with the lock held.
  UnlockedRelease& operator=(UnlockedRelease&&) = delete;
  ~UnlockedRelease() { reset(); }
  void reset() noexcept { reset_until_blocking<T>(*this); }
};

}  // namespace tervox::python::binding
