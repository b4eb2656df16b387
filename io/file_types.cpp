/*
 * Encodes and parses the container's fixed 64-byte header and 40-byte trailer, reads metadata
 * array elements in either their built or packed form, checks writer options and rounds positions
 * up to an alignment. Header encoding writes the magic, version, flags, alignment, the header
 * length and an all-ones sentinel. Header parsing checks magic, then version, then flag bits, and
 * reads back only those three fields and the alignment. Trailer parsing checks only the magic in
 * bytes 36-39.
 */
#include "io/file_types.hpp"

#include <bit>
#include <cstring>

#include "core/bytes.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"

namespace tervox::io {
namespace {

constexpr char kFileMagic[8] = {'T', 'V', 'O', 'X', 'F', 'I', 'L', 'E'};
constexpr char kTrailerMagic[4] = {'T', 'V', 'O', 'X'};

}  // namespace

KvArray::KvArray() = default;
KvArray::KvArray(Items items) : elements_(std::move(items)) {}
KvArray::KvArray(std::initializer_list<KvValue> items) : elements_(Items(items)) {}
KvArray::KvArray(Packed packed) : elements_(std::move(packed)) {}

std::size_t KvArray::size() const {
  if (const Items* i = items()) return i->size();
  return std::visit([](const auto& list) { return list.size(); }, *packed());
}

// A built array returns a copy of its stored value; a packed array builds a new value from entry i
// of its one list. i is not checked here, so callers keep it below size().
KvValue KvArray::element(std::size_t i) const {
  if (const Items* list = items()) return (*list)[i];
  const Packed& p = *packed();
  // Kind order: the packed alternative's index is the element's value variant index.
  switch (p.index()) {
    case 0: return KvValue::string(std::get<0>(p)[i]);
    case 1: return KvValue::i64(std::get<1>(p)[i]);
    case 2: return KvValue::u64(std::get<2>(p)[i]);
    case 3: return KvValue::f64(std::get<3>(p)[i]);
    case 4: return KvValue::boolean(std::get<4>(p)[i]);
    // Index 5 is the only alternative left, Bytes, since Packed has exactly six.
    default: return KvValue::bytes(std::get<5>(p)[i]);
  }
}

// Going through element() lets a built array equal a packed one holding the same values, e.g.
// Items{i64(1)} equals a packed vector<int64_t>{1}; a NaN element makes the arrays unequal.
bool operator==(const KvArray& a, const KvArray& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a.element(i) == b.element(i))) return false;
  return true;
}

// Layout: bytes 9-11 stay zero, 12-15 flags, 16-19 alignment, 20-27 header length 64, 28-35 all
// ones, and 36-63 zero from the value-initialised array.
std::array<std::byte, kHeaderSize> FileHeader::encode() const {
  std::array<std::byte, kHeaderSize> b{};
  std::memcpy(b.data(), kFileMagic, 8);
  b[8] = std::byte{container_version};
  core::store_le<std::uint32_t>(b.data() + 12, header_flags);
  core::store_le<std::uint32_t>(b.data() + 16, data_buffer_alignment);
  core::store_le<std::uint64_t>(b.data() + 20, kHeaderSize);
  core::store_le<std::uint64_t>(b.data() + 28, ~std::uint64_t{0});
  return b;
}

Result<FileHeader> FileHeader::parse(std::span<const std::byte, kHeaderSize> b) {
  if (std::memcmp(b.data(), kFileMagic, 8) != 0) return std::unexpected(Error::invalid_file_magic());
  FileHeader h;
  h.container_version = std::to_integer<std::uint8_t>(b[8]);
  if (h.container_version > kContainerVersion)
    return std::unexpected(Error::unsupported_container_version(h.container_version));
  h.header_flags = core::load_le<std::uint32_t>(b.data() + 12);
  // Every known bit lies in 0x07, so any higher bit makes the value exceed it: 0x07 passes, while
  // 0x08 and 0x80000004 fail.
  if (h.header_flags > kKnownHeaderFlags) return std::unexpected(Error::reserved_header_flag_bits_set(h.header_flags));
  // Alignment is read without the range check that FileWriterOptions::validate applies.
  h.data_buffer_alignment = core::load_le<std::uint32_t>(b.data() + 16);
  return h;
}

// Layout: 0 index_offset, 8 index_length, 16 kv_offset, 24 kv_length, 28 index_crc, 32-35 zero,
// 36-39 magic.
std::array<std::byte, kTrailerSize> FileTrailer::encode() const {
  std::array<std::byte, kTrailerSize> b{};
  core::store_le<std::uint64_t>(b.data() + 0, index_offset);
  core::store_le<std::uint64_t>(b.data() + 8, index_length);
  core::store_le<std::uint64_t>(b.data() + 16, kv_offset);
  core::store_le<std::uint32_t>(b.data() + 24, kv_length);
  core::store_le<std::uint32_t>(b.data() + 28, index_crc);
  std::memcpy(b.data() + 36, kTrailerMagic, 4);
  return b;
}

Result<FileTrailer> FileTrailer::parse(std::span<const std::byte, kTrailerSize> b) {
  if (std::memcmp(b.data() + 36, kTrailerMagic, 4) != 0) return std::unexpected(Error::invalid_trailer_magic());
  FileTrailer t;
  t.index_offset = core::load_le<std::uint64_t>(b.data() + 0);
  t.index_length = core::load_le<std::uint64_t>(b.data() + 8);
  t.kv_offset = core::load_le<std::uint64_t>(b.data() + 16);
  t.kv_length = core::load_le<std::uint32_t>(b.data() + 24);
  t.index_crc = core::load_le<std::uint32_t>(b.data() + 28);
  return t;
}

Result<void> FileWriterOptions::validate() const {
  const std::uint32_t a = data_buffer_alignment;
  // has_single_bit rejects 0 and non-powers: 6144 lies in range but has two bits set, while
  // 4194304 is a power of two above the maximum.
  if (!std::has_single_bit(a) || a < kMinDataBufferAlignment || a > kMaxDataBufferAlignment)
    return std::unexpected(Error::invalid_frame_header(
        core::format("data_buffer_alignment {} is invalid (must be a power of two in [{}, {}])", a,
                     kMinDataBufferAlignment, kMaxDataBufferAlignment)));
  return {};
}

std::optional<std::uint64_t> align_up(std::uint64_t position, std::uint64_t alignment) {
  // The modulo below would divide by zero for 0, so 0 and 1 both return the position unchanged.
  if (alignment <= 1) return position;
  const std::uint64_t rest = position % alignment;
  if (rest == 0) return position;
  // Position 4097 with alignment 8 leaves rest 1, so 7 is added, giving 4104; checked_add yields
  // nullopt when the sum passes 2^64 - 1.
  return core::checked_add(position, alignment - rest);
}

}  // namespace tervox::io
