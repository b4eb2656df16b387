// The stream reader over a real socket (a Unix socket pair, or a loopback TCP connection, where it
// looks ahead), fed fuzzer-chosen bytes in fuzzer-chosen pieces, some of them first through a
// prefixed transport, with reads cut short, waits that time out and interrupts injected, and
// with the caller now and then reading a whole item of the stream itself between items. Items,
// errors and end positions must be those of a read of the same bytes from memory: nothing is read
// past an item that succeeds; a failing item may stop sooner, never later; an injected stop
// before an item's first byte leaves the reader as it was, one after it breaks the reader.
//
// Input: byte 0 flags (1 cross-machine, 2 TCP, 4 a prefix), byte 1 the prefix's length, byte 2
// the items 0 to 7 the caller reads itself (one bit each), byte 3 the length of the script that
// follows it, then the stream's bytes. Each call of the reader into the socket takes script
// bytes for its choices; an exhausted script chooses to feed all at once and nothing else.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/small_vector.hpp"
#include "io/posix_file.hpp"
#include "io/prefixed_read_transport.hpp"
#include "io/socket_test_support.hpp"
#include "io/stream_reader.hpp"
#include "io/transport.hpp"
#include "support/stream_items.hpp"

namespace {

using namespace tervox::io;
using namespace tervox::io::stream;
using tervox::fuzz::limits;
using tervox::fuzz::write_again;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Script {
  std::span<const std::uint8_t> bytes;
  std::uint8_t next() {
    if (bytes.empty()) return 0;
    const std::uint8_t b = bytes.front();
    bytes = bytes.subspan(1);
    return b;
  }
};

// Counts what a source hands out.
class Counted final : public ReadTransport {
 public:
  explicit Counted(std::unique_ptr<ReadTransport> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(std::span<std::byte> into) override {
    auto got = inner_->read(into);
    if (got) taken += *got;
    return got;
  }
  std::uint64_t taken = 0;

 private:
  std::unique_ptr<ReadTransport> inner_;
};

// The reading end of a socket whose writing end this feeds before each call, as the script says;
// once every byte went in, the writing end is shut, so no call waits for good.
class FedSocket final : public ReadTransport {
 public:
  FedSocket(int own, int peer, std::span<const std::byte> feed, Script& script)
      : own_(own), peer_(peer), inner_(File(own)), feed_(feed), script_(script) {}

  Result<std::size_t> read(std::span<std::byte> into) override {
    if (auto stop = before_call()) return std::unexpected(std::move(*stop));
    auto got = inner_.read(cut(into));
    if (got) taken += *got;
    return got;
  }
  Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override {
    if (auto stop = before_call()) return std::unexpected(std::move(*stop));
    tervox::core::SmallVector<std::span<std::byte>, 8> slices;
    std::size_t room = cut_ == 0 ? SIZE_MAX : cut_;
    for (const auto& slice : into) {
      if (room == 0) break;
      const std::size_t n = std::min(slice.size(), room);
      slices.push_back(slice.first(n));
      room -= n;
    }
    auto got = inner_.read_scattered(slices.all());
    if (got) taken += *got;
    return got;
  }
  bool go_on_after_partial_read() noexcept override {
    if ((script_.next() & 7) == 1 && injections_ > 0) {
      --injections_;
      injected = true;
      errno = EINTR;
      return false;  // as when a signal handler raised
    }
    return inner_.go_on_after_partial_read();
  }
  bool can_look_ahead() const override { return inner_.can_look_ahead(); }
  Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override {
    if (auto stop = before_call()) return std::unexpected(std::move(*stop));
    return inner_.peek(cut(into));
  }

  // Reads the next `n` bytes of the socket beside the reader, as a caller who reads an item of the
  // stream itself; false when they cannot all be had.
  bool take_beside(std::size_t n) {
    if (feed_.size() - taken < n) return false;
    std::vector<std::byte> out(n);
    std::size_t got = 0;
    while (got < n) {
      if (socket_empty()) feed(1);
      const ssize_t r = ::recv(own_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    taken += n;
    return true;
  }

  std::uint64_t taken = 0;  // bytes read (not looked at), by the reader or beside it
  bool injected = false;    // a stop was injected since last cleared

 private:
  int queued() const {
    int n = 0;
    return ::ioctl(own_, FIONREAD, &n) == 0 ? n : 0;
  }
  bool socket_empty() const { return queued() == 0; }
  void feed(std::size_t pieces) {
    for (; pieces > 0 && fed_ < feed_.size(); --pieces) {
      const std::uint8_t piece = script_.next();
      const std::size_t n = piece == 0 ? feed_.size() - fed_ : std::min<std::size_t>(feed_.size() - fed_, piece);
      const ssize_t sent = ::send(peer_, feed_.data() + fed_, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) break;
      fed_ += static_cast<std::size_t>(sent);
    }
    if (fed_ == feed_.size() && !shut_) shut_ = ::shutdown(peer_, SHUT_WR) == 0;
  }
  // Feeds, chooses a cut, and may stop the call as a wait that timed out.
  std::optional<Error> before_call() {
    const std::uint8_t op = script_.next();
    const bool empty = socket_empty();
    if ((op & 0x30) == 0x30 && empty && fed_ < feed_.size() && injections_ > 0) {
      --injections_;
      injected = true;
      return Error::io(PlatformError::timed_out("poll"));
    }
    const std::size_t more = (op & 3) == 3 ? SIZE_MAX : op & 3;
    feed(std::max<std::size_t>(more, empty ? 1 : 0));
    switch ((op >> 2) & 3) {
      case 1: cut_ = 1; break;
      case 2: cut_ = 1 + script_.next() % 32; break;
      default: cut_ = 0;
    }
    return std::nullopt;
  }
  std::span<std::byte> cut(std::span<std::byte> into) const {
    return cut_ == 0 ? into : into.first(std::min(into.size(), cut_));
  }

  int own_;
  int peer_;
  FileReadTransport inner_;
  std::span<const std::byte> feed_;
  Script& script_;
  std::size_t fed_ = 0;
  bool shut_ = false;
  std::size_t cut_ = 0;
  int injections_ = 8;
};

struct Outcome {
  enum Kind { Item, End, Failure } kind;
  std::vector<std::byte> bytes;  // an item as the writer writes it again
  std::optional<Error> error;
  std::uint64_t end;  // bytes consumed after it
};

std::vector<Outcome> read_from_memory(std::span<const std::byte> bytes, bool cross_machine) {
  auto owned = std::make_unique<Counted>(std::make_unique<MemoryReadTransport>(std::vector(bytes.begin(), bytes.end())));
  Counted& source = *owned;
  StreamReader reader(std::move(owned), limits(cross_machine));
  std::vector<Outcome> out;
  while (true) {
    auto item = reader.next_item();
    if (!item) {
      out.push_back({Outcome::Failure, {}, item.error(), source.taken});
      return out;
    }
    if (!*item) {
      out.push_back({Outcome::End, {}, std::nullopt, source.taken});
      return out;
    }
    out.push_back({Outcome::Item, write_again(**item, cross_machine), std::nullopt, source.taken});
  }
}

// fds[1] is read, fds[0] written; a TCP connection ends in a reset, leaving nothing to linger.
bool socket_pair(bool tcp, int fds[2]) {
  if (!tcp) return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
  if (!tervox::io::testing::loopback_pair(fds)) return false;
  const linger reset{1, 0};
  for (int i = 0; i < 2; ++i) (void)::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 4;
  if (size < kHeader) return 0;
  const bool cross_machine = (data[0] & 1) != 0;
  const bool tcp = (data[0] & 2) != 0;
  const std::uint8_t beside = data[2];
  const std::size_t script_size = std::min<std::size_t>(data[3], size - kHeader);
  Script script{std::span(data + kHeader, script_size)};
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data) + kHeader + script_size,
                                          size - kHeader - script_size);
  const std::size_t prefix_size = (data[0] & 4) != 0 ? std::min<std::size_t>(data[1], stream.size()) : 0;
  const std::vector<Outcome> want = read_from_memory(stream, cross_machine);

  int fds[2];
  if (!socket_pair(tcp, fds)) return 0;
  const int big = 1 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto fed_owned = std::make_unique<FedSocket>(fds[1], fds[0], stream.subspan(prefix_size), script);
  FedSocket& fed = *fed_owned;
  const PrefixedReadTransport* prefixed = nullptr;
  std::unique_ptr<ReadTransport> transport = std::move(fed_owned);
  if (prefix_size > 0) {
    auto p = std::make_unique<PrefixedReadTransport>(std::vector(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(prefix_size)),
                                                     std::move(transport));
    prefixed = p.get();
    transport = std::move(p);
  }
  const auto consumed = [&] { return fed.taken + (prefixed ? prefixed->prefix_taken() : 0); };
  {
    StreamReader reader(std::move(transport), limits(cross_machine));
    std::uint64_t before = 0;
    for (std::size_t i = 0;;) {
      // The caller reads the next item itself when told, once the prefix is used up.
      if (want[i].kind == Outcome::Item && i < 8 && ((beside >> i) & 1) != 0 &&
          (prefixed == nullptr || prefixed->prefix_taken() == prefixed->prefix_size())) {
        require(fed.take_beside(static_cast<std::size_t>(want[i].end - before)));
        before = want[i].end;
        ++i;
        continue;
      }
      fed.injected = false;
      auto got = reader.next_item();
      const std::uint64_t at = consumed();
      const Outcome& w = want[i];
      if (!got && fed.injected) {
        if (reader.broken() == nullptr) {
          require(at == before);  // stopped before the item's first byte: nothing taken
          continue;
        }
        // Stopped part-way: nothing past the item was read, and the reader stays broken.
        require(w.kind != Outcome::End && at > before && at <= w.end);
        auto again = reader.next_item();
        require(!again && again.error() == got.error());
        break;
      }
      if (w.kind == Outcome::Item) {
        require(got && *got && at == w.end && write_again(**got, cross_machine) == w.bytes);
        before = at;
        ++i;
        continue;
      }
      if (w.kind == Outcome::End) {
        require(got && !*got && at == w.end);
      } else {
        // A failing item may stop sooner than from memory, where its bytes came all at once (a
        // header's magic is checked as soon as its four bytes are in).
        require(!got && got.error() == *w.error && at > before && at <= w.end && reader.broken() != nullptr);
      }
      break;
    }
  }
  ::close(fds[0]);
  return 0;
}
