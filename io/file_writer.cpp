/*
 * Writes a container file: with_options writes the header, write_tensor and write_composite append
 * tensor records, and finish appends the key-value section, the index and the trailer. Each
 * record, and the closing group, is gathered into a list of pieces whose zero fills all point at
 * one static 4096-byte block, then sent with a single gathered write. position_ advances by what
 * the system took, even when a write fails. A composite's whole tree is validated before any of
 * its records is written; its head then becomes a bufferless record followed by its members, and
 * each record adds an entry that finish encodes into the index.
 */
#include "io/file_writer.hpp"

#include <algorithm>
#include <cerrno>

#include "core/checked.hpp"
#include "core/composite.hpp"
#include "core/try.hpp"
#include "io/crc32c.hpp"
#include "io/file_sections.hpp"
#include "io/internal/tree_release.hpp"

namespace tervox::io {
namespace {

// The source of every fill.
alignas(4096) constexpr std::byte kZeros[4096] = {};

std::unexpected<Error> too_large() {
  // A position past 2^64 bytes: no file system takes it.
  return std::unexpected(Error::io(PlatformError::from_errno(EFBIG, "write")));
}

// The pieces of one record or of the closing sections, written with one gathered write.
class Gather {
 public:
  explicit Gather(std::uint64_t position) : position_(position) {}

  [[nodiscard]] std::uint64_t position() const { return position_; }

  // Empty spans add no piece. The const_cast only suits iovec's non-const pointer; pieces point
  // into caller memory, so every span must stay alive until write().
  [[nodiscard]] Result<void> bytes(std::span<const std::byte> b) {
    if (b.empty()) return {};
    pieces_.push_back({const_cast<std::byte*>(b.data()), b.size()});
    return advance(b.size());
  }

  // Zeros up to the next multiple of `alignment`.
  [[nodiscard]] Result<void> fill_to(std::uint64_t alignment) {
    const auto next = align_up(position_, alignment);
    if (!next) return too_large();
    // Fills longer than 4096 bytes are split: from 64 up to alignment 2097152 is 2097088 bytes,
    // that is 511 full pieces and one of 4032.
    for (std::uint64_t n = *next - position_; n > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof kZeros));
      pieces_.push_back({const_cast<std::byte*>(kZeros), piece});
      n -= piece;
    }
    position_ = *next;
    return {};
  }

  // Writes everything gathered; `written` grows by what the system took, failure or not.
  [[nodiscard]] Result<void> write(File& file, std::uint64_t& written) {
    return file.write_all_gathered(pieces_, &written);
  }

 private:
  Result<void> advance(std::uint64_t n) {
    const auto next = core::checked_add(position_, n);
    if (!next) return too_large();
    position_ = *next;
    return {};
  }

  std::vector<iovec> pieces_;
  std::uint64_t position_;
};

// A composite node's members; none for a tensor.
std::span<const FileCompositeNode> members_of(const FileCompositeNode& m) {
  if (const auto* c = std::get_if<FileCompositeNode::Composite>(&m.node)) return c->members;
  return {};
}

template <class Visit>
Result<void> depth_first(std::span<const FileCompositeNode> members, Visit visit) {
  return internal::visit_depth_first(members, &members_of, visit);
}

// Checks a single level: the direct members' descriptors (a tensor's own, or a nested composite's
// head) are pushed in order into a validator built from `head`, then finished. Deeper members are
// left to the caller, and each core error is wrapped as a format error.
Result<void> validate_level(const core::TensorDescriptor& head, std::span<const FileCompositeNode> members) {
  auto validator = core::CompositeValidator::create(head);
  if (!validator) return std::unexpected(Error::format(std::move(validator.error())));
  for (const FileCompositeNode& m : members) {
    const core::TensorDescriptor& d = std::holds_alternative<FileCompositeNode::Tensor>(m.node)
                                          ? *std::get<FileCompositeNode::Tensor>(m.node).descriptor
                                          : *std::get<FileCompositeNode::Composite>(m.node).head;
    if (auto r = validator->push_member(d); !r) return std::unexpected(Error::format(std::move(r.error())));
  }
  if (auto r = std::move(*validator).finish(); !r) return std::unexpected(Error::format(std::move(r.error())));
  return {};
}

}  // namespace

// The top level is checked first, then each nested composite against its own members during the
// traversal, so a fault at any depth is reported before write_composite writes anything.
Result<void> validate_composite_node(const core::TensorDescriptor& head, std::span<const FileCompositeNode> members) {
  TERVOX_CHECK(validate_level(head, members));
  return depth_first(members, [](const FileCompositeNode& m) -> Result<void> {
    if (const auto* c = std::get_if<FileCompositeNode::Composite>(&m.node)) return validate_level(*c->head, c->members);
    return {};
  });
}

Result<FileWriter> FileWriter::with_options(File file, FileWriterOptions options) {
  TERVOX_CHECK(options.validate());
  FileHeader header;
  // The header always claims an index CRC, which finish computes; the sorted flag appears only
  // when finish will sort the index.
  header.header_flags = kHasIndexCrc | (options.sort_index ? kIndexSorted : 0);
  header.data_buffer_alignment = options.data_buffer_alignment;
  const auto bytes = header.encode();
  // The header must be in the file before any record, since records start right after it at offset
  // 64.
  TERVOX_CHECK(file.write_all(bytes));
  return FileWriter(std::move(file), options);
}

Result<void> FileWriter::write_tensor(std::string_view name, const core::TensorDescriptor& descriptor,
                                      std::span<const std::span<const std::byte>> buffers) {
  if (name.empty()) return std::unexpected(Error::empty_tensor_name());
  if (name.size() > kMaxNameLength) return std::unexpected(Error::tensor_name_too_long(name.size()));
  // The name is taken before the remaining checks, so a call failing after this point still holds
  // it, and a retry with that name reports a duplicate.
  if (!names_.emplace(name).second) return std::unexpected(Error::duplicate_tensor_name(std::string(name)));
  const auto& table = descriptor.buffers();
  // Counts and sizes must match the descriptor's buffer table exactly; composite heads pass no
  // buffers, so their table must be empty.
  if (buffers.size() != table.size())
    return std::unexpected(Error::buffer_count_mismatch(table.size(), buffers.size()));
  for (std::size_t i = 0; i < table.size(); ++i)
    if (buffers[i].size() != table[i].byte_size)
      return std::unexpected(Error::buffer_size_mismatch(i, table[i].byte_size, buffers[i].size()));
  auto encoded = descriptor.encode();
  if (!encoded) return std::unexpected(Error::format(std::move(encoded.error())));

  InternalEntry entry;
  // Example at position 64, alignment 4096, a 200-byte descriptor and buffers of 10 and 20 bytes:
  // the descriptor spans 64-264, data_offset is 4096, the first buffer ends at 4106, a fill
  // reaches 8192, the second ends at 8212, data_length is 4116, and the last fill ends the record
  // at 8216.
  entry.descriptor_offset = position_;
  entry.descriptor_length = static_cast<std::uint32_t>(encoded->size());  // encode refuses 2^32 bytes and more
  Gather g(position_);
  TERVOX_CHECK(g.bytes(*encoded));
  TERVOX_CHECK(g.fill_to(alignment_));
  entry.data_offset = g.position();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    TERVOX_CHECK(g.bytes(buffers[i]));
    if (i + 1 < buffers.size()) TERVOX_CHECK(g.fill_to(alignment_));
  }
  entry.data_length = g.position() - entry.data_offset;
  TERVOX_CHECK(g.fill_to(8));
  std::uint64_t written = 0;
  auto w = g.write(file_, written);
  // position_ follows the bytes that were taken even after a partial write, while the entry is
  // kept only on success.
  position_ += written;
  if (!w) return w;
  entry.name.assign(name);
  entries_.push_back(std::move(entry));
  return {};
}

Result<void> FileWriter::write_members(std::span<const FileCompositeNode> members) {
  return depth_first(members, [&](const FileCompositeNode& m) -> Result<void> {
    // A nested composite becomes a bufferless record of its head; its members come from the
    // traversal, not from this call.
    if (const auto* t = std::get_if<FileCompositeNode::Tensor>(&m.node)) return write_tensor(t->name, *t->descriptor, t->buffers);
    const auto& c = std::get<FileCompositeNode::Composite>(m.node);
    return write_tensor(c.name, *c.head, {});
  });
}

Result<void> FileWriter::write_composite(std::string_view name, const core::TensorDescriptor& head,
                                         std::span<const FileCompositeNode> members) {
  TERVOX_CHECK(validate_composite_node(head, members));
  // The head's record goes in before any member's record.
  TERVOX_CHECK(write_tensor(name, head, {}));
  return write_members(members);
}

Result<File> FileWriter::finish(std::span<const KvPair> pairs) && {
  // Keys are checked before anything is gathered or written.
  TERVOX_CHECK(validate_kv_keys(pairs));
  FileTrailer trailer;
  std::vector<std::byte> kv;
  Gather g(position_);
  if (!pairs.empty()) {
    TERVOX_TRY(kv, encode_kv_section(pairs));
    // Every record ends on a multiple of 8, so the section starts there; with no pairs, kv_offset
    // and kv_length stay 0.
    trailer.kv_offset = position_;
    trailer.kv_length = static_cast<std::uint32_t>(kv.size());  // encode_kv_section caps it at 2^32 - 1
    TERVOX_CHECK(g.bytes(kv));
    TERVOX_CHECK(g.fill_to(8));
  }
  // Names are unique, so sorting by name leaves exactly one order even though std::sort is not
  // stable.
  if (sort_index_)
    std::sort(entries_.begin(), entries_.end(),
              [](const InternalEntry& a, const InternalEntry& b) { return a.name < b.name; });  // bytewise
  const std::vector<std::byte> index = encode_index_section(entries_);
  trailer.index_offset = g.position();
  trailer.index_length = index.size();
  // The CRC covers the index bytes only, not the trailer.
  trailer.index_crc = crc32c(index);
  const auto trailer_bytes = trailer.encode();
  TERVOX_CHECK(g.bytes(index));
  TERVOX_CHECK(g.bytes(trailer_bytes));
  std::uint64_t written = 0;
  TERVOX_CHECK(g.write(file_, written));
  // Nothing is buffered in user space, so there is nothing to flush; the caller's close
  // reports what the system could not write.
  return std::move(file_);
}

Result<void> FileWriter::finish_and_close(std::span<const KvPair> pairs) && {
  // Closing right after finish lets close report what the system could not write.
  TERVOX_TRY(File file, std::move(*this).finish(pairs));
  return file.close();
}

}  // namespace tervox::io
