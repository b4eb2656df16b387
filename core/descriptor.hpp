#pragma once

// TensorDescriptor: everything about one tensor except its buffer contents and device number.
// create() is the one way to assemble one and applies the rules that relate its parts; the
// fields are then read-only, so a held descriptor is known to satisfy them. The binary codec
// (encode, decode) is in descriptor_codec.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/buffer.hpp"
#include "core/element_type.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"
#include "core/sections.hpp"
#include "core/shared_bytes.hpp"

namespace tervox::core {

// The format version every descriptor built in this system carries.
inline constexpr std::uint8_t kDescriptorMajor = 1;
inline constexpr std::uint8_t kDescriptorMinor = 0;
// Limits of the binary form; both directions enforce them.
inline constexpr std::uint32_t kMaxRank = 64;
inline constexpr std::size_t kMaxBufferCount = 255;
// 36 InvalidLayout for a buffer table of more than kMaxBufferCount entries (both directions, and
// callers that know the count before they hold the buffers).
[[nodiscard]] Result<void> check_buffer_count(std::size_t buffer_count);
// The refusal of a member section on a composite head, shared by the codec and the validator.
inline constexpr const char* kHeadWithMemberSection =
    "composite head MUST NOT carry a Composite Member section (HAS_COMPOSITE_MEMBER)";

class TensorDescriptor {
 public:
  // Takes ownership of everything; on failure nothing is kept. Errors, in check order:
  // 1. buffer table against the layout: composite head: 59 CompositeHeadHasBuffers (count
  //    capped at 255), 60 CompositeHeadHasByteOffset, 61 CompositeHeadHasQuantization;
  //    other layouts: 52 EmptyBufferTable, 36 InvalidLayout (more than 255 buffers);
  // 2. 53 ExtensionTypeFlagMismatch (section present exactly for an extension type);
  // 3. shard: 1 InvalidShape (parent_shape length against the rank, then shard_offset length
  //    against parent_shape), 36 InvalidLayout (CSF, block-paged), 56 ShardOutOfBounds;
  // 4. block-paged with quantization: the scheme's decoding errors, then 12 InvalidQuantization
  //    from the block-paged compatibility check.
  // Not checked: the rank limit, the layout against the shape, other layouts' quantization
  // bytes, buffer sizes, a composite head's member count.
  [[nodiscard]] static Result<TensorDescriptor> create(std::uint8_t major, std::uint8_t minor, ElementType element_type,
                                                       std::vector<std::uint64_t> shape, std::uint64_t byte_offset,
                                                       LayoutDescriptor layout, std::vector<BufferHandle> buffers,
                                                       std::optional<std::vector<std::byte>> quantization,
                                                       std::optional<ShardDescriptor> shard,
                                                       std::optional<Statistics> statistics,
                                                       std::optional<ExtensionTypeDescriptor> extension_type);

  [[nodiscard]] std::uint8_t major() const noexcept { return major_; }
  [[nodiscard]] std::uint8_t minor() const noexcept { return minor_; }
  [[nodiscard]] ElementType element_type() const noexcept { return element_type_; }
  // kDynamic marks an unknown extent; empty for a scalar.
  [[nodiscard]] const std::vector<std::uint64_t>& shape() const noexcept { return shape_; }
  [[nodiscard]] std::uint64_t byte_offset() const noexcept { return byte_offset_; }
  [[nodiscard]] const LayoutDescriptor& layout() const noexcept { return layout_; }
  // Data buffer first; empty only for a composite head.
  [[nodiscard]] const std::vector<BufferHandle>& buffers() const noexcept { return buffers_; }
  // The encoded quantization scheme, kept exactly as given or read; null when there is none.
  [[nodiscard]] const std::vector<std::byte>* quantization() const noexcept {
    return quantization_ ? &quantization_->get() : nullptr;
  }
  [[nodiscard]] const std::optional<ShardDescriptor>& shard() const noexcept { return shard_; }
  [[nodiscard]] const std::optional<Statistics>& statistics() const noexcept { return statistics_; }
  [[nodiscard]] const std::optional<ExtensionTypeDescriptor>& extension_type() const noexcept { return extension_type_; }
  // Set by the reader and by composite builders after create; never on a composite head in
  // bytes (encode refuses it).
  [[nodiscard]] std::optional<MemberRole> member_role() const noexcept { return member_role_; }
  void set_member_role(std::optional<MemberRole> role) noexcept { member_role_ = role; }

  // The binary descriptor. Errors, in check order: 47 UnsupportedDescriptorVersion (major 2 or
  // more), 30 RankExceedsMaximum, the layout payload's errors (see layout_codec.hpp),
  // 36 InvalidLayout (more than 255 buffers), the buffer-entry checks of the reader (51, 45, 3,
  // 4, 45), 57 StatisticsReservedMaskBitsSet, 54 ExtensionTypePackingInvalid, 36 InvalidLayout
  // (member role on a composite head), 67 InvalidMemberRole, 58 DescriptorLengthMismatch (2^32
  // bytes or more).
  // Whatever it writes, decode accepts and returns equal.
  [[nodiscard]] Result<std::vector<std::byte>> encode() const;
  // The same, appended to `out`; on failure `out` is left as it was.
  [[nodiscard]] Result<void> encode_append(std::vector<std::byte>& out) const;

  // Reads one descriptor from the front of `bytes` (which may continue past it). Errors, in
  // check order: 49 (under 10 bytes), 46 InvalidMagic, 47 UnsupportedDescriptorVersion,
  // 48 DescriptorTooShort, 49 (under 14 bytes), 50 ReservedDescriptorFlagBitsSet, then through
  // the cursor (49 for any field crossing min(input length, descriptor_length)): type tag
  // (27, 28, 29), layout tag, rank (30), shape, byte offset, layout payload (31, 32, 36, 42,
  // 51, 62-66), 53 ExtensionTypeFlagMismatch, buffer count (52), each buffer entry (51, 5, 6,
  // 45, 9, 10, 3, 4, 45), the sections (shard 56; statistics 57, 51; extension type 54, 51;
  // member 67, 51), 58 DescriptorLengthMismatch (minor 0 only), create()'s errors, and
  // 36 InvalidLayout for a composite head carrying a member section.
  [[nodiscard]] static Result<TensorDescriptor> decode(std::span<const std::byte> bytes);

  // Field order is the order of comparison; statistics compare by IEEE rules, so a descriptor
  // with a NaN statistic is unequal to itself.
  friend bool operator==(const TensorDescriptor&, const TensorDescriptor&) = default;

 private:
  // Lets decode build its result in place; nothing outside can name the tag.
  struct Blank {
    explicit Blank() = default;
  };

 public:
  explicit TensorDescriptor(Blank) {}

 private:
  TensorDescriptor() = default;
  [[nodiscard]] static Result<void> decode_into(TensorDescriptor& d, std::span<const std::byte> bytes);
  // create()'s rules over the parts already in place (decode fills them in directly).
  [[nodiscard]] Result<void> check_rules() const;

  std::uint8_t major_ = kDescriptorMajor;
  std::uint8_t minor_ = kDescriptorMinor;
  std::uint64_t byte_offset_ = 0;
  ElementType element_type_ = ElementKind::Float32;
  std::vector<std::uint64_t> shape_;
  LayoutDescriptor layout_;
  std::vector<BufferHandle> buffers_;
  std::optional<SharedBytes> quantization_;  // shared by copies: it may be megabytes
  std::optional<ShardDescriptor> shard_;
  std::optional<Statistics> statistics_;
  std::optional<ExtensionTypeDescriptor> extension_type_;
  std::optional<MemberRole> member_role_;
};

// The header checks that the first bytes of a descriptor allow, however few have arrived: the
// magic once its 4 bytes are in, then the version once its 2 bytes are. Errors, in order:
// 46 InvalidMagic, 47 UnsupportedDescriptorVersion.
[[nodiscard]] Result<void> check_descriptor_start(std::span<const std::byte> start);

// The descriptor length from the first 10 bytes of a descriptor, after the header checks that
// need no more (what a stream reader runs before reading the rest). Errors, in order:
// 49 DescriptorTruncated (under 10 bytes), 46 InvalidMagic, 47 UnsupportedDescriptorVersion,
// 48 DescriptorTooShort.
[[nodiscard]] Result<std::uint32_t> read_descriptor_length(std::span<const std::byte> prefix);

}  // namespace tervox::core
