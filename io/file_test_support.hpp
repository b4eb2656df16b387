#pragma once

// Helpers for the container tests: descriptors of chosen buffer sizes, composite heads,
// temporary paths, in-memory files and whole-file reads.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/descriptor.hpp"
#include "io/posix_file.hpp"

namespace tervox::io::testing {

// A uint8 tensor of shape [sizes[0]] with one buffer entry per size.
inline core::TensorDescriptor tensor_descriptor(std::vector<std::uint64_t> sizes) {
  std::vector<core::BufferHandle> table;
  for (std::uint64_t s : sizes)
    table.push_back(*core::BufferHandle::create(s, 64, core::DeviceKind::Cpu, core::SyncMode::ProducerSynced));
  return *core::TensorDescriptor::create(1, 0, core::ElementKind::Uint8, {sizes.empty() ? 0 : sizes[0]}, 0,
                                         core::RowMajorLayout{}, std::move(table), std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
}

// A group composite head of shape [4] declaring `members` members.
inline core::TensorDescriptor group_head(std::uint32_t members) {
  return *core::TensorDescriptor::create(1, 0, core::ElementKind::Uint8, {4}, 0,
                                         core::CompositeLayout{core::CompositionRule::group(), members}, {},
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

inline std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 31 + seed * 17 + 1);
  return v;
}

// A fresh path under the test temp dir, removed on destruction.
class TempPath {
 public:
  TempPath() {
    std::string tmpl = ::testing::TempDir() + "container_XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~TempPath() { ::unlink(path_.c_str()); }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// A fresh folder under the test temp dir, removed with its entries on destruction. path() ends
// in "/", and is empty when the folder could not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem) {
    std::string tmpl = ::testing::TempDir() + stem + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl + "/";
  }
  ~TempFolder() {
    if (path_.empty()) return;
    for (const std::string& name : entries()) ::unlink((path_ + name).c_str());
    ::rmdir(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

inline std::vector<std::byte> read_whole(const std::string& path) {
  auto f = File::open_read(path);
  std::vector<std::byte> out(static_cast<std::size_t>(*f->size()));
  (void)f->read_exact(out);
  return out;
}

// A file holding `bytes`, opened for reading.
inline File memory_file(std::span<const std::byte> bytes) {
  File f(::memfd_create("container_test", MFD_CLOEXEC));
  (void)f.write_all(bytes);
  return f;
}

}  // namespace tervox::io::testing
