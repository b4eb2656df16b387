#pragma once

// A file written beside its target and renamed over it only once complete, so that a failed
// save leaves an existing target as it was. Targets that a rename cannot replace are written
// in place, as creating them for writing would: devices such as /dev/null, FIFOs, sockets, a
// file with other hard links (they would keep the old bytes), and an existing file in a
// folder that refuses a new one.
//
// The temporary file lives in the target's folder (a rename never crosses file systems). Where
// the file system allows it, it is unnamed (O_TMPFILE) until commit(), so a killed save leaves
// nothing; elsewhere it has a fresh unique name and is opened with O_CLOEXEC | O_EXCL. It takes
// the owner (where the process may set it) and mode of the file it replaces (0666 less the
// umask for a new one). A symbolic link is followed: the file it names is replaced and the
// link stays.

#include <string>

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

class ReplacingFile {
 public:
  // Errors: Io (an existing target the caller could not open for writing (EACCES, ...), the
  // target's folder cannot be written and the target does not exist, the path names a folder or
  // is empty (ENOENT), ...).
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

  // Opens `path` for writing in place (truncating it), as the writer's own create would.
  [[nodiscard]] static Result<ReplacingFile> in_place(const std::string& path);

  File file_;
  File anchor_;              // keeps an unnamed temporary file alive until commit() names it
  std::string temp_path_;    // empty when writing in place, unnamed, or once committed
  std::string target_path_;
};

}  // namespace tervox::io
