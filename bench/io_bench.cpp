// Container writer and reader against bare POSIX calls moving the same tensor bytes.
//
// Per case (64 tensors of 16 MiB; 10,000 tensors of 256 bytes), each iteration times:
//   write:      create, FileWriter, write_tensor per tensor, finish, close
//   bare write: create, one write() per tensor payload, close
//   read:       FileReader::open, read_tensor per name (each result dropped after use)
//   bare read:  open, one pread() per tensor payload at its data offset into one reused buffer
// The reader's blocks come from its own allocator (huge-page advised); each is dropped before
// the next read, as a consumer that copies tensors out would. Ratios are bare time / our time
// of the medians, so 1.0 means as fast as the bare calls.
//
// Usage: io_bench DIR [iterations]. Prints one line per measurement, then
// "read_ratio=R write_ratio=W" for the large case.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/descriptor.hpp"
#include "io/file_reader.hpp"
#include "io/file_writer.hpp"

namespace {

using namespace tervox;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "io_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(io::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}
void check(io::Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
}

// Source bytes, touched once up front so first-touch faults stay out of every timing.
struct Source {
  explicit Source(std::size_t n) : size(n) {
    const std::size_t huge = std::size_t{2} << 20;
    const std::size_t mapped = (n + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, mapped);
    if (!p) die("source allocation");
    ::madvise(p, mapped, MADV_HUGEPAGE);
    data = static_cast<std::byte*>(p);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::byte>(i * 131 + 7);
  }
  ~Source() { std::free(data); }
  std::byte* data;
  std::size_t size;
};

core::TensorDescriptor make_descriptor(std::uint64_t bytes) {
  auto handle = core::BufferHandle::create(bytes, 64, core::DeviceKind::Cpu, core::SyncMode::ProducerSynced);
  if (!handle) die(handle.error().display());
  auto d = core::TensorDescriptor::create(core::kDescriptorMajor, core::kDescriptorMinor, core::ElementKind::Uint8,
                                          {bytes}, 0, core::RowMajorLayout{}, {*handle}, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  if (!d) die(d.error().display());
  return std::move(*d);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double write, bare_write, read, bare_read;
};

Figures run_case(const char* label, std::size_t count, std::size_t bytes, const std::string& dir, int iterations) {
  const Source src(bytes);
  const core::TensorDescriptor descriptor = make_descriptor(bytes);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("tensor." + std::to_string(i));
  const std::string container = dir + "/io_bench_container.tvox";
  const std::string bare = dir + "/io_bench_bare.bin";
  const std::span<const std::byte> payload(src.data, bytes);
  const std::span<const std::span<const std::byte>> slices(&payload, 1);

  std::vector<double> w, bw, r, br;
  std::vector<std::uint64_t> offsets;
  std::vector<std::byte> scratch(bytes);  // the bare read's reused destination
  std::memset(scratch.data(), 0, scratch.size());
  std::uint64_t sink = 0;
  for (int it = 0; it < iterations; ++it) {
    // The old files go first, outside the timings: truncating a file whose pages are still
    // being written back would time the disk, not the writer.
    ::unlink(container.c_str());
    ::unlink(bare.c_str());
    auto write_container = [&] {
      const auto t0 = Clock::now();
      auto writer = check(io::FileWriter::create(check(io::File::create(container), "create")), "writer");
      for (std::size_t i = 0; i < count; ++i) check(writer.write_tensor(names[i], descriptor, slices), "write_tensor");
      offsets.clear();
      for (const auto& e : writer.entries()) offsets.push_back(e.data_offset);
      io::File f = check(std::move(writer).finish({}), "finish");
      check(f.close(), "close");
      w.push_back(seconds_since(t0));
    };
    auto write_bare = [&] {
      const auto t0 = Clock::now();
      io::File f = check(io::File::create(bare), "create");
      for (std::size_t i = 0; i < count; ++i) check(f.write_all(payload), "write");
      check(f.close(), "close");
      bw.push_back(seconds_since(t0));
    };
    // Alternate which goes first, so neither always meets the other's leftover writeback.
    if (it % 2 == 0) {
      write_container();
      write_bare();
    } else {
      write_bare();
      write_container();
    }
    {
      const auto t0 = Clock::now();
      const auto reader = check(io::FileReader::open(check(io::File::open_read(container), "open")), "open");
      for (const auto& name : names) {
        const io::FileTensor t = check(reader.read_tensor(name), "read_tensor");
        sink += std::to_integer<std::uint64_t>(t.buffers[0].data()[bytes - 1]);
      }
      r.push_back(seconds_since(t0));
    }
    {
      const auto t0 = Clock::now();
      const io::File f = check(io::File::open_read(container), "open");
      for (std::size_t i = 0; i < count; ++i) {
        check(f.read_exact_at(scratch, offsets[i]), "pread");
        sink += std::to_integer<std::uint64_t>(scratch[bytes - 1]);
      }
      br.push_back(seconds_since(t0));
    }
  }
  ::unlink(container.c_str());
  ::unlink(bare.c_str());
  if (sink == 42) std::puts("");  // keeps the reads observable

  const Figures f{median(w), median(bw), median(r), median(br)};
  const double mib = static_cast<double>(count) * static_cast<double>(bytes) / (1 << 20);
  std::printf("%s: %zu tensors x %zu bytes (%.0f MiB), median of %d\n", label, count, bytes, mib, iterations);
  std::printf("  write       %8.2f ms  %8.0f MiB/s\n", f.write * 1e3, mib / f.write);
  std::printf("  bare write  %8.2f ms  %8.0f MiB/s\n", f.bare_write * 1e3, mib / f.bare_write);
  std::printf("  read        %8.2f ms  %8.0f MiB/s\n", f.read * 1e3, mib / f.read);
  std::printf("  bare read   %8.2f ms  %8.0f MiB/s\n", f.bare_read * 1e3, mib / f.bare_read);
  std::printf("  read_ratio=%.3f write_ratio=%.3f\n", f.bare_read / f.read, f.bare_write / f.write);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: io_bench DIR [iterations]");
  const std::string dir = argv[1];
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 7;
  run_case("small", 10000, 256, dir, iterations);
  const Figures large = run_case("large", 64, std::size_t{16} << 20, dir, iterations);
  std::printf("read_ratio=%.3f write_ratio=%.3f\n", large.bare_read / large.read, large.bare_write / large.write);
  return 0;
}
