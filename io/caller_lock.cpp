/*
 * Keeps one scope stack per thread: each constructor pushes itself and the destructor pops back to
 * the outer scope, while the free functions act only on the innermost scope, charging its byte
 * budget and releasing its lock at most once.
 */
#include "io/caller_lock.hpp"

namespace tervox::io {
namespace {
thread_local CallerLockScope* current = nullptr;
}  // namespace

CallerLockScope::CallerLockScope(Release release, void* context) noexcept
    : release_(release), context_(context), outer_(current) {
  current = this;
}

CallerLockScope::~CallerLockScope() { current = outer_; }

bool keep_caller_lock_for_transfer(std::size_t offered) noexcept {
  CallerLockScope* scope = current;
  if (scope == nullptr || scope->released_) return false;
  // Written as a subtraction so the sum cannot overflow; moved_ only grows within this test, so it
  // never passes kQuickTransferBytes and the right side never wraps.
  if (offered <= kQuickTransferBytes - scope->moved_) {
    scope->moved_ += offered;
    return true;
  }
  release_caller_lock();
  return false;
}

void charge_copy_to_caller_lock(std::size_t copied) noexcept { (void)keep_caller_lock_for_transfer(copied); }

void release_caller_lock() noexcept {
  CallerLockScope* scope = current;
  if (scope == nullptr || scope->released_) return;
  scope->released_ = true;
  scope->release_(scope->context_);
}

bool caller_lock_held() noexcept {
  const CallerLockScope* scope = current;
  return scope != nullptr && !scope->released_;
}

}  // namespace tervox::io
