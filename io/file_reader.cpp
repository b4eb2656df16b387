#include "io/file_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <numeric>
#include <tuple>

#include "core/checked.hpp"
#include "core/composite.hpp"
#include "core/format.hpp"
#include "core/try.hpp"
#include "io/crc32c.hpp"
#include "io/file_sections.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> eof() { return std::unexpected(Error::unexpected_eof()); }

std::unexpected<Error> format(core::Error e) { return std::unexpected(Error::format(std::move(e))); }

// A small entry (descriptor, padding, buffers) spans at most this much up to the next
// descriptor; reading it in one call saves a system call per buffer.
constexpr std::uint64_t kEntryWindow = 64 * 1024;

// A descriptor's content says where it ends; descriptor_length only bounds it. The first read
// takes this much (or the declared length when shorter); only a descriptor that runs past it
// costs more reads.
constexpr std::uint64_t kDescriptorFirstRead = 4096;

// One entry's bytes: the descriptor range and the data range, half-open, ends saturated.
struct RecordRange {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t record;
};

}  // namespace

Result<ByteBlock> FileReader::read_range(std::uint64_t offset, std::uint64_t length) const {
  // Checked before allocating: a length the file cannot supply must not reserve memory.
  const auto end = core::checked_add(offset, length);
  if (!end || *end > file_size_) return eof();
  TERVOX_TRY(ByteBlock block, ByteBlock::allocate(static_cast<std::size_t>(length)));
  if (auto r = file_.read_exact_at(block.span(), offset); !r) return std::unexpected(eof_to_unexpected(r.error()));
  return block;
}

Result<FileReader> FileReader::open(File file) {
  FileReader reader;
  reader.file_ = std::move(file);
  const File& f = reader.file_;

  std::array<std::byte, kHeaderSize> header_bytes;
  if (auto r = f.read_exact_at(header_bytes, 0); !r) return std::unexpected(eof_to_unexpected(r.error()));
  TERVOX_TRY(const FileHeader header, FileHeader::parse(header_bytes));
  reader.alignment_ = header.data_buffer_alignment;

  TERVOX_TRY(reader.file_size_, f.size());
  const std::uint64_t size = reader.file_size_;
  if (size < kHeaderSize + kTrailerSize)
    return std::unexpected(Error::invalid_frame_header("file too small to contain a valid trailer"));

  std::array<std::byte, kTrailerSize> trailer_bytes;
  if (auto r = f.read_exact_at(trailer_bytes, size - kTrailerSize); !r)
    return std::unexpected(eof_to_unexpected(r.error()));
  TERVOX_TRY(const FileTrailer trailer, FileTrailer::parse(trailer_bytes));

  const auto index_end = core::checked_add(trailer.index_offset, trailer.index_length);
  if (!index_end || *index_end > size - kTrailerSize) return std::unexpected(Error::index_overruns_trailer());
  TERVOX_TRY(const ByteBlock index, reader.read_range(trailer.index_offset, trailer.index_length));
  if (header.header_flags & kHasIndexCrc) {
    const std::uint32_t computed = crc32c(index.span());
    if (computed != trailer.index_crc) return std::unexpected(Error::index_crc_mismatch(trailer.index_crc, computed));
  }
  TERVOX_TRY(reader.entries_, parse_index(index.span()));
  TERVOX_CHECK(reader.index_records());

  if (trailer.kv_offset != 0 && trailer.kv_length != 0) {
    TERVOX_TRY(const ByteBlock kv, reader.read_range(trailer.kv_offset, trailer.kv_length));
    TERVOX_TRY(reader.pairs_, parse_kv(kv.span()));
  }

  // Names are unique (parse_index refuses repeats), so each maps to exactly one entry.
  const std::size_t n = reader.entries_.size();
  reader.by_name_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) reader.by_name_.emplace(reader.entries_[i].name, i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return reader.entries_[a].descriptor_offset < reader.entries_[b].descriptor_offset;
  });
  reader.names_by_offset_.reserve(n);
  reader.offset_rank_.resize(n);
  reader.next_offset_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    reader.names_by_offset_.push_back(reader.entries_[order[k]].name);
    reader.offset_rank_[order[k]] = k;
    reader.next_offset_[order[k]] = k + 1 < n ? reader.entries_[order[k + 1]].descriptor_offset : size;
  }
  return reader;
}

Result<void> FileReader::index_records() {
  const std::size_t n = entries_.size();
  const auto key = [&](std::size_t i) {
    const IndexEntry& e = entries_[i];
    return std::tie(e.descriptor_offset, e.descriptor_length, e.data_offset, e.data_length);
  };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return std::pair(key(a), a) < std::pair(key(b), b); });
  record_.resize(n);
  std::vector<RecordRange> ranges;
  ranges.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    if (k > 0 && key(order[k - 1]) == key(i)) {
      record_[i] = record_[order[k - 1]];
      continue;
    }
    record_[i] = i;  // the least index of its group: sorted by (key, index)
    const IndexEntry& e = entries_[i];
    const std::uint64_t descriptor_end = core::saturate(core::checked_add(e.descriptor_offset, e.descriptor_length));
    const std::uint64_t data_end = core::saturate(core::checked_add(e.data_offset, e.data_length));
    if (descriptor_end > e.descriptor_offset) ranges.push_back({e.descriptor_offset, descriptor_end, i});
    if (data_end > e.data_offset) ranges.push_back({e.data_offset, data_end, i});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const RecordRange& a, const RecordRange& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  // The two furthest ends so far that belong to different records: whichever is not this
  // range's own record tells whether an earlier range of another record reaches past its start.
  RecordRange furthest{0, 0, 0};
  RecordRange other{0, 0, 0};
  for (const RecordRange& r : ranges) {
    const RecordRange& rival = furthest.record != r.record ? furthest : other;
    if (rival.end > r.start) {
      const auto [first, second] = std::minmax(rival.record, r.record);
      return std::unexpected(Error::invalid_frame_header(
          core::format("index entries {:?} and {:?} name overlapping bytes", entries_[first].name, entries_[second].name)));
    }
    if (r.record == furthest.record) {
      furthest.end = std::max(furthest.end, r.end);
    } else if (r.end > furthest.end) {
      other = furthest;
      furthest = r;
    } else if (r.end > other.end) {
      other = r;
    }
  }
  return {};
}

std::vector<std::string_view> FileReader::tensor_names() const& {
  std::vector<std::string_view> names;
  names.reserve(entries_.size());
  for (const IndexEntry& e : entries_) names.push_back(e.name);
  return names;
}

Result<std::size_t> FileReader::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::unexpected(Error::tensor_not_found(std::string(name)));
  return it->second;
}

Result<core::TensorDescriptor> FileReader::read_descriptor_at(const IndexEntry& entry) const {
  const auto end = core::checked_add(entry.descriptor_offset, entry.descriptor_length);
  if (!end || *end > file_size_) return eof();
  std::uint64_t limit = entry.descriptor_length;
  std::uint64_t want = std::min(limit, kDescriptorFirstRead);
  for (;;) {
    TERVOX_TRY(const ByteBlock bytes, read_range(entry.descriptor_offset, want));
    // Decoding stops at the descriptor's own length, so reading past it would change nothing.
    if (auto own = core::read_descriptor_length(bytes.span())) limit = std::min<std::uint64_t>(limit, *own);
    auto d = core::TensorDescriptor::decode(bytes.span());
    if (d) return std::move(*d);
    // Only a cut can differ from decoding the whole range: every other failure is decided by
    // bytes already read.
    const core::Error& e = d.error();
    if (want >= limit || e.code() != core::ErrorCode::DescriptorTruncated) return format(std::move(d.error()));
    const std::uint64_t needed = core::saturate(core::checked_add(e.field(0), e.field(1)));
    want = std::min(limit, std::max(needed, core::saturate(core::checked_mul(want, 2))));
  }
}

Result<core::TensorDescriptor> FileReader::read_descriptor(std::string_view name) const {
  TERVOX_TRY(const std::size_t i, find(name));
  return read_descriptor_at(entries_[i]);
}

Result<std::vector<ByteBlock>> FileReader::read_buffers(const IndexEntry& entry,
                                                        const core::TensorDescriptor& descriptor,
                                                        std::uint64_t window_offset,
                                                        std::span<const std::byte> window) const {
  const auto& table = descriptor.buffers();
  std::vector<ByteBlock> blocks;
  blocks.reserve(table.size());  // at most 255
  std::uint64_t position = entry.data_offset;
  const std::uint64_t data_end = core::saturate(core::checked_add(entry.data_offset, entry.data_length));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint64_t size = table[i].byte_size;
    // Buffers outside their entry's data range could read another record's bytes again, so a
    // small index could make a load allocate many times the file.
    const auto buffer_end = core::checked_add(position, size);
    if (buffer_end && *buffer_end <= file_size_ && *buffer_end > data_end)
      return std::unexpected(Error::invalid_frame_header(
          core::format("tensor {:?}: buffer {} runs past the entry's data_length", entry.name, i)));
    if (position >= window_offset && position - window_offset <= window.size() &&
        size <= window.size() - (position - window_offset)) {
      TERVOX_TRY(ByteBlock block, ByteBlock::allocate(static_cast<std::size_t>(size)));
      std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(position - window_offset), size, block.data());
      blocks.push_back(std::move(block));
    } else {
      TERVOX_TRY(ByteBlock block, read_range(position, size));
      blocks.push_back(std::move(block));
    }
    position += table[i].byte_size;  // read_range proved position + byte_size fits
    if (i + 1 < table.size()) {
      const auto next = align_up(position, alignment_);
      if (!next) return eof();
      position = *next;
    }
  }
  return blocks;
}

Result<FileTensor> FileReader::tensor_with_buffers(std::size_t i, core::TensorDescriptor descriptor,
                                                   RecordsRead* records, std::uint64_t window_offset,
                                                   std::span<const std::byte> window) const {
  const IndexEntry& entry = entries_[i];
  FileTensor out{entry.name, std::move(descriptor), {}, record_[i], false};
  if (records && !out.descriptor.buffers().empty()) {
    if (records->read.empty()) records->read.resize(entries_.size());
    if (records->read[out.record]) {
      out.shares_earlier_read = true;
      return out;
    }
  }
  TERVOX_TRY(out.buffers, read_buffers(entry, out.descriptor, window_offset, window));
  if (records && !out.descriptor.buffers().empty()) records->read[out.record] = true;
  return out;
}

Result<FileTensor> FileReader::read_tensor_at(std::size_t i, RecordsRead* records) const {
  const IndexEntry& entry = entries_[i];
  // One read of the span up to the next descriptor when it is small and holds the descriptor;
  // what lies outside it, or a failed read, takes the path of separate reads (and its errors).
  // The window lives on the heap: 64 KiB would not fit the stack of every thread.
  const std::uint64_t start = entry.descriptor_offset;
  const std::uint64_t end = std::min(next_offset_[i], file_size_);
  if (end > start && end - start <= kEntryWindow && entry.descriptor_length <= end - start) {
    const auto size = static_cast<std::size_t>(end - start);
    const auto window_bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    const std::span<std::byte> window(window_bytes.get(), size);
    if (file_.read_exact_at(window, start)) {
      auto descriptor = core::TensorDescriptor::decode(window.first(entry.descriptor_length));
      if (!descriptor) return format(std::move(descriptor.error()));
      return tensor_with_buffers(i, std::move(*descriptor), records, start, window);
    }
  }
  TERVOX_TRY(core::TensorDescriptor descriptor, read_descriptor_at(entry));
  return tensor_with_buffers(i, std::move(descriptor), records);
}

Result<FileTensor> FileReader::read_tensor(std::string_view name, RecordsRead* records) const {
  TERVOX_TRY(const std::size_t i, find(name));
  return read_tensor_at(i, records);
}

Result<FileItem> FileReader::consume_item(std::span<const std::string_view> names, std::size_t& cursor,
                                          std::uint64_t depth, RecordsRead* records) const {
  const std::string_view name = names[cursor++];
  TERVOX_TRY(const std::size_t i, find(name));
  const IndexEntry& entry = entries_[i];
  TERVOX_TRY(core::TensorDescriptor descriptor, read_descriptor_at(entry));
  const auto* composite = descriptor.layout().get_if<core::CompositeLayout>();
  if (!composite) {
    // The descriptor just read serves the buffers too: reading it twice would only repeat work.
    TERVOX_TRY(FileTensor tensor, tensor_with_buffers(i, std::move(descriptor), records));
    return FileItem{std::move(tensor)};
  }
  if (depth >= kCompositeNestingLimit) return std::unexpected(Error::composite_nesting_too_deep(kCompositeNestingLimit));
  auto validator = core::CompositeValidator::create(descriptor);
  if (!validator) return format(std::move(validator.error()));
  const std::uint32_t m = composite->member_count;
  FileComposite out{entry.name, std::move(descriptor), {}};
  out.members.reserve(std::min<std::size_t>(m, names.size() - cursor));
  for (std::uint32_t k = 0; k < m; ++k) {
    if (cursor >= names.size()) return std::unexpected(Error::torn_composite(m, k));
    TERVOX_TRY(FileItem member, consume_item(names, cursor, depth + 1, records));
    const core::TensorDescriptor& d = std::holds_alternative<FileTensor>(member.item)
                                          ? std::get<FileTensor>(member.item).descriptor
                                          : std::get<FileComposite>(member.item).head;
    if (auto r = validator->push_member(d); !r) return format(std::move(r.error()));
    out.members.push_back(std::move(member));
  }
  if (auto r = std::move(*validator).finish(); !r) return format(std::move(r.error()));
  return FileItem{std::move(out)};
}

Result<FileComposite> FileReader::read_composite(std::string_view name, RecordsRead* records) const {
  TERVOX_TRY(const std::size_t i, find(name));
  std::size_t cursor = offset_rank_[i];
  TERVOX_TRY(FileItem item, consume_item(names_by_offset_, cursor, 0, records));
  if (auto* t = std::get_if<FileTensor>(&item.item)) return std::unexpected(Error::not_composite_head(std::move(t->name)));
  return std::move(std::get<FileComposite>(item.item));
}

}  // namespace tervox::io
