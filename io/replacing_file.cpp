#include "io/replacing_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "io/file_copy.hpp"
#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> os_error(int code, const char* context) {
  return std::unexpected(Error::io(PlatformError::from_errno(code, context)));
}

int os_code(const Error& error) {
  const PlatformError* platform = error.platform_error();
  return platform != nullptr ? platform->os_code() : 0;
}

// A name no other writer picks: 64 random bits, in hexadecimal.
std::string random_suffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // Without the random source a clash is still refused by O_EXCL; the caller retries.
    bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^ reinterpret_cast<std::uintptr_t>(&bits);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (char& c : out) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

// A fresh unique name beside the target `name`.
std::string temp_name(const std::string& name) {
  std::string temp = "." + name + "." + random_suffix() + ".tmp";
  // A name near NAME_MAX would make the temporary name too long; shorten its stem.
  if (temp.size() > NAME_MAX) temp = ".tvox." + random_suffix() + ".tmp";
  return temp;
}

// A folder that refuses a new file, where an existing target may still be writable.
bool refuses_new_file(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// A rename the folder refuses for this name, though the file it names may still be written: a
// file mounted there (EBUSY, or EXDEV), another user's file in a sticky folder (EPERM, EACCES).
bool refuses_rename(int code) { return code == EBUSY || code == EXDEV || code == EPERM || code == EACCES; }

// More links in a row than this is a loop, as the system counts.
constexpr int kMaxLinks = 40;
// Times the target may turn out to have changed between looking at it and opening it.
constexpr int kMaxRetakes = 8;
// Attempts at a fresh temporary name before giving up.
constexpr int kNameAttempts = 64;

// Gives the replacement the old file's owner and group. False when the process may not (the
// old file is another user's, or its group is one the caller is not in): a rename would then take
// the file from them. Done before the mode is set, since a change of owner clears the
// set-user-ID bit.
Result<bool> take_owner(const File& replacement, const struct stat& old) {
  if (::fchown(replacement.fd(), old.st_uid, old.st_gid) == 0) return true;
  if (errno != EPERM) return os_error(errno, "fchown");
  // A file system that keeps no owners (one mounted with fixed ones) refuses any change, but the
  // new file already has the old one's.
  struct stat now {};
  if (::fstat(replacement.fd(), &now) != 0) return os_error(errno, "fstat");
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid;
}

// The replacement keeps the extended attributes and permissions of the file it replaces. The mode
// goes last, since setting the attributes may change it (an ACL's mask is its group bits).
Result<void> keep_attributes(const File& old_file, const struct stat& st, const File& replacement) {
  TERVOX_CHECK(copy_extended_attributes(old_file, replacement));
  if (::fchmod(replacement.fd(), st.st_mode & 07777) != 0) return os_error(errno, "fchmod");
  return {};
}

// A named file of our own in `folder`, read and write, mode `mode`. Errors: Io.
Result<std::pair<File, std::string>> named_file(const Folder& folder, const std::string& stem, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temp_name(stem);
    auto file = folder.open_file(name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (file) return std::pair{std::move(*file), std::move(name)};
    if (os_code(file.error()) != EEXIST) return std::unexpected(file.error());
  }
  return os_error(EEXIST, "open");
}

// A file without a name in `folder` to hold the new bytes until they are copied: unnamed where
// the file system allows it, else named and removed at once. Errors: Io.
Result<File> scratch_file_in(const Folder& folder) {
  auto unnamed = folder.open_unnamed(0600);
  if (unnamed || is_interruption(unnamed.error()) || refuses_new_file(os_code(unnamed.error()))) return unnamed;
  auto named = named_file(folder, "tvox", 0600);
  if (!named) return std::unexpected(named.error());
  folder.remove(named->second);
  return std::move(named->first);
}

// Steps taken in the system's temporary folder, named in their errors: a full or missing one
// must not pass for the target's own file system.
struct TemporaryFolder {
  const char* path;
  const char* opening;
  const char* making;
  const char* writing;
};
constexpr TemporaryFolder kTmpdir{nullptr, "opening $TMPDIR", "making a scratch file in $TMPDIR",
                                  "writing the new file in $TMPDIR"};
constexpr TemporaryFolder kTmp{"/tmp", "opening /tmp", "making a scratch file in /tmp", "writing the new file in /tmp"};

// Where a target's folder refuses a new file (with `refused`; 0 when there is no such folder), the
// step `step` in the temporary folder failed with `error`.
Error failed_elsewhere(const Error& error, int refused, const char* step) {
  const PlatformError* platform = error.platform_error();
  if (platform == nullptr || platform->kind() != PlatformError::Kind::Os || is_interruption(error)) return error;
  if (refused == 0) return Error::io(PlatformError::in_step(step, platform->os_code(), "open"));
  return Error::io(PlatformError::after_refusal("a new file in the target's folder", refused, platform->os_code(),
                                                "open", step));
}

// The scratch file of a target written in place: on the target's file system where its folder
// (`beside`, when there is one) allows a new file, else in the system's temporary folder, whose
// steps `*elsewhere` names then (nullptr otherwise). `*refused`: the folder's refusal, or 0.
Result<File> scratch_file(const Folder* beside, const TemporaryFolder** elsewhere, int* refused) {
  *elsewhere = nullptr;
  *refused = 0;
  if (beside != nullptr) {
    auto here = scratch_file_in(*beside);
    if (here || !refuses_new_file(os_code(here.error()))) return here;
    *refused = os_code(here.error());
  }
  const char* tmpdir = ::secure_getenv("TMPDIR");
  const TemporaryFolder& folder = tmpdir != nullptr && tmpdir[0] == '/' ? kTmpdir : kTmp;
  auto opened = Folder::open(folder.path != nullptr ? folder.path : tmpdir);
  if (!opened) return std::unexpected(failed_elsewhere(opened.error(), *refused, folder.opening));
  auto made = scratch_file_in(*opened);
  if (!made) return std::unexpected(failed_elsewhere(made.error(), *refused, folder.making));
  *elsewhere = &folder;
  return made;
}

// Opens the existing target `name` for writing as open(path, "wb") would, without truncating it:
// O_CREAT, so that the system refuses what it refuses such an open (fs.protected_regular: a
// file another user planted in a sticky world-writable folder), with the same error.
Result<File> open_existing(const Folder& folder, const std::string& name, int flags) {
  return folder.open_file(name, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | flags, 0666);
}

// The descriptor of this process that the link name `name` of a process file system folder
// would name, when it is open on the file `st` describes.
std::optional<int> descriptor_on(const std::string& name, const struct stat& st) {
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int fd = std::atoi(name.c_str());
  struct stat own {};
  if (::fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) return std::nullopt;
  return fd;
}

// Where a path leads: the entry it finally names (nullopt: nothing yet), or a link only the
// system can follow (/proc/self/fd/1, which /dev/stdout names), left unfollowed.
struct Followed {
  std::optional<struct stat> st;
  bool kernel_link = false;
};

// Follows `name` in `folder` through symbolic links to what it finally names.
Result<Followed> follow_links(Folder& folder, std::string& name) {
  TERVOX_TRY(std::optional<struct stat> st, folder.entry(name));
  for (int hops = 0; st && S_ISLNK(st->st_mode); ++hops) {
    if (hops == kMaxLinks) return os_error(ELOOP, "open");
    TERVOX_TRY(bool kernel_link, folder.in_process_file_system());
    if (kernel_link) return Followed{st, true};
    // The link is followed by its text, but only where the system itself would follow it.
    TERVOX_CHECK(folder.may_follow(name));
    TERVOX_TRY(std::string text, folder.link_text(name));
    if (text.empty()) return os_error(ENOENT, "open");
    auto [link_folder, link_name] = split_path(text);
    if (!link_folder.empty()) {
      TERVOX_TRY(Folder next, folder.open_folder(link_folder));
      folder = std::move(next);
    }
    if (link_name.empty()) return os_error(EISDIR, "open");
    name = std::move(link_name);
    TERVOX_TRY(st, folder.entry(name));
  }
  return Followed{st, false};
}

}  // namespace

Result<ReplacingFile> ReplacingFile::create(const std::string& path) {
  if (path.empty()) return os_error(ENOENT, "create");  // as opening the empty path fails
  auto [folder_path, name] = split_path(path);
  if (name.empty()) return os_error(EISDIR, "create");  // as creating "x/" fails, whether x exists or not
  TERVOX_TRY(Folder folder, Folder::open(folder_path));
  for (int take = 0;; ++take) {
    TERVOX_TRY(Followed followed, follow_links(folder, name));
    if (followed.kernel_link) return through_kernel_link(std::move(folder), std::move(name));
    const std::optional<struct stat>& st = followed.st;
    if (!st) return renaming(std::move(folder), std::move(name), std::nullopt, nullptr);
    if (S_ISDIR(st->st_mode)) return os_error(EISDIR, "create");
    if (!S_ISREG(st->st_mode)) {
      // A device, FIFO or socket: neither renamed over nor copied into, but written as it goes.
      TERVOX_TRY(File file, folder.open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
      return ReplacingFile(Way::Direct, std::move(folder), std::move(name), std::move(file));
    }
    // A rename replaces a file whatever its permissions (and makes another user's file the
    // caller's): refuse one the caller could not open for writing, with the error opening it
    // gives. Opening without truncating changes nothing. It must be the file looked at: not a
    // link put in its place meanwhile (ELOOP), nor anything but a regular file.
    auto opened = open_existing(folder, name, O_NOFOLLOW);
    if (!opened && os_code(opened.error()) == ELOOP && take < kMaxRetakes) continue;
    if (!opened) return std::unexpected(opened.error());
    struct stat now {};
    if (::fstat(opened->fd(), &now) != 0) return os_error(errno, "fstat");
    if (!S_ISREG(now.st_mode) || now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
      // Another file took the name meanwhile (or the one looked at went, and the open made one):
      // look again.
      if (take < kMaxRetakes) continue;
      return os_error(EAGAIN, "create");
    }
    // Other hard links would keep the old bytes after a rename.
    if (now.st_nlink > 1) return in_place(std::move(folder), std::move(name), std::move(*opened));
    return renaming(std::move(folder), std::move(name), std::move(*opened), &now);
  }
}

Result<ReplacingFile> ReplacingFile::through_kernel_link(Folder folder, std::string name) {
  // What the link leads to has no name to rename over (a pipe, a deleted file, a memfd) or none
  // that can be told: a regular file is written in place, anything else as it goes.
  TERVOX_TRY(struct stat st, folder.target(name));
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR, "create");
  if (S_ISSOCK(st.st_mode)) {
    // A socket cannot be opened by its link (ENXIO), but a descriptor of ours on that very socket
    // (/proc/self/fd/N names descriptor N) can be written.
    if (auto own = descriptor_on(name, st)) {
      TERVOX_TRY(File file, File::duplicate(*own));
      return ReplacingFile(Way::Direct, std::move(folder), std::move(name), std::move(file));
    }
  }
  if (S_ISREG(st.st_mode)) {
    TERVOX_TRY(File file, open_existing(folder, name, 0));
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0) return os_error(errno, "fstat");
    if (S_ISREG(now.st_mode)) return in_place(std::move(folder), std::move(name), std::move(file), false);
  }
  TERVOX_TRY(File file, folder.open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  return ReplacingFile(Way::Direct, std::move(folder), std::move(name), std::move(file));
}

Result<ReplacingFile> ReplacingFile::renaming(Folder folder, std::string name, std::optional<File> old_file,
                                              const struct stat* old_stat) {
  const bool exists = old_file.has_value();
  const mode_t new_mode = exists ? 0600 : 0666;  // 0666 less the umask for a new file
  std::optional<File> file;
  std::string temp;
  // An unnamed file, named only once complete: a killed save leaves nothing behind. Naming it
  // goes through /proc/self/fd, so without /proc the named temporary file is used.
  if (::access("/proc/self/fd", X_OK) == 0) {
    auto unnamed = folder.open_unnamed(new_mode);
    if (unnamed) {
      file = std::move(*unnamed);
    } else {
      const int code = os_code(unnamed.error());
      if (is_interruption(unnamed.error())) return std::unexpected(unnamed.error());  // stopped: nothing else is tried
      if (refuses_new_file(code)) {
        if (!exists) return std::unexpected(unnamed.error());
        return in_place(std::move(folder), std::move(name), std::move(*old_file));
      }
      // EOPNOTSUPP, EISDIR, EINVAL: the file system has no unnamed files; a named one follows.
    }
  }
  if (!file) {
    auto named = named_file(folder, name, new_mode);
    if (!named) {
      if (!exists || !refuses_new_file(os_code(named.error()))) return std::unexpected(named.error());
      return in_place(std::move(folder), std::move(name), std::move(*old_file));
    }
    file = std::move(named->first);
    temp = std::move(named->second);
  }
  if (exists) {
    auto owned = take_owner(*file, *old_stat);
    if (!owned || !*owned) {
      if (!temp.empty()) folder.remove(temp);
      if (!owned) return std::unexpected(owned.error());
      return in_place(std::move(folder), std::move(name), std::move(*old_file));
    }
  }
  auto own = File::duplicate(file->fd());
  ReplacingFile out(Way::Rename, std::move(folder), std::move(name), std::move(*file));
  out.temp_name_ = std::move(temp);  // removed by the destructor should anything below fail
  if (!own) return std::unexpected(own.error());
  out.new_file_ = std::move(*own);
  if (exists) TERVOX_CHECK(keep_attributes(*old_file, *old_stat, out.new_file_));
  return out;
}

Result<ReplacingFile> ReplacingFile::in_place(Folder folder, std::string name, File target, bool scratch_beside) {
  const TemporaryFolder* elsewhere = nullptr;
  int refused = 0;
  TERVOX_TRY(File scratch, scratch_file(scratch_beside ? &folder : nullptr, &elsewhere, &refused));
  TERVOX_TRY(File own, File::duplicate(scratch.fd()));
  ReplacingFile out(Way::InPlace, std::move(folder), std::move(name), std::move(scratch));
  out.new_file_ = std::move(own);
  out.target_ = std::move(target);
  if (elsewhere != nullptr) {
    out.writing_elsewhere_ = elsewhere->writing;
    out.refused_here_ = refused;
  }
  return out;
}

Error ReplacingFile::while_writing(Error error) const {
  if (writing_elsewhere_ == nullptr) return error;
  return failed_elsewhere(error, refused_here_, writing_elsewhere_);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : way_(other.way_),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      new_file_(std::move(other.new_file_)),
      target_(std::move(other.target_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      writing_elsewhere_(other.writing_elsewhere_),
      refused_here_(other.refused_here_) {}

ReplacingFile::~ReplacingFile() {
  if (!temp_name_.empty()) folder_.remove(temp_name_);
}

Result<void> ReplacingFile::commit() {
  switch (way_) {
    case Way::Direct:
      return {};
    case Way::InPlace:
      TERVOX_CHECK(overwrite_in_place(target_, new_file_));
      return target_.close();
    case Way::Rename:
      return rename_or_write_in_place();
  }
  return {};
}

Result<void> ReplacingFile::rename_or_write_in_place() {
  // The last moment a stop leaves the old file: a signal that came during the last writes, which
  // no ask on the clock has seen, stops the save here rather than after it replaced the file.
  const auto written = new_file_.size();
  if (!continue_before_last_step(written ? *written : UINT64_MAX)) return os_error(EINTR, "rename");
  // Name an unnamed file beside the target (a link never replaces a name), then rename.
  for (int attempt = 0; attempt < kNameAttempts && temp_name_.empty(); ++attempt) {
    std::string temp = temp_name(name_);
    auto linked = folder_.link(new_file_, temp);
    if (linked) {
      temp_name_ = std::move(temp);
    } else if (os_code(linked.error()) != EEXIST) {
      return linked;
    }
  }
  if (temp_name_.empty()) return os_error(EEXIST, "link");
  auto renamed = folder_.rename(temp_name_, name_);
  if (renamed) {
    temp_name_.clear();
    return {};
  }
  const int refused = os_code(renamed.error());
  if (is_interruption(renamed.error()) || !refuses_rename(refused)) return renamed;

  // The folder will not give the name to another file, but the file it names may be written.
  folder_.remove(temp_name_);
  temp_name_.clear();
  const auto failed = [&](int code) {
    return std::unexpected(Error::io(PlatformError::after_refusal("rename", refused, code, "rename")));
  };
  // The name may have been taken meanwhile by a file another user planted: opened as open(path,
  // "wb") would open it, so that the system refuses what it refuses there.
  auto target = open_existing(folder_, name_, O_NOFOLLOW);
  if (!target) return failed(os_code(target.error()));
  struct stat st {};
  if (::fstat(target->fd(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return renamed;
  if (auto written = overwrite_in_place(*target, new_file_); !written) return failed(os_code(written.error()));
  if (auto closed = target->close(); !closed) return failed(os_code(closed.error()));
  return {};
}

}  // namespace tervox::io
