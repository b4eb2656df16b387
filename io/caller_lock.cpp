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

bool keep_caller_lock_for(std::size_t bytes) noexcept {
  CallerLockScope* scope = current;
  if (scope == nullptr || scope->released_) return false;
  if (bytes <= kQuickTransferBytes - scope->moved_) {
    scope->moved_ += bytes;
    return true;
  }
  release_caller_lock();
  return false;
}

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
