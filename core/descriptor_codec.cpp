// The binary descriptor: a 20-byte header (magic "TVOX", major, minor, descriptor_length u32,
// flags u32, type tag, layout tag, rank u32), then shape (rank x u64), byte_offset u64, the
// layout payload, buffer_count u8 and 16-byte buffer entries, then the optional sections in the
// order quantization (u32 length + bytes), shard, statistics, extension type, composite member.

#include <algorithm>
#include <array>
#include <cstring>

#include "core/descriptor.hpp"
#include "core/format.hpp"
#include "core/layout_codec.hpp"
#include "core/try.hpp"

namespace tervox::core {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{0x54, 0x56, 0x4F, 0x58};
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kPrefixSize = 10;  // magic, version, descriptor_length
constexpr std::size_t kBufferEntrySize = 16;

constexpr std::uint32_t kHasQuantization = 0x01;
constexpr std::uint32_t kHasShard = 0x02;
constexpr std::uint32_t kHasExtensionType = 0x04;
constexpr std::uint32_t kHasStatistics = 0x08;
constexpr std::uint32_t kHasCompositeMember = 0x10;
constexpr std::uint32_t kReservedFlagMask = 0xFFFFFFE0;

// std::has_single_bit becomes a library popcount call on builds without POPCNT; this is two
// instructions on the decode path.
[[nodiscard]] constexpr bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The common entry (a named device, sync mode and memory class, sound alignment), which passes
// every check below without a classification call.
[[nodiscard]] inline bool is_plain_entry(std::uint64_t byte_size, std::uint32_t alignment, std::uint8_t device,
                                         std::uint8_t sync, std::uint8_t memory, std::uint8_t reserved) {
  return reserved == 0 && device <= 0x08 && sync <= 0x02 && memory <= 0x03 && power_of_two(alignment) &&
         (byte_size == 0 || alignment >= kMinBufferAlignment) && (device != 0x00 || sync == 0x00);
}

// One buffer entry from its wire fields, checked in the reader's order. The writer runs the same
// checks on what it is about to write, so an entry that is written always reads back.
[[nodiscard]] Result<BufferHandle> check_buffer_entry(std::uint64_t byte_size, std::uint32_t alignment,
                                                      std::uint8_t device, std::uint8_t sync, std::uint8_t memory,
                                                      std::uint8_t reserved) {
  if (is_plain_entry(byte_size, alignment, device, sync, memory, reserved)) [[likely]]
    return BufferHandle{byte_size, alignment, static_cast<DeviceKind>(device), static_cast<SyncMode>(sync),
                        static_cast<MemoryKind>(memory)};
  if (reserved != 0) return std::unexpected(Error::reserved_bytes_non_zero("buffer_handle._reserved"));
  TERVOX_TRY(const DeviceTag device_tag, DeviceTag::from_byte(device));
  TERVOX_TRY(const SyncMode sync_mode, sync_mode_from_byte(sync));
  TERVOX_TRY(const MemoryClass memory_class, MemoryClass::from_byte(memory));
  if (!power_of_two(alignment)) return std::unexpected(Error::alignment_not_power_of_two(alignment));
  if (byte_size != 0 && alignment < kMinBufferAlignment)
    return std::unexpected(Error::alignment_below_minimum(alignment, kMinBufferAlignment));
  if (device_tag.kind() == DeviceKind::Cpu && sync_mode != SyncMode::ProducerSynced)
    return std::unexpected(Error::invalid_sync_mode(sync));
  return BufferHandle{byte_size, alignment, device_tag, sync_mode, memory_class};
}

// One 16-byte entry. A whole entry within the limit is taken in one step (and a plain one built
// on the spot); otherwise the fields are read one at a time so the truncation names the field
// that crosses the limit.
[[nodiscard]] Result<void> read_buffer_entry(ByteCursor& c, std::vector<BufferHandle>& out) {
  if (const std::byte* raw = c.take(kBufferEntrySize)) {
    const auto byte_size = load_le<std::uint64_t>(raw);
    const auto alignment = load_le<std::uint32_t>(raw + 8);
    const auto device = static_cast<std::uint8_t>(raw[12]);
    const auto sync = static_cast<std::uint8_t>(raw[13]);
    const auto memory = static_cast<std::uint8_t>(raw[14]);
    const auto reserved = static_cast<std::uint8_t>(raw[15]);
    if (is_plain_entry(byte_size, alignment, device, sync, memory, reserved)) [[likely]] {
      out.push_back(BufferHandle{byte_size, alignment, static_cast<DeviceKind>(device), static_cast<SyncMode>(sync),
                                 static_cast<MemoryKind>(memory)});
      return {};
    }
    TERVOX_TRY(const BufferHandle entry, check_buffer_entry(byte_size, alignment, device, sync, memory, reserved));
    out.push_back(entry);
    return {};
  }
  TERVOX_TRY(const std::uint64_t byte_size, c.read_u64_le());
  TERVOX_TRY(const std::uint32_t alignment, c.read_u32_le());
  TERVOX_TRY(const std::uint8_t device, c.read_u8());
  TERVOX_TRY(const std::uint8_t sync, c.read_u8());
  TERVOX_TRY(const std::uint8_t memory, c.read_u8());
  TERVOX_TRY(const std::uint8_t reserved, c.read_u8());
  TERVOX_TRY(const BufferHandle entry, check_buffer_entry(byte_size, alignment, device, sync, memory, reserved));
  out.push_back(entry);
  return {};
}

[[nodiscard]] std::uint32_t flags_of(const TensorDescriptor& d) {
  std::uint32_t flags = 0;
  if (d.quantization()) flags |= kHasQuantization;
  if (d.shard()) flags |= kHasShard;
  if (d.extension_type()) flags |= kHasExtensionType;
  if (d.statistics()) flags |= kHasStatistics;
  if (d.member_role()) flags |= kHasCompositeMember;
  return flags;
}

// An upper estimate of the encoded size, so the output grows once. Layout payloads other than
// private extensions are at most 16 + 8 x rank per level; tiled layouts nest further and may
// grow the vector a second time, which only costs time.
[[nodiscard]] std::size_t size_hint(const TensorDescriptor& d) {
  const std::size_t rank = d.shape().size();
  std::size_t n = kHeaderSize + 8 * rank + 8 + 32 + 24 * rank + 1 + kBufferEntrySize * d.buffers().size();
  if (const auto* ext = d.layout().get_if<PrivateExtensionLayout>()) n += ext->extension_data().size();
  if (d.quantization()) n += 4 + d.quantization()->size();
  if (d.shard()) n += 16 * rank;
  if (d.statistics()) n += kStatisticsSectionSize;
  if (d.extension_type()) n += kExtensionTypeSectionSize;
  if (d.member_role()) n += kCompositeMemberSectionSize;
  return n;
}

[[nodiscard]] Result<void> encode_body(const TensorDescriptor& d, std::vector<std::byte>& bytes, std::size_t start) {
  // The reader refuses these, so they are refused here rather than written.
  if (d.major() >= 2) return std::unexpected(Error::unsupported_descriptor_version(d.major(), d.minor()));
  const std::size_t rank = d.shape().size();
  if (rank > kMaxRank) return std::unexpected(Error::rank_exceeds_maximum(rank, kMaxRank));

  ByteWriter out(bytes, size_hint(d));
  // Header, shape and byte offset in one run; descriptor_length is stored once the total is known.
  std::byte* p = out.extend(kHeaderSize + 8 * rank + 8);
  std::memcpy(p, kMagic.data(), kMagic.size());
  p[4] = static_cast<std::byte>(d.major());
  p[5] = static_cast<std::byte>(d.minor());
  store_le<std::uint32_t>(p + 10, flags_of(d));
  p[14] = static_cast<std::byte>(d.element_type().tag());
  p[15] = static_cast<std::byte>(d.layout().tag());
  store_le<std::uint32_t>(p + 16, static_cast<std::uint32_t>(rank));
  for (std::size_t i = 0; i < rank; ++i) store_le<std::uint64_t>(p + kHeaderSize + 8 * i, d.shape()[i]);
  store_le<std::uint64_t>(p + kHeaderSize + 8 * rank, d.byte_offset());
  TERVOX_CHECK(encode_layout_payload(d.layout(), static_cast<std::uint32_t>(rank), out));

  const auto& buffers = d.buffers();
  TERVOX_CHECK(check_buffer_count(buffers.size()));
  for (const BufferHandle& b : buffers)
    TERVOX_CHECK(check_buffer_entry(b.byte_size, b.alignment, b.device_tag.byte(), to_byte(b.sync_mode),
                                    b.memory_class.byte(), 0));
  p = out.extend(1 + kBufferEntrySize * buffers.size());
  p[0] = static_cast<std::byte>(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    std::byte* e = p + 1 + kBufferEntrySize * i;
    store_le<std::uint64_t>(e, buffers[i].byte_size);
    store_le<std::uint32_t>(e + 8, buffers[i].alignment);
    e[12] = static_cast<std::byte>(buffers[i].device_tag.byte());
    e[13] = static_cast<std::byte>(to_byte(buffers[i].sync_mode));
    e[14] = static_cast<std::byte>(buffers[i].memory_class.byte());
  }

  if (const auto* q = d.quantization()) {
    // A length past 32 bits makes the total pass 2^32 as well, which is refused below.
    out.put_u32(static_cast<std::uint32_t>(q->size()));
    out.put_bytes(*q);
  }
  if (const auto& shard = d.shard()) shard->encode_into(out);
  if (const auto& stats = d.statistics()) {
    if (stats->computed_mask > kStatMaskMax)
      return std::unexpected(Error::statistics_reserved_mask_bits_set(stats->computed_mask));
    stats->encode_into(out);
  }
  if (const auto& ext = d.extension_type()) {
    TERVOX_CHECK(ext->check_packing());
    ext->encode_into(out);
  }
  if (const auto role = d.member_role()) {
    if (d.layout().kind() == LayoutKind::Composite) return std::unexpected(Error::invalid_layout(kHeadWithMemberSection));
    const auto role_byte = static_cast<std::uint8_t>(*role);
    if (role_byte > 0x01) return std::unexpected(Error::invalid_member_role(role_byte));
    CompositeMemberDescriptor{*role}.encode_into(out);
  }

  const std::uint64_t total = out.size() - start;
  if (total > UINT32_MAX) return std::unexpected(Error::descriptor_length_mismatch(0xFFFFFFFF, total));
  out.patch_u32(start + 6, static_cast<std::uint32_t>(total));
  return {};
}

}  // namespace

Result<void> TensorDescriptor::encode_append(std::vector<std::byte>& out) const {
  const std::size_t start = out.size();
  auto r = encode_body(*this, out, start);
  if (!r) out.resize(start);
  return r;
}

Result<std::vector<std::byte>> TensorDescriptor::encode() const {
  std::vector<std::byte> out;
  TERVOX_CHECK(encode_append(out));
  return out;
}

Result<void> check_descriptor_start(std::span<const std::byte> start) {
  if (start.size() < kMagic.size()) return {};
  const std::array<std::uint8_t, 4> magic{static_cast<std::uint8_t>(start[0]), static_cast<std::uint8_t>(start[1]),
                                          static_cast<std::uint8_t>(start[2]), static_cast<std::uint8_t>(start[3])};
  if (magic != kMagic) return std::unexpected(Error::invalid_magic(magic));
  if (start.size() < 6) return {};
  const auto major = static_cast<std::uint8_t>(start[4]);
  const auto minor = static_cast<std::uint8_t>(start[5]);
  if (major >= 2) return std::unexpected(Error::unsupported_descriptor_version(major, minor));
  return {};
}

Result<std::uint32_t> read_descriptor_length(std::span<const std::byte> prefix) {
  if (prefix.size() < kPrefixSize) return std::unexpected(Error::descriptor_truncated(0, kPrefixSize, prefix.size()));
  TERVOX_CHECK(check_descriptor_start(prefix));
  const auto length = load_le<std::uint32_t>(&prefix[6]);
  if (length < kHeaderSize) return std::unexpected(Error::descriptor_too_short(length));
  return length;
}

Result<TensorDescriptor> TensorDescriptor::decode(std::span<const std::byte> bytes) {
  // One named result for every path, so it is built in place and never moved.
  Result<TensorDescriptor> result(std::in_place, Blank{});
  if (auto ok = decode_into(*result, bytes); !ok) result = std::unexpected(std::move(ok.error()));
  return result;
}

Result<void> TensorDescriptor::decode_into(TensorDescriptor& d, std::span<const std::byte> bytes) {
  TERVOX_TRY(const std::uint32_t length, read_descriptor_length(bytes));
  const std::size_t limit = std::min<std::size_t>(bytes.size(), length);
  // The flags word ends at offset 14; the limit is at least 10 here (length >= 20, input >= 10).
  if (bytes.size() < 14) return std::unexpected(Error::descriptor_truncated(10, 4, limit - 10));
  const auto flags = load_le<std::uint32_t>(&bytes[10]);
  if (flags & kReservedFlagMask) return std::unexpected(Error::reserved_descriptor_flag_bits_set(flags, kReservedFlagMask));

  // The parts are read straight into the result; create()'s rules run over them at the end.
  d.major_ = static_cast<std::uint8_t>(bytes[4]);
  d.minor_ = static_cast<std::uint8_t>(bytes[5]);
  ByteCursor c(bytes, length, 14);
  // Type tag, layout tag and rank: when all six bytes fit, reading them together gives what the
  // three reads would; otherwise they are read one by one so a cut names its field.
  std::uint8_t type_tag = 0;
  std::uint8_t layout_tag = 0;
  std::uint32_t rank = 0;
  if (const std::byte* head = c.take(6)) {
    type_tag = static_cast<std::uint8_t>(head[0]);
    layout_tag = static_cast<std::uint8_t>(head[1]);
    rank = load_le<std::uint32_t>(&head[2]);
    TERVOX_TRY(d.element_type_, ElementType::from_tag(type_tag));
  } else {
    TERVOX_TRY(type_tag, c.read_u8());
    TERVOX_TRY(d.element_type_, ElementType::from_tag(type_tag));
    TERVOX_TRY(layout_tag, c.read_u8());
    TERVOX_TRY(rank, c.read_u32_le());
  }
  if (rank > kMaxRank) return std::unexpected(Error::rank_exceeds_maximum(rank, kMaxRank));
  TERVOX_TRY(d.shape_, c.read_list<std::uint64_t>(rank));
  TERVOX_TRY(d.byte_offset_, c.read_u64_le());
  // A row-major payload is empty and the result already holds that layout.
  if (layout_tag != 0x01) {
    TERVOX_TRY(d.layout_, decode_layout_payload(layout_tag, rank, c, 0));
  }

  const bool has_extension_flag = (flags & kHasExtensionType) != 0;
  const bool is_extension = d.element_type_.is_extension();
  if (has_extension_flag != is_extension)
    return std::unexpected(Error::extension_type_flag_mismatch(has_extension_flag, type_tag,
                                                               is_extension ? "in 0xF0-0xFE" : "not in 0xF0-0xFE"));

  TERVOX_TRY(const std::uint8_t buffer_count, c.read_u8());
  const bool composite = d.layout_.kind() == LayoutKind::Composite;
  if (buffer_count == 0 && !composite) return std::unexpected(Error::empty_buffer_table());
  d.buffers_.reserve(std::min<std::size_t>(buffer_count, c.remaining() / kBufferEntrySize));
  for (std::uint8_t i = 0; i < buffer_count; ++i) {
    TERVOX_CHECK(read_buffer_entry(c, d.buffers_));
  }

  std::optional<CompositeMemberDescriptor> member;
  if (flags & kHasQuantization) {
    TERVOX_TRY(const std::uint32_t q_length, c.read_u32_le());
    TERVOX_TRY(const auto q_bytes, c.read_bytes(q_length));
    d.quantization_.emplace(std::vector<std::byte>(q_bytes.begin(), q_bytes.end()));
  }
  if (flags & kHasShard) {
    TERVOX_TRY(d.shard_, ShardDescriptor::decode_from(c, rank));
    TERVOX_CHECK(d.shard_->validate_against_shape(d.shape_));
  }
  if (flags & kHasStatistics) {
    TERVOX_TRY(d.statistics_, Statistics::decode_from(c));
  }
  if (flags & kHasExtensionType) {
    TERVOX_TRY(d.extension_type_, ExtensionTypeDescriptor::decode_from(c));
  }
  if (flags & kHasCompositeMember) {
    TERVOX_TRY(member, CompositeMemberDescriptor::decode_from(c));
  }

  // From minor 1 on, bytes after the last known field (up to descriptor_length) are skipped.
  if (d.minor_ == 0 && c.position() != length)
    return std::unexpected(Error::descriptor_length_mismatch(length, c.position()));

  TERVOX_CHECK(d.check_rules());
  if (member) {
    if (composite) return std::unexpected(Error::invalid_layout(kHeadWithMemberSection));
    d.member_role_ = member->member_role;
  }
  return {};
}

}  // namespace tervox::core
