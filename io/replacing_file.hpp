#pragma once

// A file written whole before it takes the place of its target, so that a failed save leaves an
// existing target as it was.
//
// The path is resolved once: its folder is opened, and every later step (the checks, the new
// file, the rename) goes by name relative to that folder. A symbolic link is followed to the
// file it names, which is replaced while the link stays; a link naming nothing yet makes that
// file. A link of the process file system (/proc/self/fd/N, and /dev/stdout through it) names an
// open file, pipe or socket, not a path: it is left to the system to follow. Three ways, chosen
// by what the target is:
// - Rename: the new file is written beside the target (unnamed where the file system allows it
//   and /proc is mounted to name it by, so a killed save leaves nothing; otherwise under a fresh
//   unique name, O_EXCL, which a killed save leaves behind), takes the old
//   file's owner and group, mode and extended attributes (ACLs included), and is renamed over the
//   target once complete.
// - In place, for a file whose other hard links would keep the old bytes after a rename, for one
//   whose owner or group the caller cannot give a new file (another user's file it may write),
//   for an existing file in a folder that refuses new files, for a name the folder will not rename
//   over (a file mounted there), and for a regular file reached through a link of the process
//   file system (it may have no name at all, as a deleted file or a memfd): the complete new file is
//   written to an unnamed scratch file first (beside the target, or in the system's temporary
//   folder when the target's folder refuses one), then room for it is reserved on the target's
//   file system and it is copied over the target (overwrite_in_place). A failure before the copy
//   leaves the target as it was.
// - Direct, for what a rename cannot replace and a copy cannot rewrite (devices such as
//   /dev/null, FIFOs, sockets): written as it goes, as creating it for writing would. No socket
//   can be opened (ENXIO): one reached through /proc/self/fd/N is written through descriptor N.
// An existing target that the caller could not open for writing, or that the system refuses to
// an O_CREAT open (fs.protected_regular), is refused before anything is written.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "io/error.hpp"
#include "io/folder.hpp"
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
  // Removes a named new file unless commit() succeeded; an unnamed one vanishes by itself.
  ~ReplacingFile();

  // The file to write; taken once, by the writer.
  [[nodiscard]] File take_file() { return std::move(file_); }
  // An error met writing the file taken, saying so where that file is a scratch file in the
  // system's temporary folder (a full $TMPDIR is not the target's file system).
  [[nodiscard]] Error while_writing(Error error) const;
  // After the written file was closed: puts it in the target's place. When the folder refuses
  // the rename, the target is written in place instead; should that fail too, the error names
  // both (PlatformError::after_refusal). Errors: Io.
  [[nodiscard]] Result<void> commit();

 private:
  enum class Way : std::uint8_t { Rename, InPlace, Direct };

  ReplacingFile(Way way, Folder folder, std::string name, File file)
      : way_(way), folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}

  // `old_file`: the existing target opened for writing, with its status `old_stat`.
  [[nodiscard]] static Result<ReplacingFile> renaming(Folder folder, std::string name, std::optional<File> old_file,
                                                      const struct stat* old_stat);
  // `scratch_beside`: the new bytes may wait in the target's folder (false: the folder is not a
  // place for files, as /proc/self/fd is not).
  [[nodiscard]] static Result<ReplacingFile> in_place(Folder folder, std::string name, File target,
                                                      bool scratch_beside = true);
  // `name` in `folder` is a link of the process file system (Folder::in_process_file_system).
  [[nodiscard]] static Result<ReplacingFile> through_kernel_link(Folder folder, std::string name);
  [[nodiscard]] Result<void> rename_or_write_in_place();

  Way way_;
  Folder folder_;          // the target's folder, opened once
  std::string name_;       // the target's name in it
  File file_;              // what the writer writes
  File new_file_;          // our own descriptor of the new file: keeps an unnamed one alive, and is read to copy it
  File target_;            // in place: the target, opened for writing
  std::string temp_name_;  // a named new file in the folder; empty when unnamed or once committed
  const char* writing_elsewhere_ = nullptr;  // the scratch file's step text, when it is in the temporary folder
  int refused_here_ = 0;                     // then: how the target's folder refused it (0: it has none)
};

}  // namespace tervox::io
