#include "io/file_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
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
#include "io/interrupt.hpp"

namespace tervox::io {
namespace {

std::unexpected<Error> eof() { return std::unexpected(Error::unexpected_eof()); }

std::unexpected<Error> format(core::Error e) { return std::unexpected(Error::format(std::move(e))); }

// Descriptors and buffers up to this size are small: they come through the window. Reads in
// another order than the file's use windows of at most this size too.
constexpr std::uint64_t kSmallPiece = 64 * 1024;
// The window grows (doubling) up to this while reads follow one another in file order.
constexpr std::uint64_t kMaxWindow = std::uint64_t{4} << 20;
// Fill between two small pieces is read along with them up to this size; a larger gap costs
// more to copy than the extra system call it saves.
constexpr std::uint64_t kMaxWindowGap = 1024;
// Buffers of this size and more go to the parallel read when the caller gives one.
constexpr std::uint64_t kLargeBuffer = std::uint64_t{1} << 20;

// Forgets what a read queued on a ParallelRead unless the read succeeds: a failed read drops
// the blocks those ranges point into.
class QueuedSince {
 public:
  explicit QueuedSince(ParallelRead* large) : large_(large), mark_(large ? large->queued() : 0) {}
  ~QueuedSince() {
    if (large_) large_->forget_after(mark_);
  }
  QueuedSince(const QueuedSince&) = delete;
  QueuedSince& operator=(const QueuedSince&) = delete;
  template <class T>
  Result<T> keep(Result<T> r) {
    if (r) large_ = nullptr;
    return r;
  }

 private:
  ParallelRead* large_;
  std::size_t mark_;
};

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

Result<FileReader> FileReader::open(File file, KvValues kv) {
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
    TERVOX_TRY(const ByteBlock section, reader.read_range(trailer.kv_offset, trailer.kv_length));
    TERVOX_TRY(reader.pairs_, parse_kv(section.span(), kv));
  }

  const std::size_t n = reader.entries_.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto by_offset = [&](std::size_t a, std::size_t b) {
    return reader.entries_[a].descriptor_offset < reader.entries_[b].descriptor_offset;
  };
  // The writer's index is in file order already.
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) std::stable_sort(order.begin(), order.end(), by_offset);
  reader.names_by_offset_.reserve(n);
  reader.offset_rank_.resize(n);
  reader.pieces_.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const IndexEntry& e = reader.entries_[order[k]];
    reader.names_by_offset_.push_back(e.name);
    reader.offset_rank_[order[k]] = k;
    // A range that wraps is left empty: the window never covers it.
    const auto piece = [](std::uint64_t start, std::uint64_t length) {
      const auto end = core::checked_add(start, length);
      return Piece{start, end ? *end : start};
    };
    reader.pieces_.push_back(piece(e.descriptor_offset, e.descriptor_length));
    reader.pieces_.push_back(piece(e.data_offset, e.data_length));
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
  aliased_.assign(n, false);
  std::vector<RecordRange> ranges;
  ranges.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    if (k > 0 && key(order[k - 1]) == key(i)) {
      record_[i] = record_[order[k - 1]];
      aliased_[record_[i]] = true;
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
  // Made on the first lookup: a load of every entry goes by position and never needs it.
  // Names are unique (parse_index refuses repeats), so each maps to exactly one entry.
  if (by_name_.empty() && !entries_.empty()) {
    by_name_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  }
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

Result<std::optional<std::span<const std::byte>>> FileReader::windowed(std::size_t piece, std::uint64_t offset,
                                                                        std::uint64_t length) const {
  Window& w = window_;
  const auto inside = [&]() -> std::optional<std::span<const std::byte>> {
    if (offset < w.offset || offset - w.offset > w.length || length > w.length - (offset - w.offset)) return std::nullopt;
    return std::span<const std::byte>(w.bytes.data() + (offset - w.offset), static_cast<std::size_t>(length));
  };
  if (auto bytes = inside()) return bytes;
  if (length == 0 && offset <= file_size_) return std::span<const std::byte>();
  const Piece first = pieces_[piece];
  if (first.end - first.start > kSmallPiece || first.end > file_size_) return std::nullopt;
  if (offset < first.start || offset - first.start > first.end - first.start ||
      length > first.end - offset)
    return std::nullopt;

  // Reads that continue where the last window ended widen the next one. Out of file order the
  // window holds the entry's own pieces only (its descriptor and its data): the next read is as
  // likely anywhere, and reading ahead for each entry would read the window's size per entry.
  const bool in_file_order = piece == w.next_piece;
  w.limit = in_file_order ? std::min<std::uint64_t>(std::max<std::uint64_t>(2 * w.limit, kSmallPiece), kMaxWindow)
                          : kSmallPiece;
  const std::size_t last = in_file_order ? pieces_.size() : std::min(pieces_.size(), (piece | 1) + 1);
  std::uint64_t end = first.end;
  std::size_t next = piece + 1;
  for (; next < last; ++next) {
    const Piece p = pieces_[next];
    if (p.end == p.start) continue;
    // Pieces that go backwards or overlap (a hostile index) end the window, as do large ones.
    if (p.start < end || p.start - end > kMaxWindowGap || p.end - p.start > kSmallPiece) break;
    if (p.end > file_size_ || p.end - first.start > w.limit) break;
    end = p.end;
  }
  const std::size_t span = static_cast<std::size_t>(end - first.start);
  if (w.bytes.size() < span) {
    auto block = ByteBlock::allocate(static_cast<std::size_t>(std::max<std::uint64_t>(span, w.limit)));
    if (!block) return std::nullopt;
    w.bytes = std::move(*block);
  }
  w.length = 0;
  if (auto r = file_.read_exact_at(std::span<std::byte>(w.bytes.data(), span), first.start); !r) {
    // A read the interrupt hook stopped ends the load; other failures are met again, if real,
    // by the separate reads.
    if (is_interruption(r.error())) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  }
  w.offset = first.start;
  w.length = span;
  w.next_piece = next;
  return inside();
}

Result<std::vector<ByteBlock>> FileReader::read_buffers(std::size_t i, const core::TensorDescriptor& descriptor,
                                                        ParallelRead* large) const {
  const IndexEntry& entry = entries_[i];
  const std::size_t data_piece = 2 * offset_rank_[i] + 1;
  const auto& table = descriptor.buffers();
  std::vector<ByteBlock> blocks;
  blocks.reserve(table.size());  // at most 255
  std::uint64_t position = entry.data_offset;
  const std::uint64_t data_end = core::saturate(core::checked_add(entry.data_offset, entry.data_length));
  for (std::size_t b = 0; b < table.size(); ++b) {
    const std::uint64_t size = table[b].byte_size;
    // Buffers outside their entry's data range could read another record's bytes again, so a
    // small index could make a load allocate many times the file.
    const auto buffer_end = core::checked_add(position, size);
    if (buffer_end && *buffer_end <= file_size_ && *buffer_end > data_end)
      return std::unexpected(Error::invalid_frame_header(
          core::format("tensor {:?}: buffer {} runs past the entry's data_length", entry.name, b)));
    std::optional<std::span<const std::byte>> bytes;
    if (size <= kSmallPiece) {
      TERVOX_TRY(bytes, windowed(data_piece, position, size));
    }
    if (bytes) {
      TERVOX_TRY(ByteBlock block, ByteBlock::allocate(static_cast<std::size_t>(size)));
      std::copy_n(bytes->begin(), size, block.data());
      blocks.push_back(std::move(block));
    } else if (large && size >= kLargeBuffer) {
      // Checked as read_range checks, before allocating; the bytes arrive with large->run().
      const auto end = core::checked_add(position, size);
      if (!end || *end > file_size_) return eof();
      TERVOX_TRY(ByteBlock block, ByteBlock::allocate(static_cast<std::size_t>(size)));
      large->add(block.span(), position);
      blocks.push_back(std::move(block));
    } else {
      TERVOX_TRY(ByteBlock block, read_range(position, size));
      blocks.push_back(std::move(block));
    }
    position += size;  // proven above to fit within the file size
    if (b + 1 < table.size()) {
      const auto next = align_up(position, alignment_);
      if (!next) return eof();
      position = *next;
    }
  }
  return blocks;
}

std::optional<FileTensor> FileReader::shared_read(std::size_t i, const RecordsRead* records) const {
  const std::size_t record = record_[i];
  if (!records || !aliased_[record] || records->read.empty() || !records->read[record]) return std::nullopt;
  return FileTensor{entries_[i].name, records->descriptors.at(record), {}, record, true};
}

Result<FileTensor> FileReader::tensor_with_buffers(std::size_t i, core::TensorDescriptor descriptor,
                                                   RecordsRead* records, ParallelRead* large) const {
  const IndexEntry& entry = entries_[i];
  FileTensor out{entry.name, std::move(descriptor), {}, record_[i], false};
  TERVOX_TRY(out.buffers, read_buffers(i, out.descriptor, large));
  // Only a record that another entry names can be met again; a composite head has no buffers
  // to share.
  if (records && aliased_[out.record] && !out.descriptor.buffers().empty()) {
    if (records->read.empty()) records->read.resize(entries_.size());
    records->read[out.record] = true;
    records->descriptors.emplace(out.record, out.descriptor);  // copies share the large payloads
  }
  return out;
}

Result<FileTensor> FileReader::read_tensor_at(std::size_t i, RecordsRead* records, ParallelRead* large) const {
  if (auto shared = shared_read(i, records)) return std::move(*shared);
  const IndexEntry& entry = entries_[i];
  // A small descriptor comes through the window; otherwise, or when the window cannot be read,
  // the separate read takes over (with its errors).
  TERVOX_TRY(const auto bytes, windowed(2 * offset_rank_[i], entry.descriptor_offset, entry.descriptor_length));
  if (bytes) {
    auto descriptor = core::TensorDescriptor::decode(*bytes);
    if (!descriptor) return format(std::move(descriptor.error()));
    return tensor_with_buffers(i, std::move(*descriptor), records, large);
  }
  TERVOX_TRY(core::TensorDescriptor descriptor, read_descriptor_at(entry));
  return tensor_with_buffers(i, std::move(descriptor), records, large);
}

Result<FileTensor> FileReader::read_tensor(std::string_view name, RecordsRead* records, ParallelRead* large) const {
  TERVOX_TRY(const std::size_t i, find(name));
  return read_entry(i, records, large);
}

Result<FileTensor> FileReader::read_entry(std::size_t index, RecordsRead* records, ParallelRead* large) const {
  QueuedSince queued(large);
  return queued.keep(read_tensor_at(index, records, large));
}

Result<FileItem> FileReader::consume_item(std::span<const std::string_view> names, std::size_t& cursor,
                                          std::uint64_t depth, RecordsRead* records, ParallelRead* large) const {
  // A walk with a stack of its own: a composite costs a few hundred bytes of heap a level, never
  // the thread's stack, so the deepest nesting allowed reads on the smallest thread stack.
  // Items read before a failure are dropped with their blocks; their queued reads go too.
  struct Open {
    FileComposite composite;
    core::CompositeValidator validator;
    std::uint32_t member_count;
  };
  std::vector<Open> open;  // composites whose members are being read, outermost first
  const auto close_innermost = [&]() -> Result<FileItem> {
    if (auto r = std::move(open.back().validator).finish(); !r) return format(std::move(r.error()));
    FileItem done{std::move(open.back().composite)};
    open.pop_back();
    return done;
  };
  QueuedSince queued(large);
  return queued.keep([&]() -> Result<FileItem> {
    for (;;) {
      if (!open.empty() && cursor >= names.size()) {
        const Open& parent = open.back();
        return std::unexpected(
            Error::torn_composite(parent.member_count, static_cast<std::uint32_t>(parent.composite.members.size())));
      }
      const std::string_view name = names[cursor++];
      TERVOX_TRY(const std::size_t i, find(name));
      std::optional<FileItem> item;
      if (auto shared = shared_read(i, records)) item.emplace(FileItem{std::move(*shared)});
      if (!item) {
        const IndexEntry& entry = entries_[i];
        TERVOX_TRY(core::TensorDescriptor descriptor, read_descriptor_at(entry));
        if (const auto* composite = descriptor.layout().get_if<core::CompositeLayout>()) {
          if (depth + open.size() >= kCompositeNestingLimit)
            return std::unexpected(Error::composite_nesting_too_deep(kCompositeNestingLimit));
          auto validator = core::CompositeValidator::create(descriptor);
          if (!validator) return format(std::move(validator.error()));
          const std::uint32_t m = composite->member_count;
          open.push_back(Open{FileComposite{entry.name, std::move(descriptor), {}}, std::move(*validator), m});
          open.back().composite.members.reserve(std::min<std::size_t>(m, names.size() - cursor));
          if (m > 0) continue;  // its first member is next
          TERVOX_TRY(item, close_innermost());
        } else {
          // The descriptor just read serves the buffers too: reading it twice would only repeat work.
          TERVOX_TRY(FileTensor tensor, tensor_with_buffers(i, std::move(descriptor), records, large));
          item.emplace(FileItem{std::move(tensor)});
        }
      }
      // Hand the item to its composite, closing every composite it completes, innermost first.
      for (;;) {
        if (open.empty()) return std::move(*item);
        Open& parent = open.back();
        const core::TensorDescriptor& d = std::holds_alternative<FileTensor>(item->item)
                                              ? std::get<FileTensor>(item->item).descriptor
                                              : std::get<FileComposite>(item->item).head;
        if (auto r = parent.validator.push_member(d); !r) return format(std::move(r.error()));
        parent.composite.members.push_back(std::move(*item));
        if (parent.composite.members.size() < parent.member_count) break;  // its next member is next
        TERVOX_TRY(item, close_innermost());
      }
    }
  }());
}

Result<FileComposite> FileReader::read_composite(std::string_view name, RecordsRead* records,
                                                 ParallelRead* large) const {
  TERVOX_TRY(const std::size_t i, find(name));
  std::size_t cursor = offset_rank_[i];
  QueuedSince queued(large);
  TERVOX_TRY(FileItem item, consume_item(names_by_offset_, cursor, 0, records, large));
  if (auto* t = std::get_if<FileTensor>(&item.item)) return std::unexpected(Error::not_composite_head(std::move(t->name)));
  return queued.keep(Result<FileComposite>(std::move(std::get<FileComposite>(item.item))));
}

}  // namespace tervox::io
