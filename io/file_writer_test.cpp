/*
 * Checks FileWriter's output byte by byte: a 64-byte header, then per record the descriptor, zeros
 * up to the data alignment and the buffers, and at finish the optional key-value section, the
 * index and a 40-byte trailer. The fixture makes a writer on a temporary path, and its finish
 * reads the closed file back whole so that offsets can be compared against slices of it.
 * Parameterized cases trace where buffers land, composite tests trace depth-first record order and
 * offsets, and failure tests confirm that a refused call leaves position() and entries() as they
 * were.
 */
#include "io/file_writer.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "io/crc32c.hpp"
#include "io/file_sections.hpp"
#include "io/file_test_support.hpp"

namespace tervox::io {
namespace {

using testing::group_head;
using testing::pattern;
using testing::read_whole;
using testing::tensor_descriptor;
using Bytes = std::vector<std::byte>;
using Slices = std::vector<std::span<const std::byte>>;

class FileWriterTest : public ::testing::Test {
 protected:
  // Creates the file at the fixture's path and writes the header through with_options; the writer
  // starts with position() 64.
  FileWriter open(FileWriterOptions options = {}) {
    auto w = FileWriter::with_options(*File::create(path_.str()), options);
    EXPECT_TRUE(w) << w.error().display();
    return std::move(*w);
  }
  // Runs finish and closes the returned file before reading it back, so the bytes compared are the
  // closed file's whole content.
  Bytes finish(FileWriter w, std::span<const KvPair> pairs = {}) {
    auto f = std::move(w).finish(pairs);
    EXPECT_TRUE(f) << f.error().display();
    EXPECT_TRUE(f->close());
    return read_whole(path_.str());
  }
  testing::TempPath path_;
};

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}
// True when every byte in the half-open range [from, to) is zero.
bool all_zero(const Bytes& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::byte x) { return x == std::byte{0}; });
}

// One tensor "w" with one 16-byte buffer: descriptor at 64, zeros to 4096, the buffer, the
// 43-byte index at 4112, the trailer at 4155; 4195 bytes in all.
TEST_F(FileWriterTest, WorkedLayoutByteExact) {
  const auto d = tensor_descriptor({16});
  const Bytes encoded = *d.encode();
  const Bytes data = pattern(16, 1);
  FileWriter w = open();
  ASSERT_TRUE(w.write_tensor("w", d, Slices{data}));
  // The data starts at 4096, the first multiple of the default alignment past the descriptor at
  // 64; it ends at 4096 + 16 = 4112, already a multiple of 8, so the next section follows with no
  // fill.
  EXPECT_EQ(w.position(), 4112u);
  const Bytes file = finish(std::move(w));
  ASSERT_EQ(file.size(), 4195u);

  FileHeader header;
  const auto h = header.encode();
  EXPECT_EQ(slice(file, 0, 64), Bytes(h.begin(), h.end()));
  EXPECT_EQ(slice(file, 64, encoded.size()), encoded);
  EXPECT_TRUE(all_zero(file, 64 + encoded.size(), 4096));
  EXPECT_EQ(slice(file, 4096, 16), data);
  // The index is built separately from the entry's offsets and lengths; its 43 bytes match the
  // sizes seen throughout these tests: 8 bytes plus, per entry, 34 plus the name's length.
  const Bytes index = encode_index_section(std::vector<IndexEntry>{
      {"w", 64, static_cast<std::uint32_t>(encoded.size()), 4096, 16}});
  ASSERT_EQ(index.size(), 43u);
  EXPECT_EQ(slice(file, 4112, 43), index);
  // With no pairs the trailer's key-value offset and length are zero; index_crc is the CRC-32C of
  // exactly the index bytes.
  const FileTrailer trailer{.index_offset = 4112, .index_length = 43, .kv_offset = 0, .kv_length = 0,
                            .index_crc = crc32c(index)};
  const auto t = trailer.encode();
  EXPECT_EQ(slice(file, 4155, 40), Bytes(t.begin(), t.end()));
}

// The same with the pair "k" = true: the 9-byte section at 4112, seven zeros, the index at 4128.
TEST_F(FileWriterTest, WorkedLayoutWithKv) {
  const auto d = tensor_descriptor({16});
  FileWriter w = open();
  ASSERT_TRUE(w.write_tensor("w", d, Slices{pattern(16, 1)}));
  const std::vector<KvPair> pairs = {{"k", KvValue::boolean(true)}};
  const Bytes file = finish(std::move(w), pairs);
  // The 9-byte section ends at 4121 and is padded with zeros to the next multiple of 8, 4128,
  // where the index starts; the trailer follows at 4128 + 43 = 4171.
  ASSERT_EQ(file.size(), 4128u + 43 + 40);
  const Bytes encoded = *d.encode();
  const auto h = FileHeader{}.encode();
  EXPECT_EQ(slice(file, 0, 64), Bytes(h.begin(), h.end()));
  EXPECT_EQ(slice(file, 64, encoded.size()), encoded);
  EXPECT_TRUE(all_zero(file, 64 + encoded.size(), 4096));
  EXPECT_EQ(slice(file, 4096, 16), pattern(16, 1));
  const Bytes kv = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
                    std::byte{0}, std::byte{'k'}, std::byte{5}, std::byte{1}};
  EXPECT_EQ(slice(file, 4112, 9), kv);
  EXPECT_TRUE(all_zero(file, 4121, 4128));
  const Bytes index = encode_index_section(std::vector<IndexEntry>{
      {"w", 64, static_cast<std::uint32_t>(encoded.size()), 4096, 16}});
  EXPECT_EQ(slice(file, 4128, 43), index);
  // kv_length is the section's unpadded 9 bytes, while the index moved by the section plus its
  // fill, 16 bytes.
  const FileTrailer trailer{.index_offset = 4128, .index_length = 43, .kv_offset = 4112, .kv_length = 9,
                            .index_crc = crc32c(index)};
  const auto t = trailer.encode();
  EXPECT_EQ(slice(file, 4171, 40), Bytes(t.begin(), t.end()));
}

TEST_F(FileWriterTest, FinishAndClose) {
  FileWriter w = open();
  ASSERT_TRUE(w.write_tensor("w", tensor_descriptor({3}), Slices{pattern(3, 0)}));
  ASSERT_TRUE(std::move(w).finish_and_close({}));
  // 3 data bytes at 4096 end at 4099 and pad to 4104 (4096 + 8); then an index of 8 + 35 bytes for
  // the one-character name, and the trailer.
  EXPECT_EQ(read_whole(path_.str()).size(), 4096u + 8 + 8 + 35 + 40);
}

TEST_F(FileWriterTest, EmptyFileIs112Bytes) {
  // With no records and no pairs, the index of zero entries is 8 zero bytes right after the
  // header, and the trailer at 72 points back at it: 64 + 8 + 40 = 112.
  const Bytes file = finish(open());
  ASSERT_EQ(file.size(), 112u);
  EXPECT_EQ(slice(file, 64, 8), Bytes(8, std::byte{0}));
  auto trailer = FileTrailer::parse(std::span<const std::byte, 40>(file.data() + 72, 40));
  EXPECT_EQ(trailer->index_offset, 64u);
  EXPECT_EQ(trailer->index_length, 8u);
}

// One row: a single record's buffer sizes, its data length from the first buffer's start to the
// last buffer's end, the position after it, and each buffer's offset.
struct RecordCase {
  const char* name;
  std::vector<std::uint64_t> sizes;
  std::uint64_t data_length;
  std::uint64_t next_record;
  std::vector<std::uint64_t> starts;  // where each buffer lands
};

class RecordLayout : public FileWriterTest, public ::testing::WithParamInterface<RecordCase> {};

// Each buffer starts at the next multiple of 4096 unless the running offset already is one, and
// the position after the record rounds up to 8. TenAndTwenty: 10 bytes at 4096 end at 4106, so the
// 20 bytes go to 8192 and end at 8212; data_length is 8212 - 4096 = 4116 and the next record
// starts at 8216. EmptyThenFive: an empty buffer takes no room, so both start at 4096 and 4101
// rounds up to 4104.
TEST_P(RecordLayout, Offsets) {
  const RecordCase& c = GetParam();
  std::vector<Bytes> data;
  Slices slices;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) data.push_back(pattern(c.sizes[i], static_cast<unsigned>(i)));
  for (const auto& b : data) slices.push_back(b);
  FileWriter w = open();
  ASSERT_TRUE(w.write_tensor("t", tensor_descriptor(c.sizes), slices));
  const InternalEntry& e = w.entries().at(0);
  EXPECT_EQ(e.descriptor_offset, 64u);
  EXPECT_EQ(e.data_offset, 4096u);
  EXPECT_EQ(e.data_length, c.data_length);
  EXPECT_EQ(w.position(), c.next_record);
  const Bytes file = finish(std::move(w));
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(slice(file, c.starts[i], data[i].size()), data[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    All, RecordLayout,
    ::testing::Values(RecordCase{"One16", {16}, 16, 4112, {4096}},
                      RecordCase{"TenAndTwenty", {10, 20}, 4116, 8216, {4096, 8192}},
                      RecordCase{"EmptyThenFive", {0, 5}, 5, 4104, {4096, 4096}},
                      RecordCase{"Aligned4096", {4096, 3}, 4099, 8200, {4096, 8192}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileWriterTest, AlignmentOption) {
  // With 8192 the first buffer starts at 8192 and the second at 16384, so data_length is 16404 -
  // 8192; the header keeps the alignment as a little-endian 32-bit value at byte 16.
  FileWriter w = open({.data_buffer_alignment = 8192, .sort_index = false});
  ASSERT_TRUE(w.write_tensor("t", tensor_descriptor({10, 20}), Slices{pattern(10, 0), pattern(20, 1)}));
  EXPECT_EQ(w.entries()[0].data_offset, 8192u);
  EXPECT_EQ(w.entries()[0].data_length, 8192u + 20);
  const Bytes file = finish(std::move(w));
  EXPECT_EQ(core::load_le<std::uint32_t>(file.data() + 16), 8192u);
}

TEST_F(FileWriterTest, CompositeHeadRecordIsDescriptorAndFill) {
  FileWriter w = open();
  const auto head = group_head(1);
  const auto member = tensor_descriptor({8});
  const Bytes data = pattern(8, 3);
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Tensor{"c.0", &member, {data}}});
  // The head's record is its descriptor at 64 and the fill to 4096 with no data, so the member's
  // descriptor starts at 4096 and its data at the next boundary, 8192.
  ASSERT_TRUE(w.write_composite("c", head, members));
  ASSERT_EQ(w.entries().size(), 2u);
  EXPECT_EQ(w.entries()[0].name, "c");
  EXPECT_EQ(w.entries()[0].data_offset, 4096u);
  EXPECT_EQ(w.entries()[0].data_length, 0u);
  EXPECT_EQ(w.entries()[1].name, "c.0");
  EXPECT_EQ(w.entries()[1].descriptor_offset, 4096u);
  EXPECT_EQ(w.entries()[1].data_offset, 8192u);
}

TEST_F(FileWriterTest, NestedCompositeIsDepthFirst) {
  FileWriter w = open();
  const auto outer = group_head(3);
  const auto inner = group_head(1);
  const auto t = tensor_descriptor({4});
  const Bytes data = pattern(4, 0);
  std::vector<FileCompositeNode> inner_members;
  inner_members.push_back({FileCompositeNode::Tensor{"m.b", &t, {data}}});
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Tensor{"a", &t, {data}}});
  members.push_back({FileCompositeNode::Composite{"m", &inner, std::move(inner_members)}});
  members.push_back({FileCompositeNode::Tensor{"d", &t, {data}}});
  ASSERT_TRUE(w.write_composite("top", outer, members));
  std::vector<std::string> order;
  for (const auto& e : w.entries()) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"top", "a", "m", "m.b", "d"}));
}

// top (2 members) > mid (2 members) > low (1 member) > a two-buffer leaf: records depth first,
// each starting where the previous one ended, every head a descriptor and its fill.
TEST_F(FileWriterTest, CompositeNestedTwoDeep) {
  FileWriter w = open();
  const auto top = group_head(2), mid = group_head(2), low = group_head(1);
  const auto t = tensor_descriptor({4, 6});
  const Bytes four = pattern(4, 0), six = pattern(6, 1);
  std::vector<FileCompositeNode> low_members;
  low_members.push_back({FileCompositeNode::Tensor{"leaf", &t, {four, six}}});
  std::vector<FileCompositeNode> mid_members;
  mid_members.push_back({FileCompositeNode::Tensor{"mid.0", &t, {four, six}}});
  mid_members.push_back({FileCompositeNode::Composite{"low", &low, std::move(low_members)}});
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Composite{"mid", &mid, std::move(mid_members)}});
  members.push_back({FileCompositeNode::Tensor{"top.1", &t, {four, six}}});
  ASSERT_TRUE(w.write_composite("top", top, members));
  const std::vector<std::string> names = {"top", "mid", "mid.0", "low", "leaf", "top.1"};
  const std::vector<std::uint64_t> data_lengths = {0, 0, 4096 + 6, 0, 4096 + 6, 4096 + 6};
  ASSERT_EQ(w.entries().size(), names.size());
  // Replays the layout from offset 64: data starts at the first multiple of 4096 after the
  // descriptor's start (64 gives 4096, 4096 gives 8192), and the next record starts at the data
  // end rounded up to 8. For mid.0 the data starts at 12288, the 6-byte buffer lands at 16384 and
  // ends at 16390, so data_length is 4102 and low's descriptor goes to 16392.
  std::uint64_t next = 64;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const InternalEntry& e = w.entries()[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.descriptor_offset, next) << names[i];
    EXPECT_EQ(e.data_offset, next + 4096 - next % 4096) << names[i];
    EXPECT_EQ(e.data_length, data_lengths[i]) << names[i];
    next = e.data_offset + e.data_length;
    next += (8 - next % 8) % 8;
  }
  EXPECT_EQ(w.position(), next);
}

// The check reaches the deepest level: a wrong member count there fails before any byte or name.
TEST_F(FileWriterTest, DeepestLevelIsValidatedFirst) {
  FileWriter w = open();
  // Only low is wrong, declaring two members and given one, two levels down.
  const auto top = group_head(1), mid = group_head(1), low = group_head(2);
  const auto t = tensor_descriptor({4});
  const Bytes four = pattern(4, 0);
  std::vector<FileCompositeNode> low_members;
  low_members.push_back({FileCompositeNode::Tensor{"leaf", &t, {four}}});
  std::vector<FileCompositeNode> mid_members;
  mid_members.push_back({FileCompositeNode::Composite{"low", &low, std::move(low_members)}});
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Composite{"mid", &mid, std::move(mid_members)}});
  auto r = w.write_composite("top", top, members);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Format);
  EXPECT_EQ(r.error().core_error()->code(), core::ErrorCode::CompositeMemberCountMismatch);
  EXPECT_EQ(w.position(), 64u);
  EXPECT_TRUE(w.entries().empty());
  // No name was registered, so every name of the refused tree is still free for plain records.
  for (const char* name : {"top", "mid", "low", "leaf"}) EXPECT_TRUE(w.write_tensor(name, t, Slices{four})) << name;
}

TEST_F(FileWriterTest, CompositeValidationFailsBeforeAnything) {
  FileWriter w = open();
  const auto head = group_head(2);
  const auto t = tensor_descriptor({4});
  const Bytes data = pattern(4, 0);
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Tensor{"c.0", &t, {data}}});
  auto r = w.write_composite("c", head, members);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Format);
  EXPECT_EQ(r.error().core_error()->code(), core::ErrorCode::CompositeMemberCountMismatch);
  EXPECT_EQ(w.position(), 64u);
  EXPECT_TRUE(w.entries().empty());
  EXPECT_TRUE(w.write_tensor("c", t, Slices{data}));  // nothing was registered
}

TEST_F(FileWriterTest, RecordChecksWriteNothing) {
  FileWriter w = open();
  const auto d = tensor_descriptor({4, 6});
  const Bytes four = pattern(4, 0), six = pattern(6, 0), five = pattern(5, 0);
  struct Row {
    std::string name;
    Slices slices;
    Error error;
  };
  // Each row fails at a later check than the one above: 65536 bytes is over the limit that the
  // 65535-byte name below meets, and for "first" both sizes are wrong but only index 0 is
  // reported.
  const std::vector<Row> rows = {
      {"", Slices{four, six}, Error::empty_tensor_name()},
      {std::string(65536, 'n'), Slices{four, six}, Error::tensor_name_too_long(65536)},
      {"count", Slices{four}, Error::buffer_count_mismatch(2, 1)},
      {"size", Slices{four, five}, Error::buffer_size_mismatch(1, 6, 5)},
      {"first", Slices{five, five}, Error::buffer_size_mismatch(0, 4, 5)},
      // The names above that passed the name checks stay taken.
      {"count", Slices{four, six}, Error::duplicate_tensor_name("count")},
  };
  for (const Row& row : rows) {
    auto r = w.write_tensor(row.name, d, row.slices);
    ASSERT_FALSE(r) << row.name.size();
    EXPECT_EQ(r.error(), row.error);
    EXPECT_EQ(w.position(), 64u);
  }
  EXPECT_TRUE(w.write_tensor(std::string(65535, 'n'), d, Slices{four, six}));
  const auto size_after = w.position();
  EXPECT_EQ(w.write_tensor(std::string(65535, 'n'), d, Slices{four, six}).error().code(),
            ErrorCode::DuplicateTensorName);
  EXPECT_EQ(w.position(), size_after);
  // Only the 65535-byte name has an entry, so the index is 8 + 34 + 65535 bytes, then the 40-byte
  // trailer.
  EXPECT_EQ(finish(std::move(w)).size(), size_after + 8 + 34 + 65535 + 40);
}

TEST_F(FileWriterTest, EncodeFailureIsFormat) {
  FileWriter w = open();
  auto head = group_head(0);
  head.set_member_role(core::MemberRole::Base);  // encode refuses a role on a composite head
  // The core encoder's error stays inside the Format error, reachable through core_error().
  auto r = w.write_tensor("h", head, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Format);
  EXPECT_EQ(r.error().core_error()->code(), core::ErrorCode::InvalidLayout);
  EXPECT_EQ(w.position(), 64u);
}

TEST_F(FileWriterTest, SortedIndex) {
  FileWriter w = open({.data_buffer_alignment = 4096, .sort_index = true});
  const auto d = tensor_descriptor({1});
  const Bytes one = pattern(1, 0);
  // The names go in unsorted, so only the sort at finish can order them; the index is found
  // through the trailer in the file's last 40 bytes.
  for (const char* name : {"b", "a", "ab", "\xC3\xA9", "B"}) ASSERT_TRUE(w.write_tensor(name, d, Slices{one}));
  const Bytes file = finish(std::move(w));
  EXPECT_EQ(core::load_le<std::uint32_t>(file.data() + 12), 0x06u);
  auto trailer = FileTrailer::parse(std::span<const std::byte, 40>(file.data() + file.size() - 40, 40));
  auto entries = parse_index(slice(file, trailer->index_offset, trailer->index_length));
  ASSERT_TRUE(entries);
  // Comparison is by byte value: "B" precedes every lowercase name and "a" precedes "ab", its
  // extension.
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));  // bytewise, 0xC3 last
}

TEST_F(FileWriterTest, FinishKeyFailuresComeFirst) {
  FileWriter w = open();
  ASSERT_TRUE(w.write_tensor("w", tensor_descriptor({1}), Slices{pattern(1, 0)}));
  const std::uint64_t before = w.position();
  // The empty key is the second pair, yet no section, index or trailer is written, so the file
  // keeps just its record.
  const std::vector<KvPair> pairs = {{"a", KvValue::i64(1)}, {"", KvValue::i64(2)}};
  auto r = std::move(w).finish(pairs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "KV key must not be empty");
  EXPECT_EQ(read_whole(path_.str()).size(), before);  // no section, index or trailer
  FileWriter w2 = open();
  // A second writer on the same path: a nested array passes the key checks but fails encoding as
  // InvalidFrameHeader, and the file holds only the new header.
  auto r2 = std::move(w2).finish(std::vector<KvPair>{{"a", KvValue::array({KvValue::array({})})}});
  EXPECT_EQ(r2.error().display(), "invalid frame header: KV array elements must not be arrays");
  EXPECT_EQ(read_whole(path_.str()).size(), 64u);
}

TEST_F(FileWriterTest, OptionsAndIoFailures) {
  // Option validation refuses 1000 before the header is written, so the created file stays empty.
  auto bad = FileWriter::with_options(*File::create(path_.str()), {.data_buffer_alignment = 1000, .sort_index = false});
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidFrameHeader);
  EXPECT_EQ(read_whole(path_.str()).size(), 0u);  // refused before the header
  // Every write to /dev/full fails with ENOSPC, so the header write fails and create reports Io
  // with the system's message and number.
  auto full = FileWriter::create(*File::create("/dev/full"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ErrorCode::Io);
  EXPECT_EQ(full.error().display(), "I/O error: No space left on device (os error 28)");
}

}  // namespace
}  // namespace tervox::io
