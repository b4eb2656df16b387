/*
 * Builds the truncation error from the cursor's position, requested size and remaining bytes.
 */
#include "core/cursor.hpp"

namespace tervox::core {

Error ByteCursor::truncated(std::size_t n) const noexcept {
  return Error::descriptor_truncated(pos_, n, remaining());
}

}  // namespace tervox::core
