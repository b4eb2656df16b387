#pragma once

// The shape of a system call in the file operations: made again after an interruption that the
// interrupt hook lets go (io/interrupt.hpp), and a failure reported as `Io` with the errno.

#include <cerrno>
#include <expected>

#include "io/error.hpp"
#include "io/interrupt.hpp"

namespace tervox::io::internal {

// `call` returns -1 (or another negative value) with errno set on failure.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || !retry_after_interrupt()) return r;
  }
}

// The failure errno holds now; `context` is a static text naming the call.
[[nodiscard]] inline std::unexpected<Error> errno_error(const char* context) {
  return std::unexpected(Error::io(PlatformError::from_errno(errno, context)));
}

}  // namespace tervox::io::internal
