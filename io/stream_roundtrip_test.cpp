// Streams written by the writer read back, through every transport, into equal items.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/try.hpp"
#include "io/stream_reader.hpp"
#include "io/stream_test_support.hpp"
#include "io/stream_writer.hpp"

namespace tervox::io::stream {
namespace {

using testing::DescriptorBytes;
using testing::Shard;
using testing::Slices;
using testing::Tree;

// What the samples write: two tensors, the tree [A, M(B), D], and a partition of two halves.
struct Samples {
  DescriptorBytes t1 = DescriptorBytes::tensor({4}, {{16}});
  DescriptorBytes t2 = DescriptorBytes::tensor({2, 2}, {{16}, {0}, {5, 0x01, 0x01}});
  Tree tree;
  DescriptorBytes partition = DescriptorBytes::head(0x01, 2, {4});
  DescriptorBytes low = DescriptorBytes::tensor({2}, {{8}}).shard(Shard{{4}, {0}});
  DescriptorBytes high = DescriptorBytes::tensor({2}, {{8}}).shard(Shard{{4}, {2}});
  core::TensorDescriptor d1 = t1.descriptor(), d2 = t2.descriptor(), dp = partition.descriptor(),
                         dl = low.descriptor(), dh = high.descriptor();
  Slices s1{t1.contents()}, s2{t2.contents()}, sl{low.contents()}, sh{high.contents()};

  // Writes four items in this order: t1, the tree, t2, then the partition. expect_read_back checks
  // them in the same order, so the two must change together.
  Result<void> write(StreamWriter& w) const {
    TERVOX_CHECK(w.write_tensor(d1, s1.views));
    TERVOX_CHECK(w.write_composite(tree.head, tree.members()));
    TERVOX_CHECK(w.write_tensor(d2, s2.views));
    std::vector<CompositeNode> halves;
    // The node holds a pointer to dl and views into sl. The Samples object must therefore outlive
    // the write.
    halves.push_back({CompositeNode::Tensor{&dl, sl.views}});
    halves.push_back({CompositeNode::Tensor{&dh, sh.views}});
    return w.write_composite(dp, halves);
  }

  void expect_read_back(StreamReader& r) const {
    // next_item gives a result holding an optional item. An error is reported first, then an empty
    // optional, before the item is moved out.
    auto next = [&r]() -> StreamItem {
      auto item = r.next_item();
      EXPECT_TRUE(item.has_value()) << item.error().display();
      EXPECT_TRUE(item.has_value() && item->has_value());
      return std::move(**item);
    };
    expect_tensor(next(), t1);
    {
      const StreamItem item = next();
      // std::get throws if the item is a tensor rather than a composite, so a wrong kind fails the
      // test here.
      const auto& c = std::get<StreamComposite>(item.item);
      EXPECT_EQ(c.head, tree.head);
      ASSERT_EQ(c.members.size(), 3u);
      expect_tensor(c.members[0], tree.a_bytes);
      // The middle member is itself a composite, M, whose single member is B. This checks that
      // nesting survives the round trip.
      const auto& m = std::get<StreamComposite>(c.members[1].item);
      EXPECT_EQ(m.head, tree.m);
      ASSERT_EQ(m.members.size(), 1u);
      expect_tensor(m.members[0], tree.b_bytes);
      expect_tensor(c.members[2], tree.d_bytes);
    }
    expect_tensor(next(), t2);
    {
      const StreamItem item = next();
      const auto& c = std::get<StreamComposite>(item.item);
      EXPECT_EQ(c.head, dp);
      ASSERT_EQ(c.members.size(), 2u);
      expect_tensor(c.members[0], low);
      expect_tensor(c.members[1], high);
    }
    // The end of the stream is a successful result holding an empty optional, not an error.
    auto end = r.next_item();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }

  static void expect_tensor(const StreamItem& item, const DescriptorBytes& written) {
    const auto& t = std::get<StreamTensor>(item.item);
    EXPECT_EQ(t.descriptor, written.descriptor());
    EXPECT_EQ(testing::contents_of(t.buffers), written.contents());
  }
};

TEST(StreamRoundTrip, ThroughMemory) {
  Samples samples;
  SharedBuffer kept;
  // The writer gets a copy of kept, and the bytes are later read back through kept.copy_out(), so
  // the copy writes into storage that kept can still reach. The false argument leaves the
  // cross-machine rule off.
  StreamWriter writer(std::make_unique<SharedBuffer>(kept), false);
  ASSERT_TRUE(samples.write(writer).has_value());
  ASSERT_TRUE(std::move(writer).finish().has_value());
  StreamReader reader(std::make_unique<MemoryReadTransport>(kept.copy_out()), {});
  samples.expect_read_back(reader);
}

TEST(StreamRoundTrip, ThroughAPath) {
  // The process id keeps concurrent test runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("tervox-roundtrip-" + std::to_string(::getpid()));
  Samples samples;
  {
    auto sink = FileWriteTransport::create(path.string());
    ASSERT_TRUE(sink.has_value());
    // The writer and the transport that finish returns are released when this block ends. That
    // closes the file before it is opened for reading.
    StreamWriter writer(std::make_unique<FileWriteTransport>(std::move(*sink)), false);
    ASSERT_TRUE(samples.write(writer).has_value());
    auto transport = std::move(writer).finish();
    ASSERT_TRUE(transport.has_value());
  }
  auto source = FileReadTransport::open(path.string());
  ASSERT_TRUE(source.has_value());
  StreamReader reader(std::make_unique<FileReadTransport>(std::move(*source)), {});
  samples.expect_read_back(reader);
  std::filesystem::remove(path);
}

TEST(StreamRoundTrip, ThroughAPipeWhileItIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Samples samples;
  // The producer writes into the pipe while this thread reads it. The write end's descriptor is
  // captured by value, and the reader sees the end of the stream only after that end closes.
  std::thread producer([&samples, fd = fds[1]] {
    StreamWriter writer(std::make_unique<FileWriteTransport>(File(fd)), false);
    EXPECT_TRUE(samples.write(writer).has_value());
    EXPECT_TRUE(std::move(writer).finish().has_value());
  });  // the write end closes when the returned transport is released
  StreamReader reader(std::make_unique<FileReadTransport>(File(fds[0])), {});
  samples.expect_read_back(reader);
  // The join comes after reading, so the producer is never waited on while its pipe is still
  // unread.
  producer.join();
}

TEST(StreamRoundTrip, CrossMachineWriterRefusesWhatItsReaderWouldRefuse) {
  Samples samples;
  SharedBuffer kept;
  // true turns on the cross-machine rule. t1 has one CPU buffer with sync 0 and passes. t2's third
  // buffer is a CUDA buffer with sync mode 0x01, and it is refused.
  StreamWriter writer(std::make_unique<SharedBuffer>(kept), true);
  ASSERT_TRUE(writer.write_tensor(samples.d1, samples.s1.views).has_value());
  auto refused = writer.write_tensor(samples.d2, samples.s2.views);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::InvalidCrossMachineSyncMode);
  // A cross-machine reader finds t1 followed directly by the end, so the refused tensor left no
  // readable item behind.
  StreamReader reader(std::make_unique<MemoryReadTransport>(kept.copy_out()), StreamLimits{.cross_machine = true});
  auto item = reader.next_item();
  ASSERT_TRUE(item.has_value() && item->has_value());
  Samples::expect_tensor(**item, samples.t1);
  auto end = reader.next_item();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(StreamRoundTrip, DeepTreeIsWalkedWithoutADeepStack) {
  constexpr std::size_t kLevels = 50000;
  const core::TensorDescriptor head = DescriptorBytes::head(0x03, 1).descriptor();
  const DescriptorBytes leaf_bytes = DescriptorBytes::tensor({1}, {{4}});
  const core::TensorDescriptor leaf = leaf_bytes.descriptor();
  const Slices leaf_slices{leaf_bytes.contents()};
  std::vector<CompositeNode> level;
  level.push_back({CompositeNode::Tensor{&leaf, leaf_slices.views}});
  // Starting at i = 1 wraps the leaf in kLevels − 1 group composites. The write_composite call
  // below adds the outermost head, giving kLevels composites in all. For example, kLevels = 1
  // writes one head holding only the leaf.
  for (std::size_t i = 1; i < kLevels; ++i) {
    std::vector<CompositeNode> outer;
    // Moving level into the node builds each layer without copying the levels below it.
    outer.push_back({CompositeNode::Composite(&head, std::move(level))});
    level = std::move(outer);
  }
  SharedBuffer kept;
  StreamWriter writer(std::make_unique<SharedBuffer>(kept), false);
  auto written = writer.write_composite(head, level);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  StreamReader reader(std::make_unique<MemoryReadTransport>(kept.copy_out()),
                      StreamLimits{.max_composite_depth = UINT64_MAX});
  auto item = reader.next_item();
  ASSERT_TRUE(item.has_value() && item->has_value()) << item.error().display();
  std::size_t depth = 0;
  // Follows the first member down from the outermost composite until it reaches the leaf tensor,
  // counting one for each composite it passes.
  for (const StreamItem* at = &**item; const auto* c = std::get_if<StreamComposite>(&at->item); at = &c->members.at(0)) {
    ++depth;
  }
  EXPECT_EQ(depth, kLevels);
}

}  // namespace
}  // namespace tervox::io::stream

namespace tervox::io::stream {
namespace {

// Writes the fuzz target's seed corpus into $TERVOX_WRITE_STREAM_CORPUS when that is set:
// streams made by the writer, each behind the byte that picks the cross-machine rule.
TEST(StreamCorpus, WriteSeeds) {
  const char* dir = std::getenv("TERVOX_WRITE_STREAM_CORPUS");
  // Without the variable the corpus is not written and the test is skipped rather than failed.
  if (dir == nullptr) GTEST_SKIP() << "TERVOX_WRITE_STREAM_CORPUS not set";
  auto save = [dir](const char* name, std::uint8_t cross, std::span<const std::byte> stream) {
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    // Each seed starts with one byte selecting the cross-machine rule (0 or 1), followed by the
    // stream bytes.
    out.put(static_cast<char>(cross));
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  };
  Samples samples;
  SharedBuffer all;
  {
    StreamWriter writer(std::make_unique<SharedBuffer>(all), false);
    ASSERT_TRUE(samples.write(writer).has_value());
  }
  // The stream is copied out after the writer is released, without calling finish.
  const std::vector<std::byte> stream = all.copy_out();
  save("samples", 0, stream);
  save("samples_cross_machine", 1, stream);
  // The same stream with its last three bytes dropped, so the final item is cut short.
  save("samples_cut", 0, std::span(stream).first(stream.size() - 3));
  save("tensor", 0, samples.t1.item());
  // The tree is laid out flat: the head, then the items for A, M, B and D in depth-first order.
  save("composite_tree", 0, samples.tree.expected());
  std::vector<std::byte> deep;
  // Nine group heads of one member each, with t1 as the only leaf, make a chain nine composites
  // deep.
  for (int i = 0; i < 9; ++i) testing::append(deep, DescriptorBytes::head(0x03, 1).item());
  testing::append(deep, samples.t1.item());
  save("nested_nine", 0, deep);
  // A group head announcing three members is followed by only one item, so the composite is
  // incomplete.
  std::vector<std::byte> torn = DescriptorBytes::head(0x03, 3).item();
  testing::append(torn, samples.t1.item());
  save("torn_composite", 0, torn);
}

}  // namespace
}  // namespace tervox::io::stream
