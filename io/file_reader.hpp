#pragma once

// Reads a container file. open() checks the header, trailer, index bounds and index CRC and
// keeps the index and the key-value pairs; every later read goes by name to the offsets the
// index gives, with positioned reads (the reader keeps no file position, so its reads do not
// disturb one another). Every call blocks on the calling thread.
//
// Small entries are read through a window: one read covers consecutive small descriptors and
// buffers (a few MiB at most when entries are read in file order, never past the end of the
// file); a read out of file order covers one entry's descriptor and data. Reads given a ParallelRead queue their large buffers on it instead of reading them; the
// buffers hold their bytes once the caller's run() has succeeded. A reader serves one caller
// at a time: its reads share the window and a name map made on the first lookup.
//
// Offsets and lengths from the file are bounds-checked against the file size, without
// wrap-around, before they are read or allocated for: a range past the end of the file fails
// as UnexpectedEof without reading, and no file content makes a read allocate more than the
// file holds. Entries whose records (descriptor range, data range) are the very same bytes are
// one record read under several names; records that overlap otherwise are refused at open, and a
// tensor's buffers must lie inside its entry's data range, so a load that reads each record once
// reads each byte of the file at most once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/descriptor.hpp"
#include "io/byte_block.hpp"
#include "io/error.hpp"
#include "io/file_sections.hpp"
#include "io/file_types.hpp"
#include "io/internal/keyed_hash.hpp"
#include "io/parallel_read.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

struct FileTensor {
  std::string name;
  core::TensorDescriptor descriptor;
  std::vector<ByteBlock> buffers;  // one per buffer-table entry, each exactly byte_size long
  // The record read: the index of the first entry naming the same bytes.
  std::size_t record = 0;
  // True when the record's buffers were already read earlier in the same RecordsRead: `buffers`
  // is then empty and the tensor shares that earlier tensor's buffers.
  bool shares_earlier_read = false;
};

// Which records a sequence of reads (one load) has read; given to the reads, it makes a record
// named a second time come back as a tensor sharing the first read, its descriptor included:
// the record's bytes are neither read nor decoded again (a changing file cannot give the second
// name other buffer sizes, and a large descriptor is held once).
struct RecordsRead {
  std::vector<bool> read;  // by record index; sized by the reader on first use
  // The descriptor read for each record that several entries name, by record index (entry
  // indices: dense, so an identity hash cannot be made to collide).
  std::unordered_map<std::size_t, core::TensorDescriptor> descriptors;
};

struct FileItem;

struct FileComposite {
  std::string name;
  core::TensorDescriptor head;
  std::vector<FileItem> members;  // in file order
};

struct FileItem {
  std::variant<FileTensor, FileComposite> item;
};

class FileReader {
 public:
  static constexpr std::uint64_t kCompositeNestingLimit = 64;

  // Takes a file opened for reading. Errors, in check order (the file is closed on failure):
  // UnexpectedEof (fewer than 64 bytes), InvalidFileMagic, UnsupportedContainerVersion,
  // ReservedHeaderFlagBitsSet, InvalidFrameHeader "file too small to contain a valid trailer"
  // (103 bytes or less), InvalidTrailerMagic, IndexOverrunsTrailer (index_offset + index_length
  // above size - 40, a sum past 2^64 included), IndexCrcMismatch (only with HAS_INDEX_CRC),
  // parse_index's, InvalidFrameHeader when two entries' records overlap without being the same
  // bytes, then, when kv_offset and kv_length are both non-zero, UnexpectedEof (section past the
  // end of the file) and parse_kv's; Io for any failing system call. With KvValues::CheckOnly
  // the key-value section is checked as fully but its pairs are not kept (kv_pairs() is empty),
  // so a reader that never needs them holds no copy of the section's values.
  [[nodiscard]] static Result<FileReader> open(File file, KvValues kv = KvValues::Keep);

  [[nodiscard]] const std::vector<IndexEntry>& entries() const { return entries_; }
  // Entry names in index order, viewing into the reader.
  [[nodiscard]] std::vector<std::string_view> tensor_names() const&;
  std::vector<std::string_view> tensor_names() const&& = delete;
  // The key-value pairs in section order; empty without a section.
  [[nodiscard]] const std::vector<KvPair>& kv_pairs() const { return pairs_; }
  [[nodiscard]] std::uint64_t data_buffer_alignment() const { return alignment_; }

  // Errors: TensorNotFound, UnexpectedEof (descriptor past the end of the file), Format
  // (decoding), Io. Reads what the descriptor's content needs (a first piece, more only when
  // decoding runs past it), never more than descriptor_length.
  [[nodiscard]] Result<core::TensorDescriptor> read_descriptor(std::string_view name) const;
  // read_descriptor's errors, then UnexpectedEof when a buffer runs past the end of the file,
  // InvalidFrameHeader when it runs past the entry's data range, Io. Buffer i starts at
  // data_offset, later ones at the next multiple of the header's data_buffer_alignment after
  // the previous buffer (0 counts as no fill). With `records`, a record already read there
  // comes back sharing that read (shares_earlier_read, no buffers).
  [[nodiscard]] Result<FileTensor> read_tensor(std::string_view name, RecordsRead* records = nullptr,
                                               ParallelRead* large = nullptr) const;
  // read_tensor of entries()[index], without looking its name up; `index` must be below
  // entries().size().
  [[nodiscard]] Result<FileTensor> read_entry(std::size_t index, RecordsRead* records = nullptr,
                                              ParallelRead* large = nullptr) const;
  // The composite whose head is `name`: its members are the entries that follow it in
  // descriptor_offset order. Errors: TensorNotFound, NotCompositeHead, and consume_item's.
  [[nodiscard]] Result<FileComposite> read_composite(std::string_view name, RecordsRead* records = nullptr,
                                                     ParallelRead* large = nullptr) const;
  // Reads names[cursor] (advancing the cursor) and, for a composite head, its members from the
  // following names. Errors: read_descriptor's and read_tensor's, CompositeNestingTooDeep (a
  // head at depth 64 or more), Format (validator), TornComposite (names ran out). `cursor` must
  // be below names.size().
  [[nodiscard]] Result<FileItem> consume_item(std::span<const std::string_view> names, std::size_t& cursor,
                                              std::uint64_t depth, RecordsRead* records = nullptr,
                                              ParallelRead* large = nullptr) const;
  // A queue for the large buffers of later reads, over this reader's file.
  [[nodiscard]] ParallelRead large_reads() const { return ParallelRead(file_); }

 private:
  FileReader() = default;

  [[nodiscard]] Result<std::size_t> find(std::string_view name) const;
  [[nodiscard]] Result<core::TensorDescriptor> read_descriptor_at(const IndexEntry& entry) const;
  // Entry i's buffers in table order: small ones through the window, large ones queued on
  // `large` when given.
  [[nodiscard]] Result<std::vector<ByteBlock>> read_buffers(std::size_t i, const core::TensorDescriptor& descriptor,
                                                            ParallelRead* large) const;
  // Entry i as a plain tensor: its descriptor, then its buffers (unless `records` has read them).
  [[nodiscard]] Result<FileTensor> read_tensor_at(std::size_t i, RecordsRead* records, ParallelRead* large) const;
  // Entry i as the tensor of an earlier read of its record, when `records` holds one.
  [[nodiscard]] std::optional<FileTensor> shared_read(std::size_t i, const RecordsRead* records) const;
  // Entry i's buffers, read now; its record is then marked read in `records`.
  [[nodiscard]] Result<FileTensor> tensor_with_buffers(std::size_t i, core::TensorDescriptor descriptor,
                                                       RecordsRead* records, ParallelRead* large) const;
  // Finds each entry's record and refuses records that overlap without being the same bytes.
  [[nodiscard]] Result<void> index_records();
  // The `length` bytes at `offset` from the window, when they lie in piece `piece` (or in the
  // window already) and that piece is small; reads a new window starting at the piece when
  // needed. Empty when the bytes are not to be had this way; the caller then reads them itself
  // (and meets the error, if any). Fails only when the interrupt hook stopped the window read.
  // The view lasts until the next window read.
  [[nodiscard]] Result<std::optional<std::span<const std::byte>>> windowed(std::size_t piece, std::uint64_t offset,
                                                                          std::uint64_t length) const;
  // `length` bytes at `offset`, after checking that the file holds them.
  [[nodiscard]] Result<ByteBlock> read_range(std::uint64_t offset, std::uint64_t length) const;

  File file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t alignment_ = 0;
  std::vector<IndexEntry> entries_;
  std::vector<KvPair> pairs_;
  mutable internal::NameViewMap<std::size_t> by_name_;  // name -> entry index; views into entries_
  std::vector<std::string_view> names_by_offset_;  // names ordered by descriptor_offset
  std::vector<std::size_t> offset_rank_;           // entry index -> position in names_by_offset_
  std::vector<std::size_t> record_;                // entry index -> first entry naming the same record
  std::vector<bool> aliased_;                      // by record: named by more than one entry
  // Two per entry in descriptor_offset order (rank r: 2r the descriptor, 2r + 1 the data as
  // the index declares it), each [start, end); what the window planner walks.
  struct Piece {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Piece> pieces_;
  // Bytes [offset, offset + length) of the file, read in one go. Reads serve one caller at a
  // time, so the window belongs to the read that is running.
  struct Window {
    ByteBlock bytes;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::size_t next_piece = 0;  // the first piece the window does not cover
    std::size_t limit = 0;       // its size bound, grown while reads go in file order
  };
  mutable Window window_;
};

}  // namespace tervox::io
