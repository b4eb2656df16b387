/*
 * Tests the stream reader over a ChunkedSource, an in-memory source that the test keeps a pointer
 * to while the reader owns it. Each test builds stream bytes with DescriptorBytes, reads through
 * next_item or the next_text summary, and checks the source's position to see exactly how many
 * bytes a result consumed. The suites cover clean ends, cuts inside an item, descriptor, buffer
 * and depth limits, buffer entry checks in order, when the reader breaks, nesting without a deep
 * stack, and composite validation. Expected strings are the exact display texts of the reader's
 * errors.
 */
#include "io/stream_reader.hpp"

#include <gtest/gtest.h>

#include "io/stream_test_support.hpp"

namespace tervox::io::stream {
namespace {

using testing::append;
using testing::Buf;
using testing::ChunkedSource;
using testing::DescriptorBytes;
using testing::Shard;

// A reader over a ChunkedSource it shares with the test.
struct Harness {
  // Non-owning; the reader owns the source. Declared before reader so that it is initialized from
  // owned.get() before owned is moved into the reader; swapping the two members would leave it
  // null.
  ChunkedSource* source;
  StreamReader reader;
  // The default per_read of SIZE_MAX goes to the ChunkedSource along with the bytes; tests that
  // want the bytes handed over in small pieces pass a smaller value.
  explicit Harness(std::vector<std::byte> bytes, StreamLimits limits = {}, std::size_t per_read = SIZE_MAX)
      : Harness(std::make_unique<ChunkedSource>(std::move(bytes), per_read), limits) {}
  Harness(std::unique_ptr<ChunkedSource> owned, StreamLimits limits)
      : source(owned.get()), reader(std::move(owned), limits) {}
  // Turns the reader's result into one string: the error's display text, "item" for any item, or
  // "end" at a clean end.
  std::string next_text() {
    auto item = reader.next_item();
    if (!item) return item.error().display();
    return *item ? "item" : "end";
  }
};

// Fields go in StreamLimits declaration order: descriptor bytes, buffer bytes, composite depth,
// cross_machine.
StreamLimits limits(std::uint64_t descriptor, std::uint64_t buffer, std::uint64_t depth, bool cross = false) {
  return {descriptor, buffer, depth, cross};
}

const StreamTensor& as_tensor(const StreamItem& item) { return std::get<StreamTensor>(item.item); }
const StreamComposite& as_composite(const StreamItem& item) { return std::get<StreamComposite>(item.item); }

// A clean end is not a failure and sets nothing, so asking again gives the end again.
TEST(StreamReader, EmptySourceEndsAtOnceAndAgain) {
  Harness h({});
  EXPECT_EQ(h.next_text(), "end");
  EXPECT_EQ(h.next_text(), "end");
}

// With at most 3 bytes per read, the reader has to gather the item across many reads. The position
// check then shows it stopped at the first item's last byte. The table has three buffers, one of
// them empty.
TEST(StreamReader, OneItemThenTheEnd) {
  const auto t = DescriptorBytes::tensor({2, 2}, {{16}, {0}, {5, 0x01, 0x01}});
  std::vector<std::byte> two = t.item();
  append(two, t.item());
  Harness h(two, {}, 3);
  auto item = h.reader.next_item();
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(as_tensor(**item).descriptor, t.descriptor());
  EXPECT_EQ(testing::contents_of(as_tensor(**item).buffers), t.contents());
  // Nothing of the next item was consumed.
  EXPECT_EQ(h.source->position(), t.item().size());
  EXPECT_EQ(h.next_text(), "item");
  EXPECT_EQ(h.next_text(), "end");
}

// The end is not remembered: once the source has more bytes, the same reader reads them as a new
// item.
TEST(StreamReader, SourceThatGrowsAfterTheEndReadsOn) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  Harness h({});
  EXPECT_EQ(h.next_text(), "end");
  h.source->append(t.item());
  EXPECT_EQ(h.next_text(), "item");
  EXPECT_EQ(h.next_text(), "end");
}

// A cut at 0 would be a clean end, so every cut from 1 to size-1 must fall inside the item and
// give UnexpectedEof.
TEST(StreamReader, EveryCutInsideAnItemIsUnexpectedEof) {
  const std::vector<std::byte> whole = DescriptorBytes::tensor({4}, {{16}, {3, 0x01, 0x01}}).item();
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    Harness h(std::vector<std::byte>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(h.next_text(), "unexpected end of stream") << "cut at " << cut;
  }
}

// Builds a 10-byte header by hand: "TVOX", 0x01, a zero byte, then the length as four bytes, low
// byte first. Lengths 0 to 9 fail the header's own minimum of 10. Lengths 10 to 19 pass the header
// and fail decoding, whose minimum is 20. The 40 padding bytes keep each frame readable, so no
// case ends in an EOF.
TEST(StreamReader, ShortFrameLengths) {
  for (std::uint32_t length = 0; length < 20; ++length) {
    std::vector<std::byte> bytes = testing::bytes_of("TVOX\x01");
    bytes.push_back(std::byte{0});
    for (int i = 0; i < 4; ++i) bytes.push_back(std::byte(length >> (8 * i)));
    bytes.resize(bytes.size() + 40);
    Harness h(bytes);
    const std::string expected =
        length < 10 ? "invalid frame header: descriptor_length " + std::to_string(length) + " is below minimum 10"
                    : "format error: descriptor_length " + std::to_string(length) +
                          " is below the minimum of 20 bytes";
    EXPECT_EQ(h.next_text(), expected);
    // A refused header consumes 10 bytes; a decoded frame exactly its length.
    EXPECT_EQ(h.source->position(), std::max<std::size_t>(10, length)) << length;
  }
}

// The limit is inclusive: a limit equal to the descriptor's length admits it, and one less refuses
// it, reporting both numbers.
TEST(StreamReader, DescriptorLimitAdmitsItsOwnValue) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  const std::uint64_t length = t.bytes().size();
  EXPECT_EQ(Harness(t.item(), limits(length, UINT64_MAX, 64)).next_text(), "item");
  EXPECT_EQ(Harness(t.item(), limits(length - 1, UINT64_MAX, 64)).next_text(),
            "frame too large: descriptor = " + std::to_string(length) + ", limit = " + std::to_string(length - 1));
}

// Even a limit of 0 admits a zero-byte buffer; with a limit of 16, a 16-byte buffer still passes.
TEST(StreamReader, BufferLimitAdmitsItsOwnValue) {
  EXPECT_EQ(Harness(DescriptorBytes::tensor({0}, {{0}}).item(), limits(1000, 0, 64)).next_text(), "item");
  EXPECT_EQ(Harness(DescriptorBytes::tensor({1}, {{1}}).item(), limits(1000, 0, 64)).next_text(),
            "frame too large: buffer = 1, limit = 0");
  EXPECT_EQ(Harness(DescriptorBytes::tensor({4}, {{16}}).item(), limits(1000, 16, 64)).next_text(), "item");
}

struct BufferCheckCase {
  const char* name;
  std::vector<Buf> table;
  StreamLimits limits;
  const char* text;
  // For example, SizeOfEntry1 consumes the descriptor and the 4-byte entry 0, then refuses entry 1
  // before reading any of it.
  std::size_t buffers_consumed;  // whole buffers read before the refusal
};

class StreamReaderBufferChecks : public ::testing::TestWithParam<BufferCheckCase> {};

// Checks the order of steps: entry i is refused only after entries 0..i-1 have been read from the
// source. Entry i's own bytes stay unread.
TEST_P(StreamReaderBufferChecks, EntryIIsCheckedAfterEntriesBeforeItAreConsumed) {
  const BufferCheckCase& c = GetParam();
  const auto t = DescriptorBytes::tensor({4}, c.table);
  Harness h(t.item(), c.limits);
  EXPECT_EQ(h.next_text(), c.text);
  std::size_t consumed = t.bytes().size();
  for (std::size_t i = 0; i < c.buffers_consumed; ++i) consumed += c.table[i].size;
  EXPECT_EQ(h.source->position(), consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderBufferChecks,
    ::testing::Values(
        BufferCheckCase{"SyncModeOfEntry1", {{16}, {8, 0x02, 0x01}}, limits(1000, UINT64_MAX, 64, true),
                        "buffer[1] sync_mode 0x02 is invalid for cross-machine transport (must be 0x00 ProducerSynced)", 1},
        // The sync mode is checked before the size of the same entry.
        BufferCheckCase{"SyncModeBeforeSize", {{8, 0x01, 0x01}}, limits(1000, 4, 64, true),
                        "buffer[0] sync_mode 0x01 is invalid for cross-machine transport (must be 0x00 ProducerSynced)", 0},
        BufferCheckCase{"SizeOfEntry1", {{4}, {8}}, limits(1000, 4, 64, true), "frame too large: buffer = 8, limit = 4", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptor declares buffer 1 as 2^62 bytes, but only 100 bytes arrive after buffer 0's 4
// bytes. All bytes are taken before the EOF is reported.
TEST(StreamReader, HugeDeclaredBufferThenEndAllocatesOnlyWhatArrived) {
  // Without a buffer limit, a stream may declare 2^62 bytes and then stop after a few.
  const auto t = DescriptorBytes::tensor({4}, {{4}, {std::uint64_t{1} << 62}});
  std::vector<std::byte> bytes = t.bytes();
  bytes.resize(bytes.size() + 4 + 100, std::byte{0x5A});
  Harness h(bytes);
  EXPECT_EQ(h.next_text(), "unexpected end of stream");
  EXPECT_EQ(h.source->position(), bytes.size());
  // What is reserved ahead of the bytes is bounded (and mapped: untouched pages cost no memory).
  EXPECT_LE(h.source->largest_request(), std::size_t{64} << 20);
}

// Outside cross_machine mode the sync mode is not checked, so the entry refused in the
// cross-machine cases reads here.
TEST(StreamReader, OtherSyncModesReadWithinOneMachine) {
  const auto t = DescriptorBytes::tensor({4}, {{16}, {8, 0x02, 0x01}});
  EXPECT_EQ(Harness(t.item()).next_text(), "item");
}

// A failure after an item's first byte leaves the rest of that item where the next item would
// be read from: the reader is broken, and every later call fails with that first failure, also
// once the source would give the bytes again.
struct BrokenCase {
  const char* name;
  std::vector<std::byte> bytes;
  StreamLimits limits;
  // Offset into the stream at which the source fails once with the given error; later reads at
  // that point would succeed.
  std::optional<std::pair<std::size_t, Error>> transient;  // a failure once, at an offset
  const char* text;
};

class StreamReaderBroken : public ::testing::TestWithParam<BrokenCase> {};

// Repeated calls give the same text and leave the position where it was. A broken reader reports
// its stored error without touching the source, even when the transient failure would not recur.
TEST_P(StreamReaderBroken, AFailureInsideAnItemBreaksTheReader) {
  const BrokenCase& c = GetParam();
  auto owned = std::make_unique<ChunkedSource>(c.bytes);
  if (c.transient) owned->fail_once_at(c.transient->first, c.transient->second);
  Harness h(std::move(owned), c.limits);
  EXPECT_EQ(h.next_text(), c.text);
  ASSERT_NE(h.reader.broken(), nullptr);
  const std::size_t position = h.source->position();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.next_text(), c.text);
  EXPECT_EQ(h.source->position(), position);  // nothing more was read
}

// Appends a valid item, so any reader that is not broken would go on to return "item".
std::vector<std::byte> then_good(std::vector<std::byte> first) {
  append(first, DescriptorBytes::tensor({1}, {{4}}).item());
  return first;
}

// A platform timeout wrapped as Io; its display text is "I/O error: timed out".
const Error kTimedOut = Error::io(PlatformError::timed_out("poll"));

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderBroken,
    ::testing::Values(
        // The refused tensor's second buffer is empty, so what follows would read as an item.
        BrokenCase{"refused_buffer", then_good(DescriptorBytes::tensor({4}, {{16}, {0, 0x02, 0x01}}).item()),
                   limits(1000, UINT64_MAX, 64, true), std::nullopt,
                   "buffer[1] sync_mode 0x02 is invalid for cross-machine transport (must be 0x00 ProducerSynced)"},
        BrokenCase{"timed_out_in_header", then_good(DescriptorBytes::tensor({4}, {{16}}).item()), {},
                   std::pair{std::size_t{4}, kTimedOut}, "I/O error: timed out"},
        BrokenCase{"timed_out_in_buffer", then_good(DescriptorBytes::tensor({4}, {{16}}).item()), {},
                   std::pair{DescriptorBytes::tensor({4}, {{16}}).bytes().size() + 3, kTimedOut},
                   "I/O error: timed out"},
        // A composite is one item: a failure before a member's first byte tears it too.
        BrokenCase{"before_a_member", then_good(DescriptorBytes::head(0x03, 1).item()), {},
                   std::pair{DescriptorBytes::head(0x03, 1).item().size(), kTimedOut}, "I/O error: timed out"},
        BrokenCase{"buffer_too_large", then_good(DescriptorBytes::tensor({4}, {{16}}).item()), limits(1000, 8, 64),
                   std::nullopt, "frame too large: buffer = 16, limit = 8"}),
    [](const auto& info) { return info.param.name; });

// Offset 0 fails before the first item's first byte; the second offset fails before the second
// item's first byte. In both cases the timeout is reported once and nothing breaks. For at == 0
// the results are timeout, item, item, end.
TEST(StreamReader, AFailureBeforeAnItemsFirstByteLeavesTheReaderUsable) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  std::vector<std::byte> two = t.item();
  append(two, t.item());
  for (std::size_t at : {std::size_t{0}, t.item().size()}) {  // before the first item, between the two
    auto owned = std::make_unique<ChunkedSource>(two);
    owned->fail_once_at(at, kTimedOut);
    Harness h(std::move(owned), {});
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(h.next_text());
    EXPECT_EQ(h.reader.broken(), nullptr);
    const std::vector<std::string> expected =
        at == 0 ? std::vector<std::string>{"I/O error: timed out", "item", "item", "end"}
                : std::vector<std::string>{"item", "I/O error: timed out", "item", "end"};
    EXPECT_EQ(seen, expected);
  }
}

// `levels` group heads nested one in the next, the innermost holding one tensor.
std::vector<std::byte> nested(std::size_t levels) {
  // Each head is a group (rule 0x03) with one member, so the next head or the final tensor becomes
  // that member.
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < levels; ++i) append(out, DescriptorBytes::head(0x03, 1).item());
  append(out, DescriptorBytes::tensor({1}, {{4}}).item());
  return out;
}

// The top-level head sits at depth 0, so a limit of 0 refuses any composite but not a plain
// tensor. With a limit of 1, nested(2) is refused because its second head is at depth 1. In the
// same way, the default of 64 reads nested(64), whose deepest head is at depth 63, and refuses
// nested(65).
TEST(StreamReader, NestingLimit) {
  const auto tensor = DescriptorBytes::tensor({1}, {{4}}).item();
  Harness zero(nested(1), limits(1000, 1000, 0));
  EXPECT_EQ(zero.next_text(), "composite nesting too deep: exceeded limit of 0");
  EXPECT_EQ(Harness(tensor, limits(1000, 1000, 0)).next_text(), "item");
  EXPECT_EQ(Harness(nested(1), limits(1000, 1000, 1)).next_text(), "item");
  EXPECT_EQ(Harness(nested(2), limits(1000, 1000, 1)).next_text(), "composite nesting too deep: exceeded limit of 1");
  // The depth is checked before the head is validated.
  EXPECT_EQ(Harness(DescriptorBytes::head(0x01, 1, {UINT64_MAX}).item(), limits(1000, 1000, 0)).next_text(),
            "composite nesting too deep: exceeded limit of 0");
  // Under the default, heads at depths 0 to 63 are read.
  EXPECT_EQ(Harness(nested(64)).next_text(), "item");
  EXPECT_EQ(Harness(nested(65)).next_text(), "composite nesting too deep: exceeded limit of 64");
}

// 50000 heads with no depth limit: reading uses the reader's explicit stack, and destroying the
// result at scope end uses StreamComposite's level-by-level release. Recursion in either would
// risk the C++ stack.
TEST(StreamReader, DeepNestingNeedsNoDeepStack) {
  constexpr std::size_t kLevels = 50000;
  Harness h(nested(kLevels), limits(1000, 1000, UINT64_MAX));
  auto item = h.reader.next_item();
  ASSERT_TRUE(item.has_value() && item->has_value());
  const StreamItem* at = &**item;
  std::size_t depth = 0;
  while (const auto* composite = std::get_if<StreamComposite>(&at->item)) {
    ASSERT_EQ(composite->members.size(), 1u);
    at = &composite->members[0];
    ++depth;
  }
  EXPECT_EQ(depth, kLevels);
  EXPECT_EQ(h.next_text(), "end");
}  // and releasing it needs none either

// The head declares 3 members, but the source ends cleanly after the first.
TEST(StreamReader, TornComposite) {
  const auto head = DescriptorBytes::head(0x03, 3);
  const auto member = DescriptorBytes::tensor({4}, {{16}});
  std::vector<std::byte> bytes = head.item();
  append(bytes, member.item());
  EXPECT_EQ(Harness(bytes).next_text(), "torn composite: head declares 3 member(s), stream ended after 1");
  // Ending inside the second member is a torn item instead.
  const std::vector<std::byte> second = member.item();
  // Five bytes of a second member turn the clean end into a cut inside an item, which is reported
  // as UnexpectedEof instead of a torn composite.
  append(bytes, std::span(second).first(5));
  EXPECT_EQ(Harness(bytes).next_text(), "unexpected end of stream");
  // The innermost open composite is the one reported.
  std::vector<std::byte> inner = head.item();
  append(inner, member.item());
  append(inner, DescriptorBytes::head(0x03, 2).item());
  append(inner, member.item());
  // The outer head (3 members) and the inner head (2 members) are both open at the end; the error
  // names the inner one's count.
  EXPECT_EQ(Harness(inner).next_text(), "torn composite: head declares 2 member(s), stream ended after 1");
}

// A member count of 0xFFFFFFFE with no members after the head still ends as a torn composite,
// reporting the count as declared.
TEST(StreamReader, HugeMemberCountThenEndIsTorn) {
  Harness h(DescriptorBytes::head(0x03, 0xFFFFFFFE).item());
  EXPECT_EQ(h.next_text(), "torn composite: head declares 4294967294 member(s), stream ended after 0");
}

TEST(StreamReader, CompositeValidationFailures) {
  // The head itself: a partition head with an unknown extent.
  const auto dynamic_head = DescriptorBytes::head(0x01, 1, {4, UINT64_MAX});
  EXPECT_EQ(Harness(dynamic_head.item()).next_text(),
            "format error: invalid layout descriptor: partition/overlay composite head shape MUST NOT contain a "
            "DYNAMIC dimension (coverage/volume math requires a fully static shape)");

  // A member, checked as soon as it has been read and before the next one is.
  const auto group = DescriptorBytes::head(0x03, 2);
  // A tensor given role 0x00; under group rule 0x03 the validator refuses such a member, as the
  // expected text states.
  const auto with_role = DescriptorBytes::tensor({4}, {{16}}).role(0x00);
  std::vector<std::byte> bytes = group.item();
  append(bytes, with_role.item());
  // The refusal comes right after the first member is read, so the position must stop here and the
  // second member stays unread.
  const std::size_t refused_at = bytes.size();
  append(bytes, with_role.item());
  Harness member(bytes);
  EXPECT_EQ(member.next_text(),
            "format error: composite member HAS_COMPOSITE_MEMBER presence (true) disagrees with composition rule 0x03");
  EXPECT_EQ(member.source->position(), refused_at);

  // The final check: one partition member covering half the head.
  const auto partition = DescriptorBytes::head(0x01, 1, {4});
  // A shard covering indices 0..1 of a head with extent 4 leaves a gap. Only the validator's final
  // check, after all members, can see it.
  const auto half = DescriptorBytes::tensor({2}, {{8}}).shard(Shard{{4}, {0}});
  bytes = partition.item();
  append(bytes, half.item());
  EXPECT_EQ(Harness(bytes).next_text(),
            "format error: partition composite: member boxes do not exactly cover the head's index space (gap detected)");
}

// The outer head declares 3 members: a, m (which holds b), and d. The empty head that follows is
// therefore a separate top-level item, not a fourth member.
TEST(StreamReader, CompositeKeepsItsMembersInStreamOrder) {
  const auto outer = DescriptorBytes::head(0x03, 3);
  const auto a = DescriptorBytes::tensor({4}, {{16}});
  const auto m = DescriptorBytes::head(0x03, 1);
  const auto b = DescriptorBytes::tensor({2}, {{8}, {0}});
  const auto d = DescriptorBytes::tensor({1}, {{4}});
  const auto empty = DescriptorBytes::head(0x03, 0);
  std::vector<std::byte> bytes = outer.item();
  for (const auto* part : {&a, &m, &b, &d}) append(bytes, part->item());
  append(bytes, empty.item());
  Harness h(bytes);
  auto item = h.reader.next_item();
  ASSERT_TRUE(item.has_value() && item->has_value()) << item.error().display();
  const StreamComposite& c = as_composite(**item);
  EXPECT_EQ(c.head, outer.descriptor());
  ASSERT_EQ(c.members.size(), 3u);
  EXPECT_EQ(as_tensor(c.members[0]).descriptor, a.descriptor());
  EXPECT_EQ(testing::contents_of(as_tensor(c.members[0]).buffers), a.contents());
  EXPECT_EQ(as_composite(c.members[1]).head, m.descriptor());
  EXPECT_EQ(testing::contents_of(as_tensor(as_composite(c.members[1]).members.at(0)).buffers), b.contents());
  EXPECT_EQ(as_tensor(c.members[2]).descriptor, d.descriptor());
  // A head declaring no members is a whole item by itself.
  auto next = h.reader.next_item();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_TRUE(as_composite(**next).members.empty());
  EXPECT_EQ(h.next_text(), "end");
}

// An EOF at offset 0 is before the item's first byte and stays an Io error. At offset 40 it is
// inside the item and becomes UnexpectedEof. Any other platform error, such as a connection reset,
// passes through as Io.
TEST(StreamReader, FirstByteFailureIsIoAndLaterEofFailuresAreUnexpectedEof) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  auto first = std::make_unique<ChunkedSource>(t.item());
  first->fail_at(0, Error::io(PlatformError::unexpected_eof("read")));
  EXPECT_EQ(Harness(std::move(first), {}).next_text(), "I/O error: unexpected end of file");
  auto later = std::make_unique<ChunkedSource>(t.item());
  later->fail_at(40, Error::io(PlatformError::unexpected_eof("read")));
  EXPECT_EQ(Harness(std::move(later), {}).next_text(), "unexpected end of stream");
  auto other = std::make_unique<ChunkedSource>(t.item());
  other->fail_at(60, Error::io(PlatformError::from_errno(ECONNRESET, "read")));
  EXPECT_EQ(Harness(std::move(other), {}).next_text(), "I/O error: Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace tervox::io::stream
