#pragma once

// Positioned reads of large ranges spread over a few threads. One thread copying from the page
// cache into fresh memory reaches about a third of what the machine can move, so large records
// are collected first and then read together, in chunks of a few MiB that the threads take in
// file order. The threads are started by run() and joined before it returns, on success and
// on failure alike; they block every signal, so signals keep reaching the calling thread, which
// reads chunks too. A process allowed on one core reads everything on the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "io/error.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

// At most this many threads read at once, the calling thread included: beyond it the copy is
// bound by memory bandwidth and more threads only take cores from the rest of the process.
inline constexpr unsigned kMaxReadThreads = 8;
// Each thread takes this much at a time.
inline constexpr std::size_t kReadChunk = std::size_t{4} << 20;

// How many threads a parallel read may use: the cores this process may run on (its affinity
// mask), at most kMaxReadThreads, at least 1.
[[nodiscard]] unsigned read_thread_count();

class ParallelRead {
 public:
  explicit ParallelRead(const File& file) : file_(&file) {}

  // Queues a read of out.size() bytes at `offset` into `out`, which must stay valid until run()
  // returns. The caller has checked that the file holds the range.
  void add(std::span<std::byte> out, std::uint64_t offset);
  [[nodiscard]] bool empty() const { return ranges_.empty(); }
  [[nodiscard]] std::size_t queued() const { return ranges_.size(); }
  // Forgets the ranges queued after the first `count`: their memory is about to be dropped.
  void forget_after(std::size_t count);

  // Reads every queued range and clears the queue. On failure the error of the first failing
  // chunk in queue order is returned (short reads through eof_to_unexpected), as reading them one
  // after another would report it; the other threads stop taking chunks.
  [[nodiscard]] Result<void> run();

 private:
  struct Range {
    std::span<std::byte> out;
    std::uint64_t offset;
  };
  const File* file_;
  std::vector<Range> ranges_;
  std::uint64_t queued_bytes_ = 0;
};

}  // namespace tervox::io
