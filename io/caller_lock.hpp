#pragma once

// A lock that the calling thread holds while it runs I/O and that other threads need (for the
// Python module, the interpreter lock). While a CallerLockScope is alive on a thread, the I/O
// layer keeps the lock through calls that complete at once and move little in all, trying each
// such call without waiting, and gives the lock up (once, through the scope's release function)
// before the first call that would wait or that moves much. The scope's owner takes the lock back
// once its I/O is done. Without a scope nothing changes: every call may block.

#include <cstddef>

namespace tervox::io {

// What one scope may move with the lock held: about as long as giving the lock up and taking it
// back costs, far less than the few milliseconds another thread may wait for it.
inline constexpr std::size_t kQuickTransferBytes = std::size_t{64} << 10;

class CallerLockScope {
 public:
  using Release = void (*)(void* context) noexcept;
  // Installs the scope on the calling thread; the lock is held now.
  CallerLockScope(Release release, void* context) noexcept;
  // Restores the scope that was current before (a signal handler may run I/O inside another's).
  ~CallerLockScope();
  CallerLockScope(const CallerLockScope&) = delete;
  CallerLockScope& operator=(const CallerLockScope&) = delete;

  [[nodiscard]] bool released() const noexcept { return released_; }

 private:
  friend bool keep_caller_lock_for_transfer(std::size_t offered) noexcept;
  friend void release_caller_lock() noexcept;
  friend bool caller_lock_held() noexcept;

  Release release_;
  void* context_;
  CallerLockScope* outer_;
  std::size_t moved_ = 0;
  bool released_ = false;
};

// Before a system call that may move up to `offered` bytes (what it is offered, whatever it then
// moves): charges `offered` to the scope's budget and answers whether the calling thread may keep
// its caller's lock for this call, which must then not wait (a call that would wait reports that
// it is not ready instead). Each attempt is charged, a retried one too. False without a scope, and
// once the charges would pass kQuickTransferBytes in all: the lock is then given up first and the
// call may block.
[[nodiscard]] bool keep_caller_lock_for_transfer(std::size_t offered) noexcept;

// Before work in memory that never waits: charges the `copied` bytes it copies (all of them, a
// regrowth's copy of what was there before included) to the scope's budget, and gives the lock up
// first when that would pass it, so that a long copy never runs with the lock held.
void charge_copy_to_caller_lock(std::size_t copied) noexcept;

// Before a call that would wait: gives the caller's lock up, if the thread holds it for a scope.
void release_caller_lock() noexcept;

// Whether the calling thread holds its caller's lock for a scope now.
[[nodiscard]] bool caller_lock_held() noexcept;

}  // namespace tervox::io
