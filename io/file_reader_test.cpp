#include "io/file_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>

#include "core/bytes.hpp"
#include "io/crc32c.hpp"
#include "io/file_sections.hpp"
#include "io/file_test_support.hpp"
#include "io/file_writer.hpp"

namespace tervox::io {
namespace {

using testing::group_head;
using testing::memory_file;
using testing::pattern;
using testing::read_whole;
using testing::tensor_descriptor;
using Bytes = std::vector<std::byte>;
using Slices = std::vector<std::span<const std::byte>>;

// Builds a file with the writer and returns its bytes.
class Builder {
 public:
  explicit Builder(FileWriterOptions options = {}) : writer_(*FileWriter::with_options(*File::create(path_.str()), options)) {}
  Builder& tensor(const std::string& name, std::vector<std::uint64_t> sizes) {
    Slices slices;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      data_.push_back(pattern(sizes[i], static_cast<unsigned>(data_.size())));
      slices.push_back(data_.back());
    }
    EXPECT_TRUE(writer_.write_tensor(name, tensor_descriptor(sizes), slices));
    return *this;
  }
  // A record whose descriptor is a group head, written without composite validation.
  Builder& head(const std::string& name, std::uint32_t members) {
    EXPECT_TRUE(writer_.write_tensor(name, group_head(members), {}));
    return *this;
  }
  Bytes finish(std::vector<KvPair> pairs = {}) {
    auto f = std::move(writer_).finish(pairs);
    EXPECT_TRUE(f && f->close());
    return read_whole(path_.str());
  }
  const std::deque<Bytes>& data() const { return data_; }

 private:
  testing::TempPath path_;
  FileWriter writer_;
  std::deque<Bytes> data_;  // a deque keeps earlier elements in place
};

Result<FileReader> open_bytes(const Bytes& b) { return FileReader::open(memory_file(b)); }

FileTrailer trailer_of(const Bytes& b) {
  return *FileTrailer::parse(std::span<const std::byte, 40>(b.data() + b.size() - 40, 40));
}
void put_trailer(Bytes& b, const FileTrailer& t) {
  const auto enc = t.encode();
  std::copy(enc.begin(), enc.end(), b.end() - 40);
}

// Tensors, a composite with a nested composite, and pairs. Single-buffer tensors only: where a
// second buffer starts depends on the header's alignment, which no checksum covers.
Bytes sample_file() {
  Builder b;
  b.tensor("w", {10}).head("c", 2).tensor("c.0", {3}).head("c.1", 1).tensor("c.1.0", {1}).tensor("z", {0});
  return b.finish({{"k", KvValue::boolean(true)}, {"s", KvValue::string("v")}});
}

// A float32 CSR matrix of shape [3, 4] with 3 stored values: indptr, indices, values.
core::TensorDescriptor csr_descriptor() {
  std::vector<core::BufferHandle> table;
  for (std::uint64_t s : {32, 24, 12})
    table.push_back(*core::BufferHandle::create(s, 64, core::DeviceKind::Cpu, core::SyncMode::ProducerSynced));
  return *core::TensorDescriptor::create(1, 0, core::ElementKind::Float32, {3, 4}, 0, core::CsrLayout{3},
                                         std::move(table), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// CSR tensors on their own and inside a validated composite nested two deep, and pairs of every
// value kind.
Bytes multi_buffer_sample() {
  testing::TempPath path;
  auto w = *FileWriter::create(*File::create(path.str()));
  const auto csr = csr_descriptor();
  const Bytes indptr = pattern(32, 1), indices = pattern(24, 2), values = pattern(12, 3), dense = pattern(5, 4);
  const auto dense_d = tensor_descriptor({5});
  const Slices csr_slices{indptr, indices, values};
  EXPECT_TRUE(w.write_tensor("csr", csr, csr_slices));
  const auto outer = group_head(2), inner = group_head(2);
  std::vector<FileCompositeNode> inner_members;
  inner_members.push_back({FileCompositeNode::Tensor{"g.1.0", &csr, csr_slices}});
  inner_members.push_back({FileCompositeNode::Tensor{"g.1.1", &dense_d, {dense}}});
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Tensor{"g.0", &csr, csr_slices}});
  members.push_back({FileCompositeNode::Composite{"g.1", &inner, std::move(inner_members)}});
  EXPECT_TRUE(w.write_composite("g", outer, members));
  EXPECT_TRUE(w.write_tensor("dense", dense_d, Slices{dense}));
  const std::vector<KvPair> pairs = {
      {"s", KvValue::string("text")},
      {"i", KvValue::i64(-5)},
      {"u", KvValue::u64(5)},
      {"f", KvValue::f64(0.25)},
      {"b", KvValue::boolean(true)},
      {"y", KvValue::bytes(pattern(3, 5))},
      {"as", KvValue::array({KvValue::string("x"), KvValue::string("yz")})},
      {"ab", KvValue::array({KvValue::boolean(false), KvValue::boolean(true)})},
  };
  EXPECT_TRUE(std::move(w).finish_and_close(pairs));
  return read_whole(path.str());
}

TEST(FileReader, ReadsWhatTheWriterWrote) {
  Builder b;
  b.tensor("w", {10, 20}).tensor("e", {0, 7}).tensor("one", {4096});
  const std::vector<KvPair> pairs = {{"k", KvValue::u64(7)}};
  const Bytes file = b.finish(pairs);
  auto r = open_bytes(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->tensor_names(), (std::vector<std::string_view>{"w", "e", "one"}));
  EXPECT_EQ(r->kv_pairs(), pairs);
  EXPECT_EQ(r->data_buffer_alignment(), 4096u);
  std::size_t k = 0;
  for (auto [name, sizes] : std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
           {"w", {10, 20}}, {"e", {0, 7}}, {"one", {4096}}}) {
    auto t = r->read_tensor(name);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->name, name);
    EXPECT_EQ(t->descriptor, tensor_descriptor(sizes));
    ASSERT_EQ(t->buffers.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i, ++k) {
      const Bytes got(t->buffers[i].span().begin(), t->buffers[i].span().end());
      EXPECT_EQ(got, b.data()[k]) << name << " " << i;
    }
  }
  EXPECT_EQ(*r->read_descriptor("w"), tensor_descriptor({10, 20}));
}

// Buffer 1 of a {10, 20} tensor starts at data_offset + 4096, past the fill, which is marked
// here so a reader that did not skip it would return the marks.
TEST(FileReader, SecondBufferAfterTheFill) {
  Builder b;
  Bytes file = b.tensor("w", {10, 20}).finish();
  std::fill(file.begin() + 4106, file.begin() + 8192, std::byte{0xEE});
  auto r = open_bytes(file);
  EXPECT_EQ(r->entries()[0].data_offset, 4096u);
  auto t = r->read_tensor("w");
  ASSERT_TRUE(t);
  EXPECT_EQ(Bytes(t->buffers[1].span().begin(), t->buffers[1].span().end()), b.data()[1]);
}

// Every check of open, in order, with its exact error. A row changes the file's bytes, its
// trailer, or both (the trailer last, so its CRC can follow a changed index).
struct OpenCase {
  const char* name;
  void (*patch)(Bytes&);
  void (*trailer)(FileTrailer&, const Bytes&);
  const char* result;  // "ok" or the display text
};

void set_u32(Bytes& b, std::size_t at, std::uint32_t v) { core::store_le<std::uint32_t>(b.data() + at, v); }

class OpenChecks : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenChecks, Result) {
  Bytes file = Builder().tensor("w", {16}).finish({{"k", KvValue::boolean(true)}});
  if (GetParam().patch) GetParam().patch(file);
  if (GetParam().trailer) {
    FileTrailer t = trailer_of(file);
    GetParam().trailer(t, file);
    put_trailer(file, t);
  }
  auto r = open_bytes(file);
  EXPECT_EQ(r ? std::string("ok") : r.error().display(), GetParam().result);
}

using T = FileTrailer;
const std::uint64_t kMax = ~std::uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    All, OpenChecks,
    ::testing::Values(
        OpenCase{"Empty", [](Bytes& b) { b.clear(); }, nullptr, "unexpected end of stream"},
        OpenCase{"Header63", [](Bytes& b) { b.resize(63); }, nullptr, "unexpected end of stream"},
        OpenCase{"Magic", [](Bytes& b) { b[3] = std::byte{'Q'}; }, nullptr, "invalid file magic: expected TVOXFILE"},
        OpenCase{"Version0", [](Bytes& b) { b[8] = std::byte{0}; }, nullptr, "ok"},
        OpenCase{"Version2", [](Bytes& b) { b[8] = std::byte{2}; }, nullptr,
                 "unsupported container version 2.x (reader supports 1.x)"},
        OpenCase{"Flags7", [](Bytes& b) { set_u32(b, 12, 7); }, nullptr, "ok"},
        OpenCase{"Flags8", [](Bytes& b) { set_u32(b, 12, 8); }, nullptr,
                 "file header has reserved flag bits set: 0x00000008"},
        OpenCase{"Size64", [](Bytes& b) { b.resize(64); }, nullptr,
                 "invalid frame header: file too small to contain a valid trailer"},
        OpenCase{"Size103", [](Bytes& b) { b.resize(103); }, nullptr,
                 "invalid frame header: file too small to contain a valid trailer"},
        OpenCase{"TrailerMagic", [](Bytes& b) { b.back() = std::byte{'Y'}; }, nullptr, "invalid trailer magic"},
        OpenCase{"Cut", [](Bytes& b) { b.pop_back(); }, nullptr, "invalid trailer magic"},
        OpenCase{"IndexOffsetWraps", nullptr,
                 [](T& t, const Bytes&) {
                   t.index_offset = kMax - 7;
                   t.index_length = 16;
                 },
                 "index section overruns trailer boundary"},
        OpenCase{"IndexIntoTrailer", nullptr, [](T& t, const Bytes&) { t.index_length += 1; },
                 "index section overruns trailer boundary"},
        OpenCase{"NoCrcFlagWrongCrc", [](Bytes& b) { set_u32(b, 12, 0); }, [](T& t, const Bytes&) { t.index_crc ^= 1; },
                 "ok"},
        OpenCase{"IndexParse", nullptr,
                 [](T& t, const Bytes& b) {
                   t.index_length = 7;  // shorter than the entry count
                   t.index_crc = crc32c(std::span(b).subspan(t.index_offset, 7));
                 },
                 "invalid frame header: truncated field (u64)"},
        OpenCase{"KvPastEnd", nullptr, [](T& t, const Bytes& b) { t.kv_offset = b.size() - 4; },
                 "unexpected end of stream"},
        OpenCase{"KvOffsetWraps", nullptr, [](T& t, const Bytes&) { t.kv_offset = kMax - 2; },
                 "unexpected end of stream"},
        OpenCase{"KvOffsetZero", nullptr, [](T& t, const Bytes&) { t.kv_offset = 0; }, "ok"},
        OpenCase{"KvLengthZero", nullptr, [](T& t, const Bytes&) { t.kv_length = 0; }, "ok"},
        OpenCase{"KvParse", [](Bytes& b) { b[4112 + 8] = std::byte{2}; },  // the bool byte of "k"
                 nullptr, "invalid frame header: invalid KV bool byte 0x02"},
        // Two faults at once: the earlier check reports.
        OpenCase{"MagicBeforeSize",
                 [](Bytes& b) {
                   b.resize(80);
                   b[0] = std::byte{'X'};
                 },
                 nullptr, "invalid file magic: expected TVOXFILE"},
        OpenCase{"FlagsBeforeSize",
                 [](Bytes& b) {
                   b.resize(80);
                   set_u32(b, 12, 8);
                 },
                 nullptr, "file header has reserved flag bits set: 0x00000008"},
        OpenCase{"TrailerMagicBeforeOverrun",
                 [](Bytes& b) {
                   core::store_le<std::uint64_t>(b.data() + b.size() - 40 + 8, kMax);  // index_length
                   b.back() = std::byte{'Y'};
                 },
                 nullptr, "invalid trailer magic"},
        OpenCase{"OverrunBeforeKv", nullptr,
                 [](T& t, const Bytes& b) {
                   t.index_length += 1;
                   t.kv_offset = b.size() - 4;
                 },
                 "index section overruns trailer boundary"},
        OpenCase{"IndexBeforeKv", nullptr,
                 [](T& t, const Bytes& b) {
                   t.index_length = 7;
                   t.index_crc = crc32c(std::span(b).subspan(t.index_offset, 7));
                   t.kv_offset = b.size() - 4;
                 },
                 "invalid frame header: truncated field (u64)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileReader, CrcMismatchNamesBothValues) {
  Bytes file = Builder().tensor("w", {16}).finish();
  auto t = trailer_of(file);
  const std::uint32_t computed = t.index_crc;
  t.index_crc = 0xABCD;
  put_trailer(file, t);
  EXPECT_EQ(open_bytes(file).error(), Error::index_crc_mismatch(0xABCD, computed));
}

// The CRC is checked before the index is parsed: an index cut to 7 bytes under the old CRC
// reports the mismatch, not the truncation.
TEST(FileReader, CrcBeforeIndexParse) {
  Bytes file = Builder().tensor("w", {16}).finish();
  auto t = trailer_of(file);
  const std::uint32_t stored = t.index_crc;
  t.index_length = 7;
  put_trailer(file, t);
  EXPECT_EQ(open_bytes(file).error(),
            Error::index_crc_mismatch(stored, crc32c(std::span(file).subspan(t.index_offset, 7))));
}

TEST(FileReader, KvSkippedWhenEitherFieldIsZero) {
  Bytes file = Builder().tensor("w", {16}).finish({{"k", KvValue::boolean(true)}});
  auto t = trailer_of(file);
  t.kv_offset = 0;
  put_trailer(file, t);
  EXPECT_TRUE(open_bytes(file)->kv_pairs().empty());
}

TEST(FileReader, ReadErrors) {
  const Bytes file = Builder().tensor("w", {16}).head("h", 0).finish();
  auto r = open_bytes(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read_tensor("nope").error().display(), "tensor not found: \"nope\"");
  EXPECT_EQ(r->read_descriptor("").error(), Error::tensor_not_found(""));
  EXPECT_EQ(r->read_composite("w").error().display(), "tensor \"w\" is not a composite head");
  auto h = r->read_composite("h");
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_TRUE(h->members.empty());
}

// The file with a new index (its CRC fixed up), e.g. entries pointing outside the file.
Bytes with_entries(Bytes file, const std::vector<IndexEntry>& entries) {
  auto t = trailer_of(file);
  const Bytes index = encode_index_section(entries);
  file.resize(t.index_offset);
  file.insert(file.end(), index.begin(), index.end());
  t.index_length = index.size();
  t.index_crc = crc32c(index);
  file.resize(file.size() + 40);
  put_trailer(file, t);
  return file;
}

TEST(FileReader, OffsetsOutsideTheFileAreUnexpectedEof) {
  const Bytes file = Builder().tensor("w", {10, 20}).finish();
  const IndexEntry e = open_bytes(file)->entries()[0];
  const std::uint64_t max = ~std::uint64_t{0};
  const std::vector<IndexEntry> rows = {
      {"w", file.size() - 4, e.descriptor_length, e.data_offset, 0},  // descriptor past the end
      {"w", max - 3, e.descriptor_length, e.data_offset, 0},         // descriptor range wraps
      {"w", e.descriptor_offset, e.descriptor_length, file.size() - 5, 0},  // buffer 0 past the end
      {"w", e.descriptor_offset, e.descriptor_length, max - 5, 0},          // buffer 0 wraps
  };
  for (const IndexEntry& row : rows) {
    auto r = open_bytes(with_entries(file, {row}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->read_tensor("w").error(), Error::unexpected_eof()) << row.descriptor_offset << " " << row.data_offset;
  }
  IndexEntry bad = e;
  bad.descriptor_length = 9;
  EXPECT_EQ(open_bytes(with_entries(file, {bad}))->read_descriptor("w").error().code(), ErrorCode::Format);
}

// A record is an entry's descriptor range and data range. Two entries naming the very same
// record are one record; records that otherwise share a byte are refused, since each would
// read those bytes again. A record meeting only itself (its data over its own descriptor, or
// over bytes that are no entry's) reads the bytes it names.
TEST(FileReader, OverlappingRecordsAreRefusedAtOpen) {
  const Bytes file = Builder().tensor("w", {300}).tensor("x", {10}).finish();
  const auto r0 = open_bytes(file);
  const IndexEntry w = r0->entries()[0];
  const IndexEntry x = r0->entries()[1];
  const std::string clash = "invalid frame header: index entries \"w\" and \"x\" name overlapping bytes";
  struct Row {
    std::uint64_t data_offset;
    std::uint64_t data_length;
    std::string error;  // empty: opens and reads the bytes named
  };
  const std::vector<Row> rows = {
      {w.data_offset, w.data_length, ""},
      {x.descriptor_offset - 3, 300, clash},           // across the next entry's descriptor
      {x.data_offset, 300, clash},                     // onto the next entry's data
      {x.descriptor_offset - 300, 300, ""},            // ends where the next entry starts
      {0, 300, ""},                                    // the header: no entry's bytes
      {w.descriptor_offset + 1, 300, ""},              // over its own descriptor
      {w.data_offset, ~std::uint64_t{0}, clash},       // a data range reaching past everything
  };
  for (const Row& row : rows) {
    IndexEntry changed = w;
    changed.data_offset = row.data_offset;
    changed.data_length = row.data_length;
    auto r = open_bytes(with_entries(file, {changed, x}));
    if (!row.error.empty()) {
      ASSERT_FALSE(r) << row.data_offset;
      EXPECT_EQ(r.error().display(), row.error) << row.data_offset;
      continue;
    }
    ASSERT_TRUE(r) << row.data_offset << ": " << r.error().display();
    auto t = r->read_tensor("w");
    ASSERT_TRUE(t) << row.data_offset;
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(row.data_offset);
    EXPECT_EQ(Bytes(t->buffers[0].span().begin(), t->buffers[0].span().end()), Bytes(at, at + 300)) << row.data_offset;
  }
  // Records are compared whole: the same descriptor with another data range is another record.
  IndexEntry same_descriptor = x;
  same_descriptor.name = "y";
  same_descriptor.data_offset = x.data_offset + 64;
  same_descriptor.data_length = 0;
  EXPECT_EQ(open_bytes(with_entries(file, {w, x, same_descriptor})).error().display(),
            "invalid frame header: index entries \"x\" and \"y\" name overlapping bytes");
}

// Many names for one record: each read under a RecordsRead after the first shares the first
// read, so a load of 128 names for one 1 MiB record reads 1 MiB, not 128.
TEST(FileReader, EntriesNamingOneRecordShareOneRead) {
  Builder b;
  const Bytes file = b.tensor("w", {1 << 20}).tensor("x", {10}).finish();
  const auto r0 = open_bytes(file);
  std::vector<IndexEntry> entries = r0->entries();
  for (int i = 0; i < 127; ++i) {
    IndexEntry alias = entries[0];
    alias.name = "w" + std::to_string(i);
    entries.push_back(alias);
  }
  auto r = open_bytes(with_entries(file, entries));
  ASSERT_TRUE(r) << r.error().display();
  RecordsRead records;
  std::uint64_t bytes_read = 0;
  for (std::string_view name : r->tensor_names()) {
    auto t = r->read_tensor(name, &records);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->record, name == "x" ? 1u : 0u) << name;
    EXPECT_EQ(t->shares_earlier_read, name != "w" && name != "x") << name;
    for (const ByteBlock& block : t->buffers) bytes_read += block.size();
  }
  EXPECT_EQ(bytes_read, (1u << 20) + 10);
  // Without a RecordsRead every read is whole.
  auto again = r->read_tensor("w5");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->shares_earlier_read);
  EXPECT_EQ(Bytes(again->buffers[0].span().begin(), again->buffers[0].span().end()), b.data()[0]);
}

// A record named again comes back with the descriptor read the first time, not one read again:
// a file changed between the reads cannot give the second name buffers other than the first's.
TEST(FileReader, ARecordNamedAgainKeepsItsFirstDescriptor) {
  testing::TempPath path;
  const Bytes small = Builder().tensor("w", {16}).tensor("x", {10}).finish();
  const Bytes large = Builder().tensor("w", {4000}).finish();
  const IndexEntry w = open_bytes(small)->entries()[0];
  const IndexEntry x = open_bytes(small)->entries()[1];
  ASSERT_EQ(open_bytes(large)->entries()[0].descriptor_length, w.descriptor_length);
  IndexEntry alias = w;
  alias.name = "v";
  const Bytes file = with_entries(small, {w, alias, x});
  std::ofstream(path.str(), std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
  auto r = FileReader::open(*File::open_read(path.str()));
  ASSERT_TRUE(r) << r.error().display();
  RecordsRead records;
  auto first = r->read_tensor("w", &records);
  ASSERT_TRUE(first);
  {  // the descriptor now declares 4000 bytes
    std::fstream f(path.str(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(w.descriptor_offset));
    f.write(reinterpret_cast<const char*>(large.data() + w.descriptor_offset), w.descriptor_length);
  }
  ASSERT_EQ(r->read_descriptor("v")->buffers()[0].byte_size, 4000u);
  ASSERT_TRUE(r->read_tensor("x", &records));  // nothing of w's bytes is held any more
  auto second = r->read_tensor("v", &records);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->shares_earlier_read);
  EXPECT_EQ(second->descriptor, first->descriptor);
  EXPECT_EQ(second->descriptor.buffers()[0].byte_size, 16u);
}

// Bytes this process has read through read(2) and pread(2) so far, from /proc/self/io.
std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// `n` one-buffer records of 4 bytes packed at a data alignment of 64 (as no writer here
// makes them, but a file may carry), and their names.
std::pair<Bytes, std::vector<IndexEntry>> densely_packed(std::size_t n) {
  Bytes one = Builder().tensor("w", {4}).finish();
  const IndexEntry w = open_bytes(one)->entries()[0];
  Bytes file(one.begin(), one.begin() + 64);
  core::store_le<std::uint32_t>(file.data() + 16, 64);  // data_buffer_alignment
  std::vector<IndexEntry> entries;
  for (std::size_t k = 0; k < n; ++k) {
    IndexEntry e{"t" + std::to_string(k), file.size(), w.descriptor_length, 0, 4};
    file.insert(file.end(), one.begin() + static_cast<std::ptrdiff_t>(w.descriptor_offset),
                one.begin() + static_cast<std::ptrdiff_t>(w.descriptor_offset + w.descriptor_length));
    file.resize(*align_up(file.size(), 64));
    e.data_offset = file.size();
    const Bytes data = pattern(4, static_cast<unsigned>(k));
    file.insert(file.end(), data.begin(), data.end());
    file.resize(*align_up(file.size(), 64));
    entries.push_back(std::move(e));
  }
  FileTrailer t;
  t.index_offset = file.size();
  file.resize(file.size() + 40);
  put_trailer(file, t);
  return {with_entries(std::move(file), entries), std::move(entries)};
}

// Reads that do not follow one another in file order read each entry alone: a window read
// ahead for each would read about 64 KiB a name. In file order one window covers many entries.
TEST(FileReader, ReadsInAnyOrderReadAboutTheFile) {
  if (!std::ifstream("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io";
  auto [file, entries] = densely_packed(20000);
  auto r = open_bytes(file);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> shuffled;
  for (const IndexEntry& e : entries) shuffled.push_back(e.name);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct Order {
    const char* name;
    std::vector<std::string> names;
  };
  std::vector<std::string> in_order;
  for (const IndexEntry& e : entries) in_order.push_back(e.name);
  for (const Order& order : {Order{"shuffled", shuffled}, Order{"file order", in_order}}) {
    const std::uint64_t before = bytes_read_so_far();
    for (const std::string& name : order.names) {
      auto t = r->read_tensor(name);
      ASSERT_TRUE(t) << name;
      ASSERT_EQ(t->buffers[0].size(), 4u);
    }
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_LT(read, 2 * file.size()) << order.name << ": " << read << " bytes read for a file of " << file.size();
  }
  auto t = r->read_tensor("t777");
  ASSERT_TRUE(t);
  EXPECT_EQ(Bytes(t->buffers[0].span().begin(), t->buffers[0].span().end()), pattern(4, 777));
}

// Buffers must lie inside the entry's data range: one running past it could read the next
// record's bytes again.
TEST(FileReader, BuffersStayInsideTheirDataRange) {
  Builder b;
  const Bytes file = b.tensor("w", {300}).finish();
  const IndexEntry e = open_bytes(file)->entries()[0];
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{299}, std::uint64_t{300}, std::uint64_t{301},
                               std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    IndexEntry changed = e;
    changed.data_length = length;
    auto t = open_bytes(with_entries(file, {changed}))->read_tensor("w");
    if (length < 300) {
      ASSERT_FALSE(t) << length;
      EXPECT_EQ(t.error().display(), "invalid frame header: tensor \"w\": buffer 0 runs past the entry's data_length");
      continue;
    }
    ASSERT_TRUE(t) << length;
    EXPECT_EQ(Bytes(t->buffers[0].span().begin(), t->buffers[0].span().end()), b.data()[0]) << length;
  }
}

TEST(FileReader, ZeroAlignmentMeansNoFill) {
  Bytes file = Builder().tensor("w", {10, 20}).finish();
  set_u32(file, 16, 0);
  auto r = open_bytes(file);
  auto t = r->read_tensor("w");
  ASSERT_TRUE(t);
  EXPECT_EQ(Bytes(t->buffers[1].span().begin(), t->buffers[1].span().end()),
            Bytes(file.begin() + 4106, file.begin() + 4126));
}

TEST(FileReader, CompositesInOffsetOrder) {
  Builder b({.data_buffer_alignment = 4096, .sort_index = true});
  // The sorted index orders names apart from the records; members are found by offset.
  b.head("z", 2).tensor("y", {3}).head("x", 1).tensor("a", {1}).tensor("after", {2});
  const Bytes file = b.finish();
  auto r = open_bytes(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tensor_names(), (std::vector<std::string_view>{"a", "after", "x", "y", "z"}));
  auto c = r->read_composite("z");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->name, "z");
  ASSERT_EQ(c->members.size(), 2u);
  EXPECT_EQ(std::get<FileTensor>(c->members[0].item).name, "y");
  const auto& inner = std::get<FileComposite>(c->members[1].item);
  EXPECT_EQ(inner.name, "x");
  ASSERT_EQ(inner.members.size(), 1u);
  EXPECT_EQ(std::get<FileTensor>(inner.members[0].item).name, "a");
  EXPECT_EQ(std::get<FileTensor>(inner.members[0].item).buffers[0].size(), 1u);
  // A head in the middle reads from its own position.
  EXPECT_EQ(std::get<FileTensor>(r->read_composite("x")->members[0].item).name, "a");
}

// A partition written with write_composite reads back member for member, shard sections kept.
TEST(FileReader, PartitionRoundTrip) {
  const auto head = *core::TensorDescriptor::create(1, 0, core::ElementKind::Uint8, {4}, 0,
                                                    core::CompositeLayout{core::CompositionRule::partition(), 2}, {},
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto member = [](std::uint64_t offset) {
    return *core::TensorDescriptor::create(
        1, 0, core::ElementKind::Uint8, {2}, 0, core::RowMajorLayout{},
        {*core::BufferHandle::create(2, 64, core::DeviceKind::Cpu, core::SyncMode::ProducerSynced)}, std::nullopt,
        *core::ShardDescriptor::create({4}, {offset}), std::nullopt, std::nullopt);
  };
  const auto m0 = member(0), m1 = member(2);
  const Bytes d0 = pattern(2, 5), d1 = pattern(2, 6);
  std::vector<FileCompositeNode> members;
  members.push_back({FileCompositeNode::Tensor{"p.0", &m0, {d0}}});
  members.push_back({FileCompositeNode::Tensor{"p.1", &m1, {d1}}});
  testing::TempPath path;
  auto w = *FileWriter::create(*File::create(path.str()));
  ASSERT_TRUE(w.write_composite("p", head, members));
  ASSERT_TRUE(std::move(w).finish_and_close({}));
  auto c = open_bytes(read_whole(path.str()))->read_composite("p");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->head, head);
  ASSERT_EQ(c->members.size(), 2u);
  const auto& t1 = std::get<FileTensor>(c->members[1].item);
  EXPECT_EQ(t1.descriptor, m1);
  EXPECT_EQ(Bytes(t1.buffers[0].span().begin(), t1.buffers[0].span().end()), d1);
}

TEST(FileReader, ReadFailuresKeepTheirPlatformError) {
  auto r = FileReader::open(*File::open_read("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Is a directory (os error 21)");
}

TEST(FileReader, TornComposite) {
  const Bytes file = Builder().head("h", 3).tensor("a", {1}).tensor("b", {1}).finish();
  EXPECT_EQ(open_bytes(file)->read_composite("h").error().display(),
            "torn composite: head declares 3 member(s), stream ended after 2");
}

TEST(FileReader, HugeMemberCountReservesNothing) {
  const Bytes file = Builder().head("h", 0xFFFFFFFE).tensor("a", {1}).finish();
  EXPECT_EQ(open_bytes(file)->read_composite("h").error(), Error::torn_composite(0xFFFFFFFE, 1));
}

TEST(FileReader, ValidatorFailuresAreFormat) {
  const core::TensorDescriptor partition = *core::TensorDescriptor::create(
      1, 0, core::ElementKind::Uint8, {4}, 0, core::CompositeLayout{core::CompositionRule::partition(), 1}, {},
      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  testing::TempPath path;
  auto w = *FileWriter::create(*File::create(path.str()));
  ASSERT_TRUE(w.write_tensor("p", partition, {}));
  const Bytes one = pattern(4, 0);
  ASSERT_TRUE(w.write_tensor("m", tensor_descriptor({4}), Slices{one}));  // no shard section
  ASSERT_TRUE((*std::move(w).finish({})).close());
  auto err = open_bytes(read_whole(path.str()))->read_composite("p").error();
  EXPECT_EQ(err.code(), ErrorCode::Format);
  EXPECT_EQ(err.core_error()->code(), core::ErrorCode::CompositeMemberMissingShard);
}

Bytes nested_heads(int heads) {
  Builder b;
  for (int i = 0; i < heads; ++i) b.head("h" + std::to_string(i), 1);
  b.tensor("leaf", {1});
  return b.finish();
}

TEST(FileReader, NestingLimit) {
  auto ok = open_bytes(nested_heads(64))->read_composite("h0");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(open_bytes(nested_heads(65))->read_composite("h0").error().display(),
            "composite nesting too deep: exceeded limit of 64");
  // The inner heads of a too-deep chain read on their own.
  EXPECT_TRUE(open_bytes(nested_heads(65))->read_composite("h1"));
}

// The composite nested two deep comes back member for member, each CSR buffer intact.
TEST(FileReader, NestedCompositeOfMultiBufferTensors) {
  auto r = open_bytes(multi_buffer_sample());
  ASSERT_TRUE(r) << r.error().display();
  auto g = r->read_composite("g");
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->head, group_head(2));
  ASSERT_EQ(g->members.size(), 2u);
  auto buffers_of = [](const FileTensor& t) {
    std::vector<Bytes> out;
    for (const ByteBlock& b : t.buffers) out.emplace_back(b.span().begin(), b.span().end());
    return out;
  };
  const std::vector<Bytes> csr = {pattern(32, 1), pattern(24, 2), pattern(12, 3)};
  const auto& g0 = std::get<FileTensor>(g->members[0].item);
  EXPECT_EQ(g0.name, "g.0");
  EXPECT_EQ(g0.descriptor, csr_descriptor());
  EXPECT_EQ(buffers_of(g0), csr);
  const auto& g1 = std::get<FileComposite>(g->members[1].item);
  EXPECT_EQ(g1.name, "g.1");
  ASSERT_EQ(g1.members.size(), 2u);
  EXPECT_EQ(buffers_of(std::get<FileTensor>(g1.members[0].item)), csr);
  EXPECT_EQ(buffers_of(std::get<FileTensor>(g1.members[1].item)), std::vector<Bytes>{pattern(5, 4)});
  EXPECT_EQ(buffers_of(*r->read_tensor("dense")), std::vector<Bytes>{pattern(5, 4)});
  EXPECT_EQ(r->kv_pairs().size(), 8u);
}

// A chain of heads far deeper than the limit, each declaring one member, built by hand with no
// fill between records (4 MiB instead of the 400 MiB a writer would need): the reader stops at
// the limit instead of recursing down the chain.
TEST(FileReader, DeepHeadChainStopsAtTheLimit) {
  const Bytes head = *group_head(1).encode();
  const std::size_t links = 100000;
  Bytes file(kHeaderSize);
  const auto h = FileHeader{}.encode();
  std::copy(h.begin(), h.end(), file.begin());
  std::vector<IndexEntry> entries;
  for (std::size_t i = 0; i < links; ++i) {
    entries.push_back({"h" + std::to_string(i), file.size(), static_cast<std::uint32_t>(head.size()),
                       file.size() + head.size(), 0});
    file.insert(file.end(), head.begin(), head.end());
  }
  const Bytes index = encode_index_section(entries);
  const FileTrailer t{.index_offset = file.size(), .index_length = index.size(), .kv_offset = 0, .kv_length = 0,
                      .index_crc = crc32c(index)};
  file.insert(file.end(), index.begin(), index.end());
  const auto te = t.encode();
  file.insert(file.end(), te.begin(), te.end());
  auto r = open_bytes(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->read_composite("h0").error(), Error::composite_nesting_too_deep(64));
  EXPECT_EQ(r->read_composite("h99990").error(), Error::torn_composite(1, 0));
}

// Reads everything a reader offers: the pairs' keys (when `with_kv`) and the item tree as text,
// or the first error ("open: ..." or "name: ...").
std::string read_all(const Bytes& file, bool with_kv = true) {
  auto r = open_bytes(file);
  if (!r) return "open: " + r.error().display();
  std::string out;
  if (with_kv)
    for (const auto& [k, v] : r->kv_pairs()) out += k + ";";
  for (std::string_view name : r->tensor_names()) {
    auto t = r->read_tensor(name);
    if (!t) return std::string(name) + ": " + t.error().display();
    out += std::string(name) + "=";
    for (const ByteBlock& b : t->buffers)
      for (std::byte x : b.span()) out += std::to_string(std::to_integer<int>(x)) + ",";
    if (t->descriptor.layout().kind() == core::LayoutKind::Composite) {
      auto c = r->read_composite(name);
      if (!c) return std::string(name) + ": " + c.error().display();
      out += "[" + std::to_string(c->members.size()) + "]";
    }
    out += ";";
  }
  return out;
}

struct Sample {
  const char* name;
  Bytes (*make)();
  bool multi_buffer;
};

class DamagedFile : public ::testing::TestWithParam<Sample> {};

TEST_P(DamagedFile, EveryTruncationFails) {
  const Bytes file = GetParam().make();
  // One in-memory file cut shorter step by step; each open gets its own descriptor of it.
  const File whole = memory_file(file);
  for (std::size_t n = file.size(); n-- > 0;) {
    ASSERT_EQ(::ftruncate(whole.fd(), static_cast<off_t>(n)), 0);
    auto r = FileReader::open(*File::duplicate(whole.fd()));
    ASSERT_FALSE(r) << n;
  }
}

// Flipping any byte of the header, index or trailer either fails or leaves every read as it
// was (bytes the reader never looks at); it never crashes.
TEST_P(DamagedFile, ByteFlipsFailOrChangeNothing) {
  const Bytes file = GetParam().make();
  const std::string good = read_all(file);
  ASSERT_EQ(good.find(':'), std::string::npos) << good;
  const FileTrailer t = trailer_of(file);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < 64; ++i) positions.push_back(i);
  for (std::size_t i = t.index_offset; i < file.size(); ++i) positions.push_back(i);
  std::size_t failed = 0;
  for (std::size_t at : positions)
    for (int bit : {0x01, 0x80, 0xFF}) {
      Bytes flipped = file;
      flipped[at] ^= static_cast<std::byte>(bit);
      const std::string got = read_all(flipped);
      if (got == good) continue;
      ++failed;
      // The key-value pointers are not covered by the CRC: a flipped kv_offset can land on a
      // zero pair count and read as no pairs. Nor is the alignment: it moves where a second
      // buffer is looked for. Everything else must fail.
      const bool kv_pointer = at >= file.size() - 40 + 16 && at < file.size() - 40 + 28;
      const bool alignment = GetParam().multi_buffer && at >= 16 && at < 20;
      if (!kv_pointer && !alignment) {
        EXPECT_NE(got.find(':'), std::string::npos) << "byte " << at << " ^ " << bit << " changed data: " << got;
      }
    }
  // The index is covered by the CRC; every flip inside it fails.
  EXPECT_GT(failed, 3 * (file.size() - t.index_offset - 40));
}

// The key-value section has no checksum: a flip there fails the open or changes pairs only,
// never a tensor.
TEST_P(DamagedFile, KvByteFlipsNeverReachTensors) {
  const Bytes file = GetParam().make();
  const FileTrailer t = trailer_of(file);
  ASSERT_NE(t.kv_length, 0u);
  const std::string good = read_all(file, false);
  std::size_t failed = 0;
  for (std::size_t at = t.kv_offset; at < t.kv_offset + t.kv_length; ++at)
    for (int bit : {0x01, 0x80, 0xFF}) {
      Bytes flipped = file;
      flipped[at] ^= static_cast<std::byte>(bit);
      const std::string got = read_all(flipped, false);
      if (got.starts_with("open: ")) {
        ++failed;
        continue;
      }
      EXPECT_EQ(got, good) << "byte " << at << " ^ " << bit;
    }
  // The pair count and the first key length are among the bytes whose flips must fail.
  EXPECT_GT(failed, 6u);
}

INSTANTIATE_TEST_SUITE_P(All, DamagedFile,
                         ::testing::Values(Sample{"SingleBuffers", sample_file, false},
                                           Sample{"MultiBufferAndComposite", multi_buffer_sample, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With TERVOX_WRITE_FUZZ_SEEDS=dir, writes the sample files as fuzz seeds.
TEST(FileReader, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("TERVOX_WRITE_FUZZ_SEEDS");
  if (!dir) GTEST_SKIP();
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"sample", sample_file()},
      {"multi_buffer", multi_buffer_sample()},
      {"empty", Builder().finish()},
      {"sorted_kv", Builder({.data_buffer_alignment = 4096, .sort_index = true})
                        .tensor("b", {3})
                        .tensor("a", {5, 0, 2})
                        .finish({{"arr", KvValue::array({KvValue::i64(-1), KvValue::i64(2)})},
                                 {"f", KvValue::f64(0.5)},
                                 {"y", KvValue::bytes(pattern(3, 0))}})},
      {"nested", nested_heads(3)},
      {"torn", Builder().head("h", 3).tensor("a", {1}).finish()},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace
}  // namespace tervox::io
