// A container opened from arbitrary bytes either fails with an error or opens; every entry of an
// opened one then reads as a tensor or composite, or fails with an error. Nothing may crash,
// leak or allocate beyond what the bytes could hold: a load that reads each record once (one
// RecordsRead over every name) reads no more buffer bytes than the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "io/file_reader.hpp"

namespace {

// An in-memory file, so reads exercise the same positioned-read path as real files.
tervox::io::File memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("container_read_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  tervox::io::File f(fd);
  if (!f.write_all({reinterpret_cast<const std::byte*>(data), size})) std::abort();
  return f;
}

std::uint64_t buffer_bytes(const tervox::io::FileTensor& t) {
  std::uint64_t sum = 0;
  for (const auto& block : t.buffers) sum += block.size();
  return sum;
}

std::uint64_t buffer_bytes(const tervox::io::FileItem& item) {
  if (const auto* t = std::get_if<tervox::io::FileTensor>(&item.item)) return buffer_bytes(*t);
  std::uint64_t sum = 0;
  for (const auto& m : std::get<tervox::io::FileComposite>(item.item).members) sum += buffer_bytes(m);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervox::io;
  auto reader = FileReader::open(memory_file(data, size));
  if (!reader) {
    (void)reader.error().display();
    return 0;
  }
  for (const KvPair& pair : reader->kv_pairs()) (void)pair.first.size();
  for (std::string_view name : reader->tensor_names()) {
    auto descriptor = reader->read_descriptor(name);
    if (!descriptor) {
      (void)descriptor.error().display();
      continue;
    }
    auto tensor = reader->read_tensor(name);
    if (tensor) {
      const auto& table = tensor->descriptor.buffers();
      if (tensor->buffers.size() != table.size()) std::abort();
      for (std::size_t i = 0; i < table.size(); ++i)
        if (tensor->buffers[i].size() != table[i].byte_size) std::abort();
    } else {
      (void)tensor.error().display();
    }
    auto composite = reader->read_composite(name);
    if (!composite) (void)composite.error().display();
  }
  RecordsRead records;
  std::uint64_t loaded = 0;
  for (std::string_view name : reader->tensor_names()) {
    if (auto t = reader->read_tensor(name, &records)) loaded += buffer_bytes(*t);
    if (auto c = reader->read_composite(name, &records)) loaded += buffer_bytes(FileItem{std::move(*c)});
  }
  if (loaded > size) std::abort();
  return 0;
}
