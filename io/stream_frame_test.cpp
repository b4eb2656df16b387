/*
 * Tests for the frame step of the stream reader: read_frame, read_exact, read_block and
 * map_unexpected_eof. Each test hands the functions a ReadTransport and checks both the result and
 * how the transport was used. The ChunkedSource tests compare its position, call count and largest
 * request to show that nothing past the current item is consumed and that declared sizes are not
 * allocated up front. PatternSource produces large sources without storing them, so read_block can
 * be driven past its first 64 MiB reservation.
 */
#include "io/stream_frame.hpp"

#include <gtest/gtest.h>

#include "io/stream_test_support.hpp"

namespace tervox::io::stream {
namespace {

using testing::ChunkedSource;

// A frame header: magic, version 1.0, then descriptor_length; `fill` bytes follow it.
std::vector<std::byte> frame(std::uint32_t length, std::size_t fill) {
  // Bytes 0-5 are the magic and version (major 1 here, minor 0 pushed next); descriptor_length
  // follows little-endian at offsets 6-9, where read_frame loads it.
  std::vector<std::byte> out = testing::bytes_of("TVOX\x01");
  out.push_back(std::byte{0});
  for (int i = 0; i < 4; ++i) out.push_back(std::byte(length >> (8 * i)));
  // descriptor_length counts the header too, so a consistent frame has length == 10 + fill, as in
  // frame(24, 14).
  out.resize(out.size() + fill, std::byte{0xA5});
  return out;
}

std::string error_text(const Result<std::optional<std::vector<std::byte>>>& result) {
  // Turning success into a fixed string lets one EXPECT_EQ check both outcomes.
  return result ? std::string("no error") : result.error().display();
}

TEST(ReadFrame, EmptySourceIsTheCleanEndEveryTime) {
  // read_frame keeps no state, so repeated calls on an exhausted source keep returning the clean
  // end, an empty optional.
  ChunkedSource source({});
  for (int i = 0; i < 3; ++i) {
    auto frame = read_frame(source, 1000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value());
  }
}

TEST(ReadFrame, ReadsExactlyOneFrameAndNoMore) {
  std::vector<std::byte> two = frame(24, 14);
  const std::vector<std::byte> second = frame(10, 0);
  two.insert(two.end(), second.begin(), second.end());
  // At 3 bytes per read, a position of exactly 24 after the first call shows that none of the
  // second frame's bytes were taken.
  ChunkedSource source(two, 3);
  auto first = read_frame(source, 24);  // a length equal to the limit is accepted
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, frame(24, 14));
  EXPECT_EQ(source.position(), 24u);
  auto next = read_frame(source, 24);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, second);  // a bare 10-byte header is a whole frame
}

TEST(ReadFrame, FirstReadAsksForTheHeaderAlone) {
  ChunkedSource source(frame(12, 2));
  ASSERT_TRUE(read_frame(source, 100).has_value());
  // The header, then the rest of the descriptor.
  EXPECT_EQ(source.calls(), 2u);
  EXPECT_EQ(source.largest_request(), 10u);
}

// A peer that speaks another protocol is refused as soon as the magic (or the version) is in,
// however little of the header has come: it may wait for an answer and never send ten bytes.
TEST(ReadFrame, MagicAndVersionAreCheckedAsSoonAsTheyArrive) {
  struct Case {
    const char* bytes;
    std::size_t size;
    std::size_t per_read;
    std::size_t consumed;
    const char* text;
  };
  for (const Case& c : {
           // consumed is where the 4-byte magic or the 6-byte version first became complete under
           // the per-read chunk; with 3-byte reads the magic is only whole at 6.
           Case{"HELO", 4, 1, 4, "format error: invalid magic: expected 54 56 4F 58, got [48, 45, 4C, 4F]"},
           Case{"GET / HTTP/1.1\r\n", 16, 3, 6, "format error: invalid magic: expected 54 56 4F 58, got [47, 45, 54, 20]"},
           Case{"TVOX\x02\x00", 6, 2, 6, "format error: unsupported descriptor version 2.0"},
           // The magic comes before the length's own checks.
           Case{"XVOX\x01\x00\x09\x00\x00\x00", 10, 10, 10,
                "format error: invalid magic: expected 54 56 4F 58, got [58, 56, 4F, 58]"},
       }) {
    ChunkedSource source(testing::bytes_of(std::string_view(c.bytes, c.size)), c.per_read);
    EXPECT_EQ(error_text(read_frame(source, 1000)), c.text) << c.bytes;
    EXPECT_EQ(source.position(), c.consumed);  // nothing more was asked for
  }
}

TEST(ReadFrame, EveryCutOfAFrameIsUnexpectedEof) {
  const std::vector<std::byte> whole = frame(30, 20);
  // Cut 0 would be the clean end, so cuts run from 1 to 29 of the 30 bytes, covering both header
  // and body.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    ChunkedSource source(std::vector<std::byte>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(error_text(read_frame(source, 100)), "unexpected end of stream") << "cut at " << cut;
  }
}

struct HeaderCase {
  const char* name;
  std::uint32_t length;
  std::uint64_t limit;
  const char* text;
};

class ReadFrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadFrameHeader, RefusesBeforeReadingTheBody) {
  const HeaderCase& c = GetParam();
  ChunkedSource source(frame(c.length, 64));
  EXPECT_EQ(error_text(read_frame(source, c.limit)), c.text);
  // Position 10 shows the refusal came from the header alone and none of the 64 body bytes were
  // read.
  EXPECT_EQ(source.position(), kFrameHeaderSize);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrameHeader,
    ::testing::Values(
        HeaderCase{"BelowMinimum", 9, 100, "invalid frame header: descriptor_length 9 is below minimum 10"},
        HeaderCase{"Zero", 0, 100, "invalid frame header: descriptor_length 0 is below minimum 10"},
        // The floor is checked before the limit.
        HeaderCase{"BelowMinimumUnderZeroLimit", 7, 0, "invalid frame header: descriptor_length 7 is below minimum 10"},
        HeaderCase{"AboveLimit", 30, 29, "frame too large: descriptor = 30, limit = 29"},
        HeaderCase{"ZeroLimit", 53, 0, "frame too large: descriptor = 53, limit = 0"},
        HeaderCase{"Largest", 0xFFFFFFFF, 0xFFFFFFFE, "frame too large: descriptor = 4294967295, limit = 4294967294"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFrame, FailureOnTheFirstByteStaysAnIoError) {
  // Even a failure of kind "unexpected end of file" is not turned into UnexpectedEof here.
  ChunkedSource source(frame(20, 10));
  // Position 0 fails the very first read, which read_frame passes through without
  // map_unexpected_eof.
  source.fail_at(0, Error::io(PlatformError::unexpected_eof("read")));
  auto result = read_frame(source, 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), ErrorCode::Io);
}

TEST(ReadFrame, LaterFailuresPassThroughMapUnexpectedEof) {
  // Positions 1 and 5 fall inside the header, which is finished by fill; position 15 falls inside
  // the body, read by read_exact.
  for (std::size_t at : {std::size_t{1}, std::size_t{5}, std::size_t{15}}) {
    ChunkedSource eof(frame(20, 10));
    eof.fail_at(at, Error::io(PlatformError::unexpected_eof("read")));
    EXPECT_EQ(error_text(read_frame(eof, 100)), "unexpected end of stream") << at;

    ChunkedSource other(frame(20, 10));
    other.fail_at(at, Error::io(PlatformError::other("wire cut")));
    EXPECT_EQ(error_text(read_frame(other, 100)), "I/O error: wire cut") << at;
  }
}

TEST(ReadFrame, HugeDeclaredLengthThenEndAllocatesOnlyWhatArrived) {
  ChunkedSource source(frame(0xFFFFFFFF, 100));
  EXPECT_EQ(error_text(read_frame(source, UINT64_MAX)), "unexpected end of stream");
  // The first step is clamp(10, 1 MiB, 4 MiB) = 1 MiB; only 100 bytes arrive, so memory follows
  // what arrived, not the declared 4 GiB.
  EXPECT_LE(source.largest_request(), std::size_t{4} << 20);
}

TEST(ReadExact, GrowsAcrossManySteps) {
  // From an empty vector the steps are 1, 1, 2 and 4 MiB, then the 1 MiB remainder: 9 MiB across
  // five steps.
  std::vector<std::byte> payload(std::size_t{9} << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::byte(i * 7);
  ChunkedSource source(payload, 100000);
  std::vector<std::byte> out;
  ASSERT_TRUE(read_exact(source, out, payload.size()).has_value());
  EXPECT_EQ(out, payload);
}

TEST(MapUnexpectedEof, OnlyThatKindBecomesUnexpectedEof) {
  EXPECT_EQ(map_unexpected_eof(PlatformError::unexpected_eof("stream read")).display(), "unexpected end of stream");
  EXPECT_EQ(map_unexpected_eof(PlatformError::other("boom")).display(), "I/O error: boom");
  EXPECT_EQ(map_unexpected_eof(PlatformError::write_zero("stream write")).code(), ErrorCode::Io);
}

// Hands out `total` bytes of a counting pattern, at most `chunk` per read.
class PatternSource final : public ReadTransport {
 public:
  PatternSource(std::uint64_t total, std::size_t chunk) : total_(total), chunk_(chunk) {}
  Result<std::size_t> read(std::span<std::byte> into) override {
    // Returns 0 once all of total_ is given, which fill treats as the source ending.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), chunk_, total_ - given_}));
    for (std::size_t i = 0; i < n; ++i) into[i] = byte_at(given_ + i);
    given_ += n;
    return n;
  }
  // 251 divides no power of two, so a block shifted by a page or a doubling step would read
  // different values.
  static std::byte byte_at(std::uint64_t k) { return static_cast<std::byte>(k % 251); }

 private:
  std::uint64_t total_, given_ = 0;
  std::size_t chunk_;
};

// A buffer larger than the first reservation grows as its bytes arrive and keeps every one.
TEST(ReadBlock, GrowsPastTheFirstReservation) {
  // read_block reserves 64 MiB first, then grows to min(size, 128 MiB) = size for the last 100003
  // bytes.
  const std::uint64_t size = (std::uint64_t{64} << 20) + 100003;
  PatternSource source(size, 3 << 20);
  auto block = read_block(source, size);
  ASSERT_TRUE(block) << block.error().display();
  ASSERT_EQ(block->size(), size);
  // Checks the first byte, the first byte past the initial reservation, and the last byte.
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{64} << 20, size - 1}) {
    EXPECT_EQ(block->data()[k], PatternSource::byte_at(k)) << k;
  }
  // The source ends before either declared size; 2^62 is still only grown as bytes arrive, so it
  // fails on the end of stream, not on allocation.
  for (std::uint64_t declared : {size + 1, std::uint64_t{1} << 62}) {
    PatternSource cut(size, 1 << 20);
    auto torn = read_block(cut, declared);
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error().display(), "unexpected end of stream");
  }
  PatternSource empty(0, 1);
  // A zero size allocates an empty block, fills nothing, and returns at once because filled ==
  // size.
  auto nothing = read_block(empty, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace tervox::io::stream
