#pragma once
// What the module's own consumer reads of a tensor context beyond the exported functions: the
// owner and its release callback, so that it can tell a capsule it produced itself, whatever
// object handed it over. Not part of the C interface (nothing here is exported).

#include "capi/include/tervox.h"

namespace tervox::capi {

struct ContextOwner {
  void* owner = nullptr;
  TervoxOwnerReleaseFn release = nullptr;
};

// The context's owner pointer and release callback; both null for a null context.
[[nodiscard]] ContextOwner context_owner(const TervoxTensorContext* ctx) noexcept;

}  // namespace tervox::capi
