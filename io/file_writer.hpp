#pragma once

// Writes one container file: the header on creation, one record per write_tensor (a
// composite as its head's record followed by its members' records, depth first), and the
// key-value section, index and trailer in finish. Each record's checks run before its first
// byte is written. Every call is a blocking write on the calling thread; buffers go to the
// system straight from the caller's memory, with fills from a static block of zeros.
//
// After a failed call the writer must be dropped: the file may hold part of a record that the
// index will not describe. Bytes written stay in the file; nothing truncates or deletes it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor.hpp"
#include "io/error.hpp"
#include "io/file_types.hpp"
#include "io/internal/keyed_hash.hpp"
#include "io/posix_file.hpp"

namespace tervox::io {

// One member of a composite handed to write_composite. It borrows the descriptors and the
// buffer memory for the duration of the call.
struct FileCompositeNode {
  struct Tensor {
    std::string_view name;
    const core::TensorDescriptor* descriptor = nullptr;
    std::vector<std::span<const std::byte>> buffers;  // one per buffer-table entry
  };
  struct Composite {
    std::string_view name;
    const core::TensorDescriptor* head = nullptr;
    std::vector<FileCompositeNode> members;
  };
  std::variant<Tensor, Composite> node;
};

class FileWriter {
 public:
  // Takes a file opened for writing at offset 0 and writes the 64-byte header. Errors:
  // InvalidFrameHeader (FileWriterOptions::validate), Io. On failure the file is closed.
  [[nodiscard]] static Result<FileWriter> with_options(File file, FileWriterOptions options);
  // with_options with data_buffer_alignment 4096 and an unsorted index.
  [[nodiscard]] static Result<FileWriter> create(File file) { return with_options(std::move(file), {}); }

  // Appends one record. Errors, in check order (none of these writes a byte): EmptyTensorName,
  // TensorNameTooLong, DuplicateTensorName (from here on the name stays taken, also when the
  // call fails), BufferCountMismatch, BufferSizeMismatch (first mismatching index), Format
  // (descriptor encoding); then Io.
  [[nodiscard]] Result<void> write_tensor(std::string_view name, const core::TensorDescriptor& descriptor,
                                          std::span<const std::span<const std::byte>> buffers);

  // Validates the whole tree (Format), then writes the head's record and each member's, depth
  // first, with write_tensor's checks per record; the first failure stops the walk.
  [[nodiscard]] Result<void> write_composite(std::string_view name, const core::TensorDescriptor& head,
                                             std::span<const FileCompositeNode> members);

  // Writes the key-value section (when there are pairs), the index and the trailer, and hands
  // the file back; the caller closes it with File::close, whose failure fails the save. Errors:
  // validate_kv_keys', encode_kv_section's, Io. On failure the file is closed.
  [[nodiscard]] Result<File> finish(std::span<const KvPair> pairs) &&;
  // finish, then File::close: the form for callers that are done with the file, so that an
  // error the system reports only at close fails the save instead of passing unseen.
  [[nodiscard]] Result<void> finish_and_close(std::span<const KvPair> pairs) &&;

  [[nodiscard]] const std::vector<InternalEntry>& entries() const { return entries_; }
  // Bytes written so far.
  [[nodiscard]] std::uint64_t position() const { return position_; }

 private:
  FileWriter(File file, FileWriterOptions options)
      : file_(std::move(file)), alignment_(options.data_buffer_alignment), sort_index_(options.sort_index) {}

  [[nodiscard]] Result<void> write_members(std::span<const FileCompositeNode> members);

  File file_;
  std::vector<InternalEntry> entries_;
  internal::NameSet names_;
  std::uint64_t alignment_;
  std::uint64_t position_ = kHeaderSize;
  bool sort_index_;
};

// The composite check write_composite runs first: each level whole (head, every member's
// descriptor, member count), then each nested composite in member order. Errors: Format.
[[nodiscard]] Result<void> validate_composite_node(const core::TensorDescriptor& head,
                                                   std::span<const FileCompositeNode> members);

}  // namespace tervox::io
