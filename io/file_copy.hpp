#pragma once

// What a save does when the new file cannot simply be renamed over its target: carry the old
// file's extended attributes over to the new one, or write the complete new file over the old
// one in place.

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

// Gives `to` the extended attributes `from` carries, access control lists included, and takes
// from `to` those `from` lacks (such as a default ACL inherited from the folder), so that `to`
// grants what `from` did. Security labels (security.*) are copied where the system allows it
// and otherwise left as the system made them; any other attribute that cannot be read or set
// is an error. Errors: Io.
[[nodiscard]] Result<void> copy_extended_attributes(const File& from, const File& to);

// Writes the whole of `source` (a complete file, read by position) over `target` in place, in
// three steps: first room for the new size is reserved on the target's file system while the
// target is still whole (fallocate; where the file system lacks it, zeros written past the old
// end), and a failure there leaves the target as it was; then the bytes are copied over it
// (copy_file_range, or reads and writes where the two files cannot be copied between); then its
// length is set. From the first byte copied on, a signal no longer stops it, since that would
// leave the target part old, part new. Copies into one file by threads of this process take
// turns. Errors: Io.
[[nodiscard]] Result<void> overwrite_in_place(const File& target, const File& source);

}  // namespace tervox::io
