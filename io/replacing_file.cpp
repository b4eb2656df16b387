#include "io/replacing_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> os_error(int code, const char* context) {
  return std::unexpected(Error::io(PlatformError::from_errno(code, context)));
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

// The target's folder with its trailing slash ("" for a bare name) and its base name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

Result<ReplacingFile> ReplacingFile::create(const std::string& path) {
  std::string target = path;
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace what the link names, not the link. A dangling link is written through in place.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
      auto file = File::create(path);
      if (!file) return std::unexpected(file.error());
      return ReplacingFile(std::move(*file), {}, path);
    }
    target = resolved.get();
    exists = ::stat(target.c_str(), &st) == 0;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    auto file = File::create(target);
    if (!file) return std::unexpected(file.error());
    return ReplacingFile(std::move(*file), {}, target);
  }
  auto [folder, base] = split_path(target);
  if (base.empty()) return os_error(EISDIR, "create");

  mode_t mode = 0666;
  if (exists) mode = st.st_mode & 07777;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temp = folder + "." + base + "." + random_suffix() + ".tmp";
    // A base name near NAME_MAX would make the temporary name too long; shorten its stem.
    if (temp.size() - folder.size() > NAME_MAX) temp = folder + ".tvox." + random_suffix() + ".tmp";
    int fd;
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    } while (fd < 0 && retry_after_interrupt());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_error(errno, "create");
    }
    File file(fd);
    // The replacement keeps the permissions of the file it replaces.
    if (exists && ::fchmod(fd, mode) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return os_error(code, "fchmod");
    }
    return ReplacingFile(std::move(file), std::move(temp), std::move(target));
  }
  return os_error(EEXIST, "create");
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      target_path_(std::move(other.target_path_)) {}

ReplacingFile::~ReplacingFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Result<void> ReplacingFile::commit() {
  if (temp_path_.empty()) return {};
  if (::rename(temp_path_.c_str(), target_path_.c_str()) != 0) return os_error(errno, "rename");
  temp_path_.clear();
  return {};
}

}  // namespace tervox::io
