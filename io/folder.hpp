#pragma once

// A folder opened once, and the steps done by name inside it (the *at calls). Every step then
// sees that one folder, whatever happens meanwhile to the path's other components or to the
// current directory, and a path as long as open() takes works, since the names used here are
// single components. Every call retries EINTR unless the interrupt hook says stop.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

// A path's folder part with its trailing slash ("" for a bare name) and its last component
// ("" when the path ends in a slash).
[[nodiscard]] std::pair<std::string, std::string> split_path(const std::string& path);

class Folder {
 public:
  // Opens `path` as a folder handle (O_PATH: only a place to look names up). "" is the current
  // directory. Errors: Io.
  [[nodiscard]] static Result<Folder> open(const std::string& path);

  // The folder `path` names, taken from this one (an absolute path from the root). Errors: Io.
  [[nodiscard]] Result<Folder> open_folder(const std::string& path) const;
  // What `name` is, without following a symbolic link; nullopt when nothing has that name.
  // Errors: Io.
  [[nodiscard]] Result<std::optional<struct stat>> entry(const std::string& name) const;
  // What `name` leads to, following symbolic links as open(2) does. Errors: Io.
  [[nodiscard]] Result<struct stat> target(const std::string& name) const;
  // Whether this folder is in the process file system (/proc), whose symbolic links name open
  // files, pipes and sockets rather than paths: their text ("pipe:[7]", "/tmp/x (deleted)") leads
  // nowhere, and only open(2) can follow them. Errors: Io.
  [[nodiscard]] Result<bool> in_process_file_system() const;
  // Follows the symbolic link `name` as open(2) would, and fails as open(2) would where the
  // system refuses to follow it (fs.protected_symlinks in a sticky folder, a nosymfollow mount, a
  // security module); a link naming nothing yet passes. Errors: Io.
  [[nodiscard]] Result<void> may_follow(const std::string& name) const;
  // The text of the symbolic link `name`. Errors: Io.
  [[nodiscard]] Result<std::string> link_text(const std::string& name) const;
  // open(2) of `name` with `flags` (O_CLOEXEC added). Errors: Io.
  [[nodiscard]] Result<File> open_file(const std::string& name, int flags, mode_t mode = 0) const;
  // A new file without a name (O_TMPFILE, read and write) in this folder. Errors: Io (EOPNOTSUPP
  // and the like where the file system has no unnamed files).
  [[nodiscard]] Result<File> open_unnamed(mode_t mode) const;
  // Gives the unnamed file `file` the name `name`; never replaces a name (EEXIST). Goes through
  // /proc/self/fd. Errors: Io.
  [[nodiscard]] Result<void> link(const File& file, const std::string& name) const;
  // Renames `from` over `to`, both in this folder. Errors: Io.
  [[nodiscard]] Result<void> rename(const std::string& from, const std::string& to) const;
  // Removes the file `name`; a failure is ignored (nothing to report it to).
  void remove(const std::string& name) const noexcept;

 private:
  explicit Folder(File handle) : handle_(std::move(handle)) {}

  File handle_;
};

}  // namespace tervox::io
