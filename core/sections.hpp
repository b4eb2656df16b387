#pragma once

// The optional descriptor sections: shard, statistics, extension type and composite member.
// Each reader reads its fields one at a time through the descriptor's cursor, so a cut-off
// section reports the field that crosses the limit (DescriptorTruncated).
//
// Wire sizes: shard 16 x rank, statistics 72, extension type 20, composite member 16.

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/cursor.hpp"
#include "core/error.hpp"

namespace tervox::core {

// The role of an overlay member.
enum class MemberRole : std::uint8_t { Correction = 0x00, Base = 0x01 };

struct ShardDescriptor {
  std::vector<std::uint64_t> parent_shape;  // the whole tensor's shape
  std::vector<std::uint64_t> shard_offset;  // index in the parent of this tensor's [0, ..., 0]

  // Errors: InvalidShape when the two lists differ in length.
  [[nodiscard]] static Result<ShardDescriptor> create(std::vector<std::uint64_t> parent_shape,
                                                      std::vector<std::uint64_t> shard_offset);

  // Reads rank parent extents, then rank offsets. Errors: DescriptorTruncated.
  [[nodiscard]] static Result<ShardDescriptor> decode_from(ByteCursor& cursor, std::uint32_t rank);
  void encode_into(ByteWriter& out) const;

  // The shard must lie inside its parent: offset + extent (saturating) <= parent, per dimension
  // in order. The three lists have the same length (callers make sure). Errors: ShardOutOfBounds.
  [[nodiscard]] Result<void> validate_against_shape(std::span<const std::uint64_t> shape) const;

  friend bool operator==(const ShardDescriptor&, const ShardDescriptor&) = default;
};

// Bits of Statistics::computed_mask.
inline constexpr std::uint32_t kStatNnz = 0x01;
inline constexpr std::uint32_t kStatSparsity = 0x02;
inline constexpr std::uint32_t kStatRange = 0x04;
inline constexpr std::uint32_t kStatMoments = 0x08;
inline constexpr std::uint32_t kStatNm = 0x10;
inline constexpr std::uint32_t kStatNanInf = 0x20;
inline constexpr std::uint32_t kStatMaskMax = 0x3F;

struct Statistics {
  std::uint64_t nnz = 0;
  double sparsity_ratio = 0;
  double value_min = 0;
  double value_max = 0;
  double value_abs_max = 0;
  double value_mean = 0;
  double value_stddev = 0;
  std::uint8_t nm_n = 0;
  std::uint8_t nm_m = 0;
  bool has_nan = false;
  bool has_inf = false;
  std::uint32_t computed_mask = 0;

  // Reads the 72 bytes field by field. Errors, in order: DescriptorTruncated;
  // StatisticsReservedMaskBitsSet; ReservedBytesNonZero ("statistics._reserved", then
  // "statistics._reserved2").
  [[nodiscard]] static Result<Statistics> decode_from(ByteCursor& cursor);
  void encode_into(ByteWriter& out) const;

  // Every field whatever the mask; the floats by IEEE rules (NaN unequal to itself, 0.0 == -0.0).
  friend bool operator==(const Statistics&, const Statistics&) = default;
};

struct ExtensionTypeDescriptor {
  std::uint32_t bit_width = 8;
  std::uint8_t packing_factor = 1;
  bool is_float = false;
  bool is_signed = false;
  std::uint8_t sign_bits = 0;
  std::uint8_t exponent_bits = 0;
  std::uint8_t mantissa_bits = 0;
  std::uint32_t exponent_bias = 0;
  bool has_nan = false;
  bool has_inf = false;

  // Errors, in order: ExtensionTypePackingInvalid; ExtensionTypeFieldInvalid (sign bits, float
  // signedness, integer fields).
  [[nodiscard]] static Result<ExtensionTypeDescriptor> create(std::uint32_t bit_width, std::uint8_t packing_factor,
                                                              bool is_float, bool is_signed, std::uint8_t sign_bits,
                                                              std::uint8_t exponent_bits, std::uint8_t mantissa_bits,
                                                              std::uint32_t exponent_bias, bool has_nan, bool has_inf);

  // Errors, in order: DescriptorTruncated; ExtensionTypePackingInvalid; ReservedBytesNonZero
  // ("ext_type._reserved", then "ext_type._reserved2"). The field rules of create are not
  // applied to a section that is read.
  [[nodiscard]] static Result<ExtensionTypeDescriptor> decode_from(ByteCursor& cursor);
  void encode_into(ByteWriter& out) const;

  // The packing rule the reader applies. Errors: ExtensionTypePackingInvalid.
  [[nodiscard]] Result<void> check_packing() const;

  friend bool operator==(const ExtensionTypeDescriptor&, const ExtensionTypeDescriptor&) = default;
};

struct CompositeMemberDescriptor {
  MemberRole member_role = MemberRole::Correction;

  // Errors, in order: DescriptorTruncated (role byte); InvalidMemberRole, before the reserved
  // bytes are read; DescriptorTruncated; ReservedBytesNonZero ("composite_member._reserved").
  [[nodiscard]] static Result<CompositeMemberDescriptor> decode_from(ByteCursor& cursor);
  void encode_into(ByteWriter& out) const;

  friend bool operator==(const CompositeMemberDescriptor&, const CompositeMemberDescriptor&) = default;
};

inline constexpr std::size_t kStatisticsSectionSize = 72;
inline constexpr std::size_t kExtensionTypeSectionSize = 20;
inline constexpr std::size_t kCompositeMemberSectionSize = 16;

}  // namespace tervox::core
