#pragma once

// A file written beside its target and renamed over it only once complete, so that a failed
// save leaves an existing target as it was. Targets that are neither a regular file nor
// absent (a device such as /dev/null, a FIFO, a socket) cannot be replaced by a rename and
// are written in place, as creating them for writing would.
//
// The temporary file lives in the target's folder (a rename never crosses file systems), has
// a fresh unique name, is opened with O_CLOEXEC | O_EXCL, and takes the mode of the file it
// replaces (0666 less the umask for a new one). A symbolic link is followed: the file it
// names is replaced and the link stays.

#include <string>

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

class ReplacingFile {
 public:
  // Errors: Io (the target's folder cannot be written, the path names a folder, ...).
  [[nodiscard]] static Result<ReplacingFile> create(const std::string& path);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~ReplacingFile();

  // The file to write; taken once, by the writer.
  [[nodiscard]] File take_file() { return std::move(file_); }
  // After the written file was closed: renames it over the target. Errors: Io.
  [[nodiscard]] Result<void> commit();

 private:
  ReplacingFile(File file, std::string temp_path, std::string target_path)
      : file_(std::move(file)), temp_path_(std::move(temp_path)), target_path_(std::move(target_path)) {}

  File file_;
  std::string temp_path_;    // empty when writing in place or once committed
  std::string target_path_;
};

}  // namespace tervox::io
