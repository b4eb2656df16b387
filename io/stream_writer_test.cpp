/*
 * Checks the bytes StreamWriter puts on a recording sink and the order in which it refuses or
 * fails. Most tests build a Harness, write tensors or composites, and compare the sink's bytes and
 * call counts with items built by the test support. Parameterised suites cover write_tensor's
 * refusal order and the broken state, the latter on plain and gathered sinks alike. Composite
 * tests cover depth-first order, validation before any byte, and the caller-lock threshold. Later
 * tests cover validate_composite_node's level-first order and the flush-then-close sequence of
 * finish.
 */
#include "io/stream_writer.hpp"

#include <gtest/gtest.h>

#include "io/caller_lock.hpp"
#include "io/stream_test_support.hpp"

namespace tervox::io::stream {
namespace {

using testing::append;
using testing::Buf;
using testing::DescriptorBytes;
using testing::RecordingSink;
using testing::Slices;
using testing::Tree;

// A writer over a recording sink; `out`, `calls` and `flushes` outlive the writer.
struct Harness {
  std::vector<std::byte> out;
  std::size_t calls = 0;
  std::size_t flushes = 0;
  std::size_t closes = 0;
  // Declared after the counters on purpose: members are built in declaration order, so `out` and
  // the counters exist before make() hands their addresses to the sink.
  StreamWriter writer;

  // A per_write of SIZE_MAX lets the sink take each offer whole; a smaller value makes the
  // writer's loops run several times per item.
  explicit Harness(bool cross_machine = false, std::size_t per_write = SIZE_MAX, bool gathered = false)
      : writer(make(per_write, gathered), cross_machine) {}
  std::unique_ptr<WriteTransport> make(std::size_t per_write, bool gathered) {
    auto sink = std::make_unique<RecordingSink>(&out, per_write);
    sink->count_into(&calls, &flushes, &closes);
    if (gathered) sink->gathered();
    return sink;
  }
};

// Success becomes "ok", so one string comparison shows the full error text when a write fails.
std::string text_of(const Result<void>& result) { return result ? "ok" : result.error().display(); }

TEST(StreamWriter, TensorIsItsDescriptorThenItsBuffersBackToBack) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  // The second buffer has size 0, which is why the call count below leaves it out.
  const auto u = DescriptorBytes::tensor({2, 2}, {{16}, {0}, {3, 0x01, 0x01}});
  Harness h;
  Slices ts(t.contents()), us(u.contents());
  ASSERT_EQ(text_of(h.writer.write_tensor(t.descriptor(), ts.views)), "ok");
  ASSERT_EQ(text_of(h.writer.write_tensor(u.descriptor(), us.views)), "ok");
  std::vector<std::byte> expected = t.item();
  append(expected, u.item());
  EXPECT_EQ(h.out, expected);
  // One call for each descriptor and each non-empty buffer; the empty buffer costs none.
  EXPECT_EQ(h.calls, 2u + 1u + 2u);
  EXPECT_EQ(h.flushes, 0u);  // the writer never flushes on its own
}

TEST(StreamWriter, OneBytePerWriteGivesTheSameBytes) {
  const auto t = DescriptorBytes::tensor({4}, {{16}, {5, 0x02, 0x01}});
  Slices s(t.contents());
  Harness whole, trickle(false, 1);
  ASSERT_EQ(text_of(whole.writer.write_tensor(t.descriptor(), s.views)), "ok");
  ASSERT_EQ(text_of(trickle.writer.write_tensor(t.descriptor(), s.views)), "ok");
  EXPECT_EQ(trickle.out, whole.out);
  // At one byte per call the write count equals the byte count, so every byte went through
  // write_all's loop separately.
  EXPECT_EQ(trickle.calls, whole.out.size());
}

// A sink that prefers gathered writes gets each item in one call, the same bytes, however few
// bytes it takes per call; a failure part-way leaves what it took.
TEST(StreamWriter, GatheredSinkTakesAnItemPerCallWithTheSameBytes) {
  const auto t = DescriptorBytes::tensor({2, 2}, {{16}, {0}, {3, 0x01, 0x01}});
  Slices s(t.contents());
  Tree tree;
  // plain writes piece by piece, whole is gathered with no limit, and trickle is gathered at 3
  // bytes per call.
  Harness plain, whole(false, SIZE_MAX, true), trickle(false, 3, true);
  for (Harness* h : {&plain, &whole, &trickle}) {
    ASSERT_EQ(text_of(h->writer.write_tensor(t.descriptor(), s.views)), "ok");
    ASSERT_EQ(text_of(h->writer.write_composite(tree.head, tree.members())), "ok");
  }
  EXPECT_EQ(whole.out, plain.out);
  EXPECT_EQ(trickle.out, plain.out);
  EXPECT_EQ(whole.calls, 1u + 5u);  // the tensor, then head, A, head of M, B, D
  // Ceiling division by 3: each item goes out as one gathered offer that trickle takes 3 bytes at
  // a time, and items never share a call, so a 40-byte item needs 14 calls.
  std::size_t per_item_calls = (t.item().size() + 2) / 3;
  for (const auto* part : {&tree.head_bytes, &tree.a_bytes, &tree.m_bytes, &tree.b_bytes, &tree.d_bytes}) {
    per_item_calls += (part->item().size() + 2) / 3;
  }
  EXPECT_EQ(trickle.calls, per_item_calls);

  std::vector<std::byte> out;
  auto sink = std::make_unique<RecordingSink>(&out, 7);
  // Gathered sink taking 7 bytes per call that fails once 30 bytes are in; the check below shows
  // the first 30 bytes of the item stay in place.
  sink->gathered().fail_after(30, Error::io(PlatformError::from_errno(EPIPE, "write")));
  StreamWriter writer(std::move(sink), false);
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), "I/O error: Broken pipe (os error 32)");
  const std::vector<std::byte> item = t.item();
  EXPECT_EQ(out, std::vector<std::byte>(item.begin(), item.begin() + 30));
}

// One write_tensor refusal: the descriptor's buffer table, the sizes of the zero-filled slices
// offered, whether the writer is cross-machine, and the expected error text.
struct RefusalCase {
  const char* name;
  std::vector<Buf> table;
  std::vector<std::size_t> slice_sizes;
  bool cross_machine;
  const char* text;
};

class StreamWriterRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Every case is refused in checked_item, before send_encoded runs, so the sink sees no call and no
// byte.
TEST_P(StreamWriterRefuses, BeforeOfferingAByte) {
  const RefusalCase& c = GetParam();
  const auto t = DescriptorBytes::tensor({4}, c.table);
  std::vector<std::vector<std::byte>> contents;
  for (std::size_t n : c.slice_sizes) contents.emplace_back(n);
  Slices s(std::move(contents));
  Harness h(c.cross_machine);
  EXPECT_EQ(text_of(h.writer.write_tensor(t.descriptor(), s.views)), c.text);
  EXPECT_EQ(h.calls, 0u);
  EXPECT_TRUE(h.out.empty());
}

// The cases follow checked_item's order: the count first, then for each entry in turn its size and
// then, only when cross-machine, its sync mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWriterRefuses,
    ::testing::Values(
        RefusalCase{"FewerSlices", {{16}, {16}}, {16}, false, "buffer count mismatch: descriptor declares 2, got 1"},
        RefusalCase{"MoreSlices", {{16}}, {16, 0}, false, "buffer count mismatch: descriptor declares 1, got 2"},
        // Count first, even when every size is wrong too.
        RefusalCase{"CountBeforeSizes", {{16}, {16}}, {1, 2, 3}, true, "buffer count mismatch: descriptor declares 2, got 3"},
        RefusalCase{"SizeOfEntry0BeforeSyncOfEntry1", {{16}, {16, 0x01, 0x01}}, {15, 16}, true,
                    "buffer[0] size mismatch: declared 16, got 15"},
        RefusalCase{"SyncOfEntry1", {{16}, {16, 0x01, 0x01}}, {16, 16}, true,
                    "buffer[1] sync_mode 0x01 is invalid for cross-machine transport (must be 0x00 ProducerSynced)"},
        // Both tests of entry 0 run before entry 1 is looked at.
        RefusalCase{"SyncOfEntry0BeforeSizeOfEntry1", {{16, 0x02, 0x01}, {16}}, {16, 17}, true,
                    "buffer[0] sync_mode 0x02 is invalid for cross-machine transport (must be 0x00 ProducerSynced)"},
        RefusalCase{"SizeWithoutCrossMachine", {{16}, {0}}, {16, 1}, false, "buffer[1] size mismatch: declared 0, got 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// With cross_machine false, checked_item skips the sync test, so entries the cross-machine cases
// refuse are written unchanged.
TEST(StreamWriter, OtherSyncModesAreWrittenWithinOneMachine) {
  const auto t = DescriptorBytes::tensor({4}, {{16, 0x01, 0x01}, {8, 0x02, 0x01}});
  Slices s(t.contents());
  Harness h;
  ASSERT_EQ(text_of(h.writer.write_tensor(t.descriptor(), s.views)), "ok");
  EXPECT_EQ(h.out, t.item());
}

TEST(StreamWriter, DescriptorThatDoesNotEncodeIsAFormatError) {
  // A head carrying a member role cannot be encoded.
  core::TensorDescriptor head = DescriptorBytes::head(0x03, 0).descriptor();
  // The role makes encode_append fail, which checked_item reports as a Format error.
  head.set_member_role(core::MemberRole::Base);
  Harness h;
  EXPECT_EQ(text_of(h.writer.write_tensor(head, {})),
            "format error: invalid layout descriptor: composite head MUST NOT carry a Composite Member section "
            "(HAS_COMPOSITE_MEMBER)");
  // The buffers are checked before the descriptor is encoded.
  const std::vector<std::byte> stray(4);
  const Bytes one[] = {stray};
  EXPECT_EQ(text_of(h.writer.write_tensor(head, one)), "buffer count mismatch: descriptor declares 0, got 1");
  EXPECT_EQ(h.calls, 0u);
}

TEST(StreamWriter, TransportThatTakesNothingIsWriteZero) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  Slices s(t.contents());
  // per_write 0 makes the transport report 0 bytes taken, so write_all stops with write zero
  // rather than looping forever.
  Harness h(false, 0);
  auto result = h.writer.write_tensor(t.descriptor(), s.views);
  EXPECT_EQ(text_of(result), "I/O error: write zero");
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().platform_error(), nullptr);
  EXPECT_EQ(result.error().platform_error()->kind(), PlatformError::Kind::WriteZero);
}

TEST(StreamWriter, TransportFailureStopsWithWhatWasTakenLeftInPlace) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  Slices s(t.contents());
  std::vector<std::byte> out;
  auto sink = std::make_unique<RecordingSink>(&out, 7);
  // A plain sink failing after 30 bytes: the writer stops on the transport error and leaves the
  // partial item as the sink received it.
  sink->fail_after(30, Error::io(PlatformError::from_errno(EPIPE, "write")));
  StreamWriter writer(std::move(sink), false);
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), "I/O error: Broken pipe (os error 32)");
  const std::vector<std::byte> item = t.item();
  EXPECT_EQ(out, std::vector<std::byte>(item.begin(), item.begin() + 30));
}

// Once part of an item has gone out and the item did not complete, the stream ends in a torn
// item: every later call fails with the first failure and offers nothing, on either kind of sink.
class StreamWriterBroken : public ::testing::TestWithParam<bool> {};

TEST_P(StreamWriterBroken, AfterAWriteThatStoppedPartWay) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  Slices s(t.contents());
  Tree tree;
  std::vector<std::byte> out;
  std::size_t calls = 0, flushes = 0, closes = 0;
  auto sink = std::make_unique<RecordingSink>(&out, 7);
  // 30 bytes go out before the failure, so sent_ moves and guarded records the error in broken_.
  sink->fail_after(30, Error::io(PlatformError::from_errno(EPIPE, "write"))).count_into(&calls, &flushes, &closes);
  if (GetParam()) sink->gathered();
  StreamWriter writer(std::move(sink), false);
  const std::string first = "I/O error: Broken pipe (os error 32)";
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), first);
  ASSERT_NE(writer.broken(), nullptr);
  // Every later call must return from guarded before touching the transport, so this count must
  // not grow.
  const std::size_t calls_then = calls;
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), first);
  EXPECT_EQ(text_of(writer.write_composite(tree.head, tree.members())), first);
  EXPECT_EQ(text_of(writer.write_composite_unchecked(tree.head, tree.members())), first);
  EXPECT_EQ(calls, calls_then);
  EXPECT_EQ(out.size(), 30u);
  // finish returns the stored failure before flushing, so the flush counter stays at 0.
  auto finished = std::move(writer).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(), first);
  EXPECT_EQ(flushes, 0u);
}

// A composite that fails after its head went out is torn as well, though the failing member
// offered nothing.
TEST_P(StreamWriterBroken, AfterACompositeThatStoppedBetweenItems) {
  Tree tree;
  std::vector<std::byte> out;
  auto sink = std::make_unique<RecordingSink>(&out);
  // The head item is taken whole and the next offer fails. sent_ has moved within the same guarded
  // call, so the writer is broken though no member byte went out.
  sink->fail_after(tree.head_bytes.item().size(), Error::io(PlatformError::from_errno(EPIPE, "write")));
  if (GetParam()) sink->gathered();
  StreamWriter writer(std::move(sink), false);
  EXPECT_EQ(text_of(writer.write_composite(tree.head, tree.members())), "I/O error: Broken pipe (os error 32)");
  EXPECT_NE(writer.broken(), nullptr);
  EXPECT_EQ(out, tree.head_bytes.item());
}

// A failure before an item's first byte leaves nothing torn: the next item is written.
TEST_P(StreamWriterBroken, NotByAFailureBeforeTheFirstByte) {
  const auto t = DescriptorBytes::tensor({4}, {{16}});
  Slices s(t.contents());
  std::vector<std::byte> out;
  auto sink = std::make_unique<RecordingSink>(&out);
  // The first item fits exactly, so the second fails before its first byte. sent_ is unchanged,
  // and broken_ stays empty.
  sink->fail_after(t.item().size(), Error::io(PlatformError::from_errno(EAGAIN, "write")));
  if (GetParam()) sink->gathered();
  StreamWriter writer(std::move(sink), false);
  ASSERT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), "ok");
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), s.views)), "I/O error: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(writer.broken(), nullptr);
  // A refusal from the checks also leaves the writer unbroken, and the first item stays the only
  // one in the sink.
  EXPECT_EQ(text_of(writer.write_tensor(t.descriptor(), {})), "buffer count mismatch: descriptor declares 1, got 0");
  EXPECT_EQ(writer.broken(), nullptr);
  EXPECT_EQ(out, t.item());
}

// false runs the broken tests on a plain sink, true on a gathered one.
INSTANTIATE_TEST_SUITE_P(Sinks, StreamWriterBroken, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gathered" : "Plain"; });

// Every item of a composite passes write_tensor's checks before the head goes out: a member
// whose buffers, sync mode or encoding would be refused leaves the stream untouched and the
// writer usable.
TEST(StreamWriter, CompositeWithAMemberThatWouldBeRefusedWritesNothing) {
  // Each fault lands on members[2], the tree's last top-level member, so it is found only after
  // the earlier items have been checked.
  for (const char* fault : {"count", "size", "sync"}) {
    Tree tree;
    std::vector<CompositeNode> members = tree.members();
    auto& d = std::get<CompositeNode::Tensor>(members[2].node);
    std::vector<std::byte> five(5);
    const Bytes wrong[] = {five};
    if (std::string_view(fault) == "count") d.buffers.clear();
    if (std::string_view(fault) == "size") d.buffers.assign(std::begin(wrong), std::end(wrong));
    // The sync case leaves the buffers alone and runs the same tree cross-machine, which this test
    // expects write_composite to refuse.
    Harness h(std::string_view(fault) == "sync");
    EXPECT_NE(text_of(h.writer.write_composite(tree.head, members)), "ok") << fault;
    EXPECT_EQ(h.calls, 0u) << fault;
    EXPECT_EQ(h.writer.broken(), nullptr) << fault;
    const auto t = DescriptorBytes::tensor({4}, {{16}});
    Slices s(t.contents());
    // A refused composite leaves broken_ empty, so the next tensor is written normally and is the
    // only item in the sink.
    ASSERT_EQ(text_of(h.writer.write_tensor(t.descriptor(), s.views)), "ok") << fault;
    EXPECT_EQ(h.out, t.item()) << fault;
  }
}

TEST(StreamWriter, CompositeIsHeadThenMembersDepthFirst) {
  Tree tree;
  Harness h;
  ASSERT_EQ(text_of(h.writer.write_composite(tree.head, tree.members())), "ok");
  EXPECT_EQ(h.out, tree.expected());
}

// Checking a composite of many members is long work, done without the caller's lock; a small
// one is checked and written keeping it.
TEST(StreamWriter, ALargeCompositeIsCheckedWithoutTheCallersLock) {
  // write_composite counts 1 + members items: 4 stays within kQuickCompositeItems (64) and keeps
  // the lock, while 201 exceeds it and releases it once.
  for (std::uint32_t members : {3u, 200u}) {
    const auto leaf = DescriptorBytes::tensor({1}, {{4}});
    const core::TensorDescriptor head = DescriptorBytes::head(0x03, members, {1}).descriptor();
    const core::TensorDescriptor tensor = leaf.descriptor();
    Slices s(leaf.contents());
    std::vector<CompositeNode> nodes;
    for (std::uint32_t i = 0; i < members; ++i) nodes.push_back({CompositeNode::Tensor{&tensor, s.views}});
    int releases = 0;
    // The callback increments `releases` through the void pointer each time the scope is told of a
    // release.
    CallerLockScope scope([](void* n) noexcept { ++*static_cast<int*>(n); }, &releases);
    Harness h;
    ASSERT_EQ(text_of(h.writer.write_composite(head, nodes)), "ok");
    EXPECT_EQ(releases, members > 64 ? 1 : 0) << members;
  }
}

TEST(StreamWriter, CompositeThatFailsValidationWritesNothing) {
  Tree tree;
  std::vector<CompositeNode> members = tree.members();
  members.pop_back();  // the head declares 3
  // Validation runs before any check or send, so the sink sees no call.
  Harness h;
  EXPECT_EQ(text_of(h.writer.write_composite(tree.head, members)),
            "format error: composite member_count mismatch: head declared 3, but 2 member(s) were supplied");
  EXPECT_EQ(h.calls, 0u);
  // Unchecked, the same tree is written as it stands.
  ASSERT_EQ(text_of(h.writer.write_composite_unchecked(tree.head, members)), "ok");
  std::vector<std::byte> expected = tree.expected();
  // Unchecked, the head and the two remaining members go out, which is the full expected bytes
  // minus the dropped member's item.
  expected.resize(expected.size() - tree.d_bytes.item().size());
  EXPECT_EQ(h.out, expected);
}

TEST(StreamWriter, UncheckedCompositeStillChecksEachTensor) {
  Tree tree;
  std::vector<CompositeNode> members = tree.members();
  // Clearing the buffers gives a count mismatch for this member, which send_item finds only when
  // the walk reaches it.
  std::get<CompositeNode::Tensor>(members[2].node).buffers.clear();
  Harness h;
  EXPECT_EQ(text_of(h.writer.write_composite_unchecked(tree.head, members)),
            "buffer count mismatch: descriptor declares 1, got 0");
  // Head, A, M and B stay written.
  std::vector<std::byte> expected = tree.expected();
  expected.resize(expected.size() - tree.d_bytes.item().size());
  EXPECT_EQ(h.out, expected);
}

TEST(ValidateCompositeNode, ChecksALevelWholeBeforeItsNestedLevels) {
  // Builds a composite head declaring `declared` members. The lists passed below never match the
  // count, so each head fails its level.
  const auto bad_count = [](std::uint32_t declared) { return DescriptorBytes::head(0x03, declared).descriptor(); };
  const core::TensorDescriptor outer = bad_count(3), nested_a = bad_count(2), nested_b = bad_count(5);
  std::vector<CompositeNode> two;
  // Nested heads with no members: each level fails with 0 supplied, unless the outer level fails
  // first.
  two.push_back({CompositeNode::Composite(&nested_a, {})});
  two.push_back({CompositeNode::Composite(&nested_b, {})});
  // The outer count is wrong, and so are both nested ones: the outer level is reported.
  auto result = validate_composite_node(outer, two);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "composite member_count mismatch: head declared 3, but 2 member(s) were supplied");
  // With the outer level right, nested levels are checked in member order.
  const core::TensorDescriptor outer2 = bad_count(2);
  // The outer level now passes. nested_a is reached first in member order, so nested_b's mismatch
  // is never reported.
  result = validate_composite_node(outer2, two);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "composite member_count mismatch: head declared 2, but 0 member(s) were supplied");
}

TEST(ValidateCompositeNode, RefusesAHeadThatIsNotOne) {
  const core::TensorDescriptor not_head = DescriptorBytes::tensor({4}, {{16}}).descriptor();
  // validate_level's CompositeValidator::create refuses a tensor descriptor as head before any
  // member is looked at.
  auto result = validate_composite_node(not_head, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "invalid layout descriptor: composite head's layout_tag must be 0x0B (Composite), got 0x01");
}

TEST(StreamWriter, FinishFlushesOnceAndHandsTheTransportBack) {
  Harness h;
  // finish flushes and closes even when nothing was written, and hands the transport back on
  // success.
  auto transport = std::move(h.writer).finish();
  ASSERT_TRUE(transport.has_value());
  EXPECT_NE(transport->get(), nullptr);
  EXPECT_EQ(h.flushes, 1u);
  EXPECT_EQ(h.closes, 1u);
  EXPECT_EQ(h.calls, 0u);
  EXPECT_TRUE(h.out.empty());  // no end marker
}

TEST(StreamWriter, FailedFlushIsAnIoError) {
  std::vector<std::byte> out;
  auto sink = std::make_unique<RecordingSink>(&out);
  // The failed flush is returned as an Io error before close is attempted.
  sink->fail_flush(Error::io(PlatformError::from_errno(ENOSPC, "flush")));
  StreamWriter writer(std::move(sink), false);
  auto result = std::move(writer).finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "I/O error: No space left on device (os error 28)");
}

TEST(StreamWriter, FailedCloseIsAnIoError) {
  std::vector<std::byte> out;
  std::size_t calls = 0, flushes = 0, closes = 0;
  auto sink = std::make_unique<RecordingSink>(&out);
  // Flush succeeds here and close fails, so the counters show that both ran, in that order.
  sink->count_into(&calls, &flushes, &closes).fail_close(Error::io(PlatformError::from_errno(EIO, "close")));
  StreamWriter writer(std::move(sink), false);
  auto result = std::move(writer).finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "I/O error: Input/output error (os error 5)");
  EXPECT_EQ(flushes, 1u);  // flushed first, then closed
  EXPECT_EQ(closes, 1u);
}

}  // namespace
}  // namespace tervox::io::stream
