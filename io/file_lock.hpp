#pragma once

// Turns across processes for one file: an in-place save holds an exclusive lock on its target
// while it copies over it, and a load holds a shared one while it reads, so that a load never
// sees a half-copied file and two in-place saves never mix. The locks are open-file-description
// locks on the whole file: they belong to the open file, not to the process, so threads of one
// process with files of their own take turns too, and closing the file lets the lock go.

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

enum class FileLock : unsigned char { Shared, Exclusive };

// Takes a lock of `kind` on the whole of `file`, waiting for the holders of a conflicting one; the
// wait ends early only when the interrupt hook stops it (EINTR). Held until every descriptor of
// the open file is closed. Goes on without a lock where the file system keeps none (ENOLCK,
// EOPNOTSUPP, EINVAL), and where the conflicting lock is a record lock (fcntl F_SETLK, lockf)
// of this very process: that may be the caller's own, which a wait would never see go.
// Errors: Io.
[[nodiscard]] Result<void> lock_whole_file(const File& file, FileLock kind);

// Lets the lock lock_whole_file took on `file` go before the file is closed.
void unlock_whole_file(const File& file) noexcept;

}  // namespace tervox::io
