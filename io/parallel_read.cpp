#include "io/parallel_read.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>
#include <cerrno>
#include <optional>
#include <thread>

#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

// A thread is worth starting only for this much to read: below it, starting and joining it
// costs about what it saves.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{8} << 20;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Chunk {
  std::span<std::byte> out;
  std::uint64_t offset;
};

// What one thread saw fail: the chunk's position in file order and its error.
struct Failure {
  std::size_t chunk = kNone;
  std::optional<Error> error;
};

class Reading {
 public:
  Reading(const File& file, std::span<const Chunk> chunks) : file_(file), chunks_(chunks) {}

  // Takes chunks in order until none is left, a chunk before the next one has failed, or the
  // read was stopped. The calling thread (`asks`; the others block every signal) asks the
  // interrupt hook before each of its chunks, on the clock; when the hook says stop, every thread
  // stops taking chunks. Runs as a thread's whole body, so nothing may leave it: should a chunk's read
  // throw, that chunk fails as unreadable.
  void work(Failure& failure, bool asks) noexcept {
    for (;;) {
      if (stopped_.load(std::memory_order_relaxed)) return;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks_.size() || i > first_failed_.load(std::memory_order_relaxed)) return;
      if (asks && !continue_while_flowing()) {
        // Stopped: this chunk and every one still unread fail with it.
        stopped_.store(true, std::memory_order_relaxed);
        failure = Failure{i, Error::io(PlatformError::from_errno(EINTR, "pread"))};
        return;
      }
      const Chunk& c = chunks_[i];
      std::optional<Error> error;
      try {
        if (auto r = file_.read_exact_at(c.out, c.offset); !r) error = eof_to_unexpected(std::move(r.error()));
      } catch (...) {
        error = Error::io(PlatformError::from_errno(ENOMEM, "pread"));
      }
      if (error) {
        failure = Failure{i, std::move(error)};
        std::size_t seen = first_failed_.load(std::memory_order_relaxed);
        while (i < seen && !first_failed_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  }

 private:
  const File& file_;
  std::span<const Chunk> chunks_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failed_{kNone};
  std::atomic<bool> stopped_{false};
};

// Blocks every signal on the calling thread while it lives, so threads started meanwhile
// inherit a full mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

unsigned read_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cores = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(cores, 1, static_cast<int>(kMaxReadThreads)));
}

void ParallelRead::add(std::span<std::byte> out, std::uint64_t offset) {
  if (out.empty()) return;
  ranges_.push_back(Range{out, offset});
  queued_bytes_ += out.size();
}

void ParallelRead::forget_after(std::size_t count) {
  while (ranges_.size() > count) {
    queued_bytes_ -= ranges_.back().out.size();
    ranges_.pop_back();
  }
}

Result<void> ParallelRead::run() {
  std::vector<Chunk> chunks;
  chunks.reserve(static_cast<std::size_t>(queued_bytes_ / kReadChunk) + ranges_.size());
  for (const Range& r : ranges_) {
    for (std::size_t done = 0; done < r.out.size(); done += kReadChunk) {
      const std::size_t n = std::min(kReadChunk, r.out.size() - done);
      chunks.push_back(Chunk{r.out.subspan(done, n), r.offset + done});
    }
  }
  const std::uint64_t wanted = (queued_bytes_ + kBytesPerThread - 1) / kBytesPerThread;
  ranges_.clear();
  queued_bytes_ = 0;
  if (chunks.empty()) return {};

  const unsigned count = static_cast<unsigned>(
      std::min<std::uint64_t>({read_thread_count(), chunks.size(), std::max<std::uint64_t>(wanted, 1)}));
  Reading reading(*file_, chunks);
  std::vector<Failure> failures(count);
  std::vector<std::thread> helpers;
  helpers.reserve(count - 1);
  {
    const SignalsBlocked blocked;
    for (unsigned t = 1; t < count; ++t) {
      try {
        helpers.emplace_back([&reading, &failures, t] { reading.work(failures[t], false); });
      } catch (...) {
        // No thread to be had (no resources, no memory for its state): the threads already
        // started and this one do the rest, and every started one is joined below.
        break;
      }
    }
  }
  reading.work(failures[0], true);
  for (std::thread& h : helpers) h.join();

  const auto first = std::min_element(failures.begin(), failures.end(),
                                      [](const Failure& a, const Failure& b) { return a.chunk < b.chunk; });
  if (first->chunk != kNone) return std::unexpected(std::move(*first->error));
  return {};
}

}  // namespace tervox::io
