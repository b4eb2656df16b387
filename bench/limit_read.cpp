// What the machine can do: the whole file read with positioned reads by several threads into
// fresh huge-page memory, the same work a load of large records cannot avoid. Prints the
// seconds taken (mapping and first touch included) and the peak RSS in KiB.
//
//   limit_read PATH [THREADS]   (THREADS: default the allowed cores, at most 8)

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

unsigned allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// VmHWM belongs to this process image; ru_maxrss would start from the parent's peak.
long peak_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: limit_read PATH [THREADS]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::min(allowed_cores(), 8u);

  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* raw = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  (void)::madvise(base, size, MADV_HUGEPAGE);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (;;) {
      const std::size_t offset = next.fetch_add(kChunk);
      if (offset >= size) return;
      std::size_t done = 0;
      const std::size_t n = std::min(kChunk, size - offset);
      while (done < n) {
        const ssize_t r = ::pread(fd, base + offset + done, n - done, static_cast<off_t>(offset + done));
        if (r <= 0) {
          failed = true;
          return;
        }
        done += static_cast<std::size_t>(r);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& h : helpers) h.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) {
    std::fprintf(stderr, "limit_read: read failed\n");
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, peak_rss_kib());
  return 0;
}
