/*
 * Checks that PrefixedReadTransport hands out its prefix before the source below it and never
 * joins the two in one read. It also checks that a StreamReader reading through it gets whole
 * items wherever the stream is split between the prefix and the source.
 */
#include "io/prefixed_read_transport.hpp"

#include <gtest/gtest.h>

#include "io/stream_reader.hpp"
#include "io/stream_test_support.hpp"

namespace tervox::io {
namespace {

using testing::append;
using testing::bytes_of;
using testing::ChunkedSource;
using testing::DescriptorBytes;

TEST(PrefixedReadTransport, HandsOutThePrefixThenTheRestNeverBothInOneRead) {
  auto rest = std::make_unique<ChunkedSource>(bytes_of("defg"));
  ChunkedSource* below = rest.get();
  PrefixedReadTransport source(bytes_of("abc"), std::move(rest));
  std::vector<std::byte> into(2);
  ASSERT_EQ(source.read(into).value(), 2u);
  EXPECT_EQ(into, bytes_of("ab"));
  EXPECT_EQ(source.prefix_taken(), 2u);
  ASSERT_EQ(source.read(into).value(), 1u);  // the prefix's last byte alone: nothing waits for more
  EXPECT_EQ(into[0], std::byte{'c'});
  EXPECT_TRUE(source.go_on_after_partial_read());
  // The prefix answered all three reads, so the source below was never called.
  EXPECT_EQ(below->calls(), 0u);
  ASSERT_EQ(source.read(into).value(), 2u);
  EXPECT_EQ(into, bytes_of("de"));
  ASSERT_EQ(source.read(into).value(), 2u);
  // The two reads before this one took all four bytes of "defg", so this read finds the source
  // empty and returns 0.
  EXPECT_EQ(source.read(into).value(), 0u);
  EXPECT_EQ(source.prefix_taken(), 3u);
  EXPECT_EQ(source.prefix_size(), 3u);
}

// Items that start in the prefix and end below it, at every split point, read back whole, and
// the reader takes from the prefix only what the items it returned used.
TEST(PrefixedReadTransport, ItemsCrossingThePrefixReadWhole) {
  const auto t = DescriptorBytes::tensor({3}, {{12}});
  const std::vector<std::byte> one = t.item();
  std::vector<std::byte> stream = one;
  append(stream, one);
  // The split runs from 0 through stream.size(), so the prefix goes from empty to both items
  // whole.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    std::vector<std::byte> head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<std::byte> tail(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
    auto owned = std::make_unique<PrefixedReadTransport>(std::move(head), std::make_unique<ChunkedSource>(tail, 5));
    PrefixedReadTransport* source = owned.get();
    stream::StreamReader reader(std::move(owned), {});
    for (int i = 0; i < 2; ++i) {
      auto item = reader.next_item();
      ASSERT_TRUE(item.has_value() && item->has_value()) << "split " << split;
      EXPECT_EQ(std::get<stream::StreamTensor>((**item).item).descriptor, t.descriptor());
      // After item i the reader has taken at most (i + 1) items' worth of prefix. A split inside
      // the first item therefore gives the split itself after both items.
      EXPECT_EQ(source->prefix_taken(), std::min(split, (i + 1) * one.size()));
    }
    auto end = reader.next_item();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

}  // namespace
}  // namespace tervox::io
