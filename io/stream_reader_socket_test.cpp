// The stream reader on a TCP socket, where it looks at the bytes already received before it
// takes any, so that an item is taken in one read and nothing past it ever is.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "io/socket_test_support.hpp"
#include "io/stream_frame.hpp"
#include "io/stream_reader.hpp"
#include "io/stream_test_support.hpp"

namespace tervox::io::stream {
namespace {

using testing::append;
using testing::DescriptorBytes;

// Counts the calls that reach a socket's reading end.
struct Calls {
  std::size_t reads = 0;  // read() and read_scattered()
  std::size_t peeks = 0;
};

class CountedSocket final : public ReadTransport {
 public:
  CountedSocket(int fd, Calls& calls) : inner_(File(fd)), calls_(calls) {}
  Result<std::size_t> read(std::span<std::byte> into) override {
    ++calls_.reads;
    return inner_.read(into);
  }
  Result<std::size_t> read_scattered(std::span<const std::span<std::byte>> into) override {
    ++calls_.reads;
    return inner_.read_scattered(into);
  }
  bool go_on_after_partial_read() noexcept override { return inner_.go_on_after_partial_read(); }
  bool can_look_ahead() const override { return inner_.can_look_ahead(); }
  Result<std::optional<std::size_t>> peek(std::span<std::byte> into) override {
    ++calls_.peeks;
    auto looked = inner_.peek(into);
    if (after_peek) std::exchange(after_peek, nullptr)();
    return looked;
  }
  // Run once, right after the next look: another thread reading the socket at that moment.
  std::function<void()> after_peek;

 private:
  FileReadTransport inner_;
  Calls& calls_;
};

// A reader on one end of a loopback TCP connection; the test writes into, and reads beside it from,
// the other descriptors.
struct SocketHarness {
  int peer = -1;  // the writing end
  int own = -1;   // a second descriptor of the reading end, for reads beside the reader's
  Calls calls;
  std::optional<StreamReader> reader;

  CountedSocket* socket = nullptr;

  SocketHarness() {
    int fds[2];
    EXPECT_TRUE(testing::loopback_pair(fds));
    peer = fds[0];
    own = ::dup(fds[1]);
    auto counted = std::make_unique<CountedSocket>(fds[1], calls);
    socket = counted.get();
    reader.emplace(std::move(counted), StreamLimits{});
  }
  ~SocketHarness() {
    reader.reset();
    ::close(peer);
    ::close(own);
  }
  void send(std::span<const std::byte> bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Exactly `n` bytes read beside the reader.
  std::vector<std::byte> take(std::size_t n) const {
    std::vector<std::byte> out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(own, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // What is left unread in the socket now, without waiting.
  std::vector<std::byte> unread() const {
    std::vector<std::byte> out(1 << 16);
    const ssize_t r = ::recv(own, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return out;
  }
  // The next item, the socket holding `bytes` up to `cut` when it is asked for and the rest
  // arriving a little later.
  std::variant<std::vector<std::byte>, std::string> next_contents_arriving_at(std::span<const std::byte> bytes,
                                                                              std::size_t cut) {
    send(bytes.first(cut));
    std::thread rest([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      send(bytes.subspan(cut));
    });
    auto got = next_contents();
    rest.join();
    return got;
  }
  // The next item's first buffer, or the error's text.
  std::variant<std::vector<std::byte>, std::string> next_contents() {
    auto item = reader->next_item();
    if (!item) return item.error().display();
    if (!*item) return std::string("end");
    const auto& tensor = std::get<StreamTensor>((*item)->item);
    return testing::contents_of(tensor.buffers).at(0);
  }
};

const DescriptorBytes kSmall = DescriptorBytes::tensor({4}, {{16}});
const DescriptorBytes kLarger = DescriptorBytes::tensor({2, 8}, {{64}});
const DescriptorBytes kTiny = DescriptorBytes::tensor({1}, {{4}});

std::variant<std::vector<std::byte>, std::string> contents(const DescriptorBytes& d) { return d.contents().at(0); }

// Items already in the socket: each is taken with exactly one read after one look, and the bytes
// after the last item read stay in the socket.
TEST(StreamReaderSocket, ItemsAlreadyReceivedAreTakenInOneReadEach) {
  SocketHarness h;
  std::vector<std::byte> bytes;
  for (const auto* d : {&kSmall, &kLarger, &kTiny}) append(bytes, d->item());
  const DescriptorBytes head = DescriptorBytes::head(0x03, 1);
  append(bytes, head.item());
  append(bytes, kSmall.item());
  const auto tail = testing::bytes_of("other bytes after the stream");
  append(bytes, tail);
  h.send(bytes);

  EXPECT_EQ(h.next_contents(), contents(kSmall));
  EXPECT_EQ(h.next_contents(), contents(kLarger));
  EXPECT_EQ(h.next_contents(), contents(kTiny));
  auto composite = h.reader->next_item();
  ASSERT_TRUE(composite && *composite);
  EXPECT_EQ(std::get<StreamComposite>((*composite)->item).members.size(), 1u);
  EXPECT_EQ(h.calls.reads, 5u);  // five frames
  // A look per item, and a second when its descriptor is longer than the one before.
  EXPECT_LE(h.calls.peeks, 10u);
  EXPECT_EQ(h.unread(), tail);
}

// The socket holds part of an item; the rest arrives later. Cuts in the header, in the
// descriptor, and in the buffer after a whole descriptor.
class StreamReaderSocketPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StreamReaderSocketPieces, AnItemArrivingInPiecesIsReadWhole) {
  SocketHarness h;
  std::vector<std::byte> bytes = kLarger.item();
  const auto tail = testing::bytes_of("tail");
  append(bytes, tail);
  EXPECT_EQ(h.next_contents_arriving_at(bytes, GetParam()), contents(kLarger));
  EXPECT_EQ(h.unread(), tail);
}

INSTANTIATE_TEST_SUITE_P(Cuts, StreamReaderSocketPieces,
                         ::testing::Values(std::size_t{4}, std::size_t{30}, kLarger.bytes().size() + 10));

// The whole descriptor had arrived but not the buffer: still one read for what is there, the
// rest read as it comes.
TEST(StreamReaderSocket, ABufferStillArrivingFollowsTheDescriptorsRead) {
  SocketHarness h;
  const std::vector<std::byte> bytes = kLarger.item();
  EXPECT_EQ(h.next_contents_arriving_at(bytes, kLarger.bytes().size() + 10), contents(kLarger));
  EXPECT_EQ(h.calls.peeks, 1u);
  EXPECT_EQ(h.calls.reads, 2u);  // the descriptor with part of the buffer, then the rest
}

// Bytes between items read by the caller: what the reader saw ahead is stale, and the real bytes
// win. Whether the bytes taken look like a frame or not, and whether the next real item is
// longer or shorter than the one the reader had seen.
struct Between {
  const char* name;
  std::vector<const DescriptorBytes*> items;  // the first is read, the second taken beside
  bool raw_bytes;                             // the bytes taken beside are not an item
};

class StreamReaderSocketBetween : public ::testing::TestWithParam<Between> {};

TEST_P(StreamReaderSocketBetween, BytesTakenBesideTheReaderAreNotReadAgain) {
  const Between& c = GetParam();
  SocketHarness h;
  std::vector<std::byte> bytes = c.items[0]->item();
  const auto raw = testing::bytes_of("plain bytes");
  std::size_t beside = raw.size();
  if (c.raw_bytes) {
    append(bytes, raw);
  } else {
    beside = c.items[1]->item().size();
  }
  for (std::size_t i = 1; i < c.items.size(); ++i) append(bytes, c.items[i]->item());
  const auto tail = testing::bytes_of("tail");
  append(bytes, tail);
  h.send(bytes);

  EXPECT_EQ(h.next_contents(), contents(*c.items[0]));
  const auto taken = h.take(beside);
  if (c.raw_bytes) {
    EXPECT_EQ(taken, raw);
  }
  for (std::size_t i = c.raw_bytes ? 1 : 2; i < c.items.size(); ++i) {
    EXPECT_EQ(h.next_contents(), contents(*c.items[i])) << "item " << i;
  }
  EXPECT_EQ(h.unread(), tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderSocketBetween,
    ::testing::Values(Between{"raw_bytes", {&kSmall, &kLarger}, true},
                      Between{"an_item_then_a_longer_one", {&kSmall, &kTiny, &kLarger}, false},
                      Between{"an_item_then_the_same_kind", {&kSmall, &kLarger, &kLarger}, false},
                      // The item the reader saw is longer than the real one: what its read took
                      // beyond the real item is the next item's start, read from the reader.
                      Between{"an_item_then_shorter_ones", {&kSmall, &kLarger, &kTiny, &kSmall}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Someone else reads the socket between the reader's look and its read: the bytes it read are
// the stream's, and the ordinary reads take them first.
TEST(StreamReaderSocket, BytesTakenBetweenTheLookAndTheReadAreTheStreams) {
  SocketHarness h;
  std::vector<std::byte> bytes = kSmall.item();
  append(bytes, kLarger.item());
  append(bytes, kTiny.item());
  const auto tail = testing::bytes_of("tail");
  append(bytes, tail);
  h.send(bytes);
  std::vector<std::byte> taken;
  h.socket->after_peek = [&] { taken = h.take(kSmall.item().size()); };
  EXPECT_EQ(h.next_contents(), contents(kLarger));
  EXPECT_EQ(taken, kSmall.item());
  EXPECT_EQ(h.next_contents(), contents(kTiny));
  EXPECT_EQ(h.unread(), tail);
}

// Readers taking turns on one socket with each other and with the caller, who reads whole items
// of the stream beside them by their exact lengths: every read takes the item at the head of the
// socket and nothing past it, whatever was in the socket when an earlier item was read.
struct Turns {
  const char* name;
  const char* turns;  // per item: 'r' the reader, 's' a second reader, 'c' the caller
};

class StreamReaderSocketTurns : public ::testing::TestWithParam<Turns> {};

TEST_P(StreamReaderSocketTurns, EachReadTakesTheItemAtTheHeadAndNothingMore) {
  const std::string turns = GetParam().turns;
  const DescriptorBytes* kinds[] = {&kTiny, &kLarger, &kSmall, &kTiny, &kSmall, &kLarger, &kTiny};
  SocketHarness h;
  StreamReader second(std::make_unique<FileReadTransport>(File(::dup(h.own))), StreamLimits{});
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < turns.size(); ++i) append(bytes, kinds[i % std::size(kinds)]->item());
  const auto tail = testing::bytes_of("after the stream");
  append(bytes, tail);
  h.send(bytes);  // all of it in the socket before the first read

  for (std::size_t i = 0; i < turns.size(); ++i) {
    const DescriptorBytes& want = *kinds[i % std::size(kinds)];
    if (turns[i] == 'c') {
      EXPECT_EQ(h.take(want.item().size()), want.item()) << "item " << i;
      continue;
    }
    if (turns[i] == 's') {
      auto item = second.next_item();
      ASSERT_TRUE(item && *item) << "item " << i;
      EXPECT_EQ(testing::contents_of(std::get<StreamTensor>((*item)->item).buffers).at(0), want.contents().at(0))
          << "item " << i;
      continue;
    }
    EXPECT_EQ(h.next_contents(), contents(want)) << "item " << i;
  }
  EXPECT_EQ(h.unread(), tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderSocketTurns,
    ::testing::Values(Turns{"two_readers_in_turn", "rsrsrsr"}, Turns{"reader_and_caller_in_turn", "rcrcrcr"},
                      Turns{"caller_first", "crrcrrc"}, Turns{"runs_of_each", "rrccrrssrcc"},
                      Turns{"all_three", "rscrscrcsr"}, Turns{"second_reader_after_the_first_saw_all", "rssssss"}),
    [](const auto& info) { return std::string(info.param.name); });

// An item too large to be read through what was seen goes to the ordinary reads without a
// second look, and the item after it is looked at afresh.
TEST(StreamReaderSocket, AnItemTooLargeForOneReadIsNotLookedAtTwice) {
  SocketHarness h;
  const DescriptorBytes large = DescriptorBytes::tensor({std::uint64_t{1} << 15}, {{std::uint64_t{1} << 17}});
  std::vector<std::byte> bytes = kSmall.item();
  append(bytes, large.item());
  append(bytes, kTiny.item());
  std::thread sender([&] { h.send(bytes); });
  EXPECT_EQ(h.next_contents(), contents(kSmall));
  EXPECT_EQ(h.next_contents(), contents(large));
  sender.join();
  EXPECT_EQ(h.next_contents(), contents(kTiny));
  EXPECT_EQ(h.calls.peeks, 3u);  // one per item
  EXPECT_EQ(h.unread().size(), 0u);
}

// Nothing sent yet: the look waits like a read, and a wait limit bounds it without breaking the
// reader.
TEST(StreamReaderSocket, AWaitBeforeAnItemTimesOutAndLeavesTheReaderUsable) {
  int fds[2];
  ASSERT_TRUE(testing::loopback_pair(fds));
  File own(fds[1]);
  own.set_wait_limit(std::chrono::milliseconds(20));
  StreamReader reader(std::make_unique<FileReadTransport>(std::move(own)), {});
  auto item = reader.next_item();
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().platform_error()->kind(), PlatformError::Kind::TimedOut);
  EXPECT_EQ(reader.broken(), nullptr);
  const auto bytes = kSmall.item();
  ASSERT_EQ(::send(fds[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fds[0]);
  item = reader.next_item();
  ASSERT_TRUE(item && *item);
  item = reader.next_item();
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
}

// An item whose descriptor is refused comes to the ordinary reads, which report it as before.
TEST(StreamReaderSocket, ARefusedItemFailsAsItWouldOnAnyOtherSource) {
  SocketHarness h;
  auto bytes = kSmall.item();
  bytes[0] = std::byte{'X'};
  h.send(bytes);
  EXPECT_NE(std::get<std::string>(h.next_contents()).find("invalid magic"), std::string::npos);
  EXPECT_EQ(h.unread().size(), bytes.size() - kFrameHeaderSize);  // the header's read, as ever
}

}  // namespace
}  // namespace tervox::io::stream
