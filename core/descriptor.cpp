/*
 * Enforces the rules that tie a tensor descriptor's parts together: the buffer table against the
 * layout, the extension section against the element type, the shard against shape and layout, and
 * block-paged quantization. create() moves every part into a fresh descriptor and then runs
 * check_rules(). check_rules() runs the four groups in that order and stops at the first failure,
 * so a descriptor is returned only when all of them pass.
 */
#include "core/descriptor.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/quantization.hpp"
#include "core/try.hpp"

namespace tervox::core {
namespace {

// Range texts for the flag-mismatch error: kInRange goes with a missing section on an extension
// type, kNotInRange with a present section on any other type.
constexpr const char* kInRange = "in 0xF0-0xFE";
constexpr const char* kNotInRange = "not in 0xF0-0xFE";

// A composite head must have no buffers, no byte offset and no quantization, checked in that
// order. Any other layout needs from 1 to kMaxBufferCount buffers.
[[nodiscard]] Result<void> check_buffer_table(const LayoutDescriptor& layout, std::size_t buffer_count,
                                              std::uint64_t byte_offset, bool has_quantization) {
  if (layout.kind() == LayoutKind::Composite) {
    // The count is capped so it fits the error's byte; 300 buffers would be reported as 255.
    if (buffer_count != 0)
      return std::unexpected(
          Error::composite_head_has_buffers(static_cast<std::uint8_t>(std::min<std::size_t>(buffer_count, 255))));
    if (byte_offset != 0) return std::unexpected(Error::composite_head_has_byte_offset(byte_offset));
    if (has_quantization) return std::unexpected(Error::composite_head_has_quantization());
    return {};
  }
  if (buffer_count == 0) return std::unexpected(Error::empty_buffer_table());
  return check_buffer_count(buffer_count);
}

[[nodiscard]] Result<void> check_extension_section(ElementType type, bool has_section) {
  if (type.is_extension()) {
    // An extension type always holds a tag in 0xF0-0xFE, so only a missing section fails.
    if (!has_section) return std::unexpected(Error::extension_type_flag_mismatch(false, type.tag(), kInRange));
    return {};
  }
  if (has_section) return std::unexpected(Error::extension_type_flag_mismatch(true, type.tag(), kNotInRange));
  return {};
}

[[nodiscard]] Result<void> check_shard(const ShardDescriptor& shard, std::span<const std::uint64_t> shape,
                                       const LayoutDescriptor& layout) {
  // The parent_shape length is compared first and the offset length second. For rank 2 with a
  // three-entry parent_shape, the first check fails before the offsets are looked at.
  if (shard.parent_shape.size() != shape.size())
    return std::unexpected(Error::invalid_shape(
        format("shard.parent_shape.len() ({}) != shape.rank() ({})", shard.parent_shape.size(), shape.size())));
  // The writer puts out rank offsets and the reader reads rank of them, so a shorter or longer
  // offset list could not survive the trip.
  if (shard.shard_offset.size() != shard.parent_shape.size())
    return std::unexpected(Error::invalid_shape(format("shard: parent_shape.len() ({}) != shard_offset.len() ({})",
                                                       shard.parent_shape.size(), shard.shard_offset.size())));
  // CSF and block-paged refuse a shard only after both length checks pass, so a shard of the wrong
  // length on those layouts reports InvalidShape instead.
  if (layout.kind() == LayoutKind::Csf)
    return std::unexpected(Error::invalid_layout("CSF layout MUST NOT carry a shard descriptor (spec § Sharding)"));
  if (layout.kind() == LayoutKind::BlockPaged)
    return std::unexpected(
        Error::invalid_layout("block-paged layout MUST NOT carry a shard descriptor (spec § Sharding)"));
  // The reader refuses a shard outside its parent, so one is never built.
  return shard.validate_against_shape(shape);
}

[[nodiscard]] Result<void> check_block_paged_quantization(const BlockPagedLayout& layout,
                                                          std::span<const std::byte> bytes) {
  // The stored bytes must be decoded to get the scheme's tag, axis and block size. Malformed bytes
  // fail here with the decoder's error before the compatibility check runs.
  TERVOX_TRY(const auto scheme, QuantizationDescriptor::decode(bytes));
  return layout.validate_quantization_compatibility(scheme.scheme_tag(), scheme.axis(), scheme.block_size());
}

}  // namespace

Result<void> check_buffer_count(std::size_t buffer_count) {
  // Exactly 255 buffers passes; 256 fails.
  if (buffer_count <= kMaxBufferCount) return {};
  return std::unexpected(
      Error::invalid_layout(format("buffer_count {} exceeds the maximum of 255 (uint8 ceiling)", buffer_count)));
}

Result<void> TensorDescriptor::check_rules() const {
  TERVOX_CHECK(check_buffer_table(layout_, buffers_.size(), byte_offset_, quantization_.has_value()));
  TERVOX_CHECK(check_extension_section(element_type_, extension_type_.has_value()));
  // The shard rules run only when a shard is present.
  if (shard_) TERVOX_CHECK(check_shard(*shard_, shape_, layout_));
  // Only a block-paged layout has its quantization bytes decoded; under every other layout they
  // are kept without being examined.
  if (const auto* paged = layout_.get_if<BlockPagedLayout>(); paged && quantization_)
    TERVOX_CHECK(check_block_paged_quantization(*paged, quantization_->get()));
  return {};
}

Result<TensorDescriptor> TensorDescriptor::create(std::uint8_t major, std::uint8_t minor, ElementType element_type,
                                                  std::vector<std::uint64_t> shape, std::uint64_t byte_offset,
                                                  LayoutDescriptor layout, std::vector<BufferHandle> buffers,
                                                  std::optional<std::vector<std::byte>> quantization,
                                                  std::optional<ShardDescriptor> shard,
                                                  std::optional<Statistics> statistics,
                                                  std::optional<ExtensionTypeDescriptor> extension_type) {
  // Built through the private default constructor and then filled part by part; member_role stays
  // unset, since only set_member_role writes it.
  TensorDescriptor d;
  d.major_ = major;
  d.minor_ = minor;
  d.element_type_ = element_type;
  d.shape_ = std::move(shape);
  d.byte_offset_ = byte_offset;
  d.layout_ = std::move(layout);
  d.buffers_ = std::move(buffers);
  if (quantization) d.quantization_.emplace(std::move(*quantization));
  d.shard_ = std::move(shard);
  d.statistics_ = statistics;
  d.extension_type_ = extension_type;
  // On failure d is destroyed with everything moved into it, so nothing given is kept.
  TERVOX_CHECK(d.check_rules());
  return d;
}

}  // namespace tervox::core
