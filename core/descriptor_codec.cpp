// The binary descriptor: a 20-byte header (magic "TVOX", major, minor, descriptor_length u32,
// flags u32, type tag, layout tag, rank u32), then shape (rank x u64), byte_offset u64, the
// layout payload, buffer_count u8 and 16-byte buffer entries, then the optional sections in the
// order quantization (u32 length + bytes), shard, statistics, extension type, composite member.

#include <algorithm>
#include <array>
#include <bit>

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

// One buffer entry from its wire fields, checked in the reader's order. The writer runs the same
// checks on what it is about to write, so an entry that is written always reads back.
[[nodiscard]] Result<BufferHandle> check_buffer_entry(std::uint64_t byte_size, std::uint32_t alignment,
                                                      std::uint8_t device, std::uint8_t sync, std::uint8_t memory,
                                                      std::uint8_t reserved) {
  if (reserved != 0) return std::unexpected(Error::reserved_bytes_non_zero("buffer_handle._reserved"));
  TERVOX_TRY(const DeviceTag device_tag, DeviceTag::from_byte(device));
  TERVOX_TRY(const SyncMode sync_mode, sync_mode_from_byte(sync));
  TERVOX_TRY(const MemoryClass memory_class, MemoryClass::from_byte(memory));
  if (!std::has_single_bit(alignment)) return std::unexpected(Error::alignment_not_power_of_two(alignment));
  if (byte_size != 0 && alignment < kMinBufferAlignment)
    return std::unexpected(Error::alignment_below_minimum(alignment, kMinBufferAlignment));
  if (device_tag.kind() == DeviceKind::Cpu && sync_mode != SyncMode::ProducerSynced)
    return std::unexpected(Error::invalid_sync_mode(sync));
  return BufferHandle{byte_size, alignment, device_tag, sync_mode, memory_class};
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
  if (rank > kMaxRank)
    return std::unexpected(
        Error::rank_exceeds_maximum(static_cast<std::uint32_t>(std::min<std::size_t>(rank, UINT32_MAX)), kMaxRank));

  ByteWriter out(bytes);
  for (std::uint8_t b : kMagic) out.put_u8(b);
  out.put_u8(d.major());
  out.put_u8(d.minor());
  out.put_u32(0);  // descriptor_length, stored once the total is known
  out.put_u32(flags_of(d));
  out.put_u8(d.element_type().tag());
  out.put_u8(d.layout().tag());
  out.put_u32(static_cast<std::uint32_t>(rank));
  for (std::uint64_t extent : d.shape()) out.put_u64(extent);
  out.put_u64(d.byte_offset());
  TERVOX_CHECK(encode_layout_payload(d.layout(), static_cast<std::uint32_t>(rank), out));

  if (d.buffers().size() > kMaxBufferCount)
    return std::unexpected(Error::invalid_layout(
        format("buffer_count {} exceeds the maximum of 255 (uint8 ceiling)", d.buffers().size())));
  out.put_u8(static_cast<std::uint8_t>(d.buffers().size()));
  for (const BufferHandle& b : d.buffers()) {
    TERVOX_CHECK(check_buffer_entry(b.byte_size, b.alignment, b.device_tag.byte(), to_byte(b.sync_mode),
                                    b.memory_class.byte(), 0));
    out.put_u64(b.byte_size);
    out.put_u32(b.alignment);
    out.put_u8(b.device_tag.byte());
    out.put_u8(to_byte(b.sync_mode));
    out.put_u8(b.memory_class.byte());
    out.put_u8(0);
  }

  if (const auto& q = d.quantization()) {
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
    CompositeMemberDescriptor{*role}.encode_into(out);
  }

  const std::uint64_t total = bytes.size() - start;
  if (total > UINT32_MAX) return std::unexpected(Error::descriptor_length_mismatch(0xFFFFFFFF, total));
  out.patch_u32(start + 6, static_cast<std::uint32_t>(total));
  return {};
}

}  // namespace

Result<void> TensorDescriptor::encode_append(std::vector<std::byte>& out) const {
  const std::size_t start = out.size();
  out.reserve(start + size_hint(*this));
  auto r = encode_body(*this, out, start);
  if (!r) out.resize(start);
  return r;
}

Result<std::vector<std::byte>> TensorDescriptor::encode() const {
  std::vector<std::byte> out;
  TERVOX_CHECK(encode_append(out));
  return out;
}

Result<std::uint32_t> read_descriptor_length(std::span<const std::byte> prefix) {
  if (prefix.size() < kPrefixSize) return std::unexpected(Error::descriptor_truncated(0, kPrefixSize, prefix.size()));
  const std::array<std::uint8_t, 4> magic{static_cast<std::uint8_t>(prefix[0]), static_cast<std::uint8_t>(prefix[1]),
                                          static_cast<std::uint8_t>(prefix[2]), static_cast<std::uint8_t>(prefix[3])};
  if (magic != kMagic) return std::unexpected(Error::invalid_magic(magic));
  const auto major = static_cast<std::uint8_t>(prefix[4]);
  const auto minor = static_cast<std::uint8_t>(prefix[5]);
  if (major >= 2) return std::unexpected(Error::unsupported_descriptor_version(major, minor));
  const auto length = load_le<std::uint32_t>(&prefix[6]);
  if (length < kHeaderSize) return std::unexpected(Error::descriptor_too_short(length));
  return length;
}

Result<TensorDescriptor> TensorDescriptor::decode(std::span<const std::byte> bytes) {
  TERVOX_TRY(const std::uint32_t length, read_descriptor_length(bytes));
  const std::size_t limit = std::min<std::size_t>(bytes.size(), length);
  // The flags word ends at offset 14; the limit is at least 10 here (length >= 20, input >= 10).
  if (bytes.size() < 14) return std::unexpected(Error::descriptor_truncated(10, 4, limit - 10));
  const auto flags = load_le<std::uint32_t>(&bytes[10]);
  if (flags & kReservedFlagMask) return std::unexpected(Error::reserved_descriptor_flag_bits_set(flags, kReservedFlagMask));
  const auto major = static_cast<std::uint8_t>(bytes[4]);
  const auto minor = static_cast<std::uint8_t>(bytes[5]);

  ByteCursor c(bytes, length, 14);
  TERVOX_TRY(const std::uint8_t type_tag, c.read_u8());
  TERVOX_TRY(const ElementType element_type, ElementType::from_tag(type_tag));
  TERVOX_TRY(const std::uint8_t layout_tag, c.read_u8());
  TERVOX_TRY(const std::uint32_t rank, c.read_u32_le());
  if (rank > kMaxRank) return std::unexpected(Error::rank_exceeds_maximum(rank, kMaxRank));
  TERVOX_TRY(auto shape, c.read_list<std::uint64_t>(rank));
  TERVOX_TRY(const std::uint64_t byte_offset, c.read_u64_le());
  TERVOX_TRY(auto layout, decode_layout_payload(layout_tag, rank, c, 0));

  const bool has_extension_flag = (flags & kHasExtensionType) != 0;
  if (has_extension_flag != element_type.is_extension())
    return std::unexpected(Error::extension_type_flag_mismatch(
        has_extension_flag, type_tag, element_type.is_extension() ? "in 0xF0-0xFE" : "not in 0xF0-0xFE"));

  TERVOX_TRY(const std::uint8_t buffer_count, c.read_u8());
  if (buffer_count == 0 && layout.kind() != LayoutKind::Composite) return std::unexpected(Error::empty_buffer_table());
  std::vector<BufferHandle> buffers;
  buffers.reserve(std::min<std::size_t>(buffer_count, c.remaining() / kBufferEntrySize));
  for (std::uint8_t i = 0; i < buffer_count; ++i) {
    TERVOX_TRY(const std::uint64_t byte_size, c.read_u64_le());
    TERVOX_TRY(const std::uint32_t alignment, c.read_u32_le());
    TERVOX_TRY(const std::uint8_t device, c.read_u8());
    TERVOX_TRY(const std::uint8_t sync, c.read_u8());
    TERVOX_TRY(const std::uint8_t memory, c.read_u8());
    TERVOX_TRY(const std::uint8_t reserved, c.read_u8());
    TERVOX_TRY(const BufferHandle entry, check_buffer_entry(byte_size, alignment, device, sync, memory, reserved));
    buffers.push_back(entry);
  }

  std::optional<std::vector<std::byte>> quantization;
  std::optional<ShardDescriptor> shard;
  std::optional<Statistics> statistics;
  std::optional<ExtensionTypeDescriptor> extension_type;
  std::optional<CompositeMemberDescriptor> member;
  if (flags & kHasQuantization) {
    TERVOX_TRY(const std::uint32_t q_length, c.read_u32_le());
    TERVOX_TRY(const auto q_bytes, c.read_bytes(q_length));
    quantization.emplace(q_bytes.begin(), q_bytes.end());
  }
  if (flags & kHasShard) {
    TERVOX_TRY(shard, ShardDescriptor::decode_from(c, rank));
    TERVOX_CHECK(shard->validate_against_shape(shape));
  }
  if (flags & kHasStatistics) {
    TERVOX_TRY(statistics, Statistics::decode_from(c));
  }
  if (flags & kHasExtensionType) {
    TERVOX_TRY(extension_type, ExtensionTypeDescriptor::decode_from(c));
  }
  if (flags & kHasCompositeMember) {
    TERVOX_TRY(member, CompositeMemberDescriptor::decode_from(c));
  }

  // From minor 1 on, bytes after the last known field (up to descriptor_length) are skipped.
  if (minor == 0 && c.position() != length)
    return std::unexpected(Error::descriptor_length_mismatch(length, c.position()));

  const bool composite = layout.kind() == LayoutKind::Composite;
  TERVOX_TRY(auto d, create(major, minor, element_type, std::move(shape), byte_offset, std::move(layout),
                            std::move(buffers), std::move(quantization), std::move(shard), statistics, extension_type));
  if (member) {
    if (composite) return std::unexpected(Error::invalid_layout(kHeadWithMemberSection));
    d.member_role_ = member->member_role;
  }
  return d;
}

}  // namespace tervox::core
