/*
 * Converts fixed-layout descriptor sections to and from little-endian bytes: shard placement,
 * tensor statistics, extension element types and composite members. Each decode_from reads the
 * fields through a ByteCursor in the same order that encode_into writes them through a ByteWriter.
 * Reserved fields are written as zero and must read back as zero. The fixed-size decoders read
 * every field before validating any, then report the first failing check in a fixed order.
 */
#include "core/sections.hpp"

#include <algorithm>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/try.hpp"

namespace tervox::core {
// Only the lengths are compared here; offsets are checked against a shard shape later by
// validate_against_shape. For example, parent [4, 4] with offset [0] fails with "(2) != (1)".
Result<ShardDescriptor> ShardDescriptor::create(std::vector<std::uint64_t> parent_shape,
                                                std::vector<std::uint64_t> shard_offset) {
  if (parent_shape.size() != shard_offset.size())
    return std::unexpected(Error::invalid_shape(format("shard: parent_shape.len() ({}) != shard_offset.len() ({})",
                                                       parent_shape.size(), shard_offset.size())));
  return ShardDescriptor{std::move(parent_shape), std::move(shard_offset)};
}

// The encoding has no length prefix, so the caller supplies the rank, and both lists get exactly
// `rank` entries, which keeps their lengths equal without the check in create.
Result<ShardDescriptor> ShardDescriptor::decode_from(ByteCursor& cursor, std::uint32_t rank) {
  TERVOX_TRY(auto parent, cursor.read_list<std::uint64_t>(rank));
  TERVOX_TRY(auto offset, cursor.read_list<std::uint64_t>(rank));
  return ShardDescriptor{std::move(parent), std::move(offset)};
}

// Writes 16 bytes per dimension, first all parent sizes and then all offsets, matching the read
// order in decode_from.
void ShardDescriptor::encode_into(ByteWriter& out) const {
  for (std::uint64_t v : parent_shape) out.put_u64(v);
  for (std::uint64_t v : shard_offset) out.put_u64(v);
}

// Checks each dimension for offset + shard extent <= parent size, over the shortest of the three
// lengths. For example, offset 4 with extent 4 in a parent of 8 fits, while offset 6 with extent 4
// gives 10 > 8 and reports that dimension. The sum is saturated rather than wrapped, so a huge
// offset cannot wrap to a small value and pass.
Result<void> ShardDescriptor::validate_against_shape(std::span<const std::uint64_t> shape) const {
  const std::size_t n = std::min(shape.size(), std::min(parent_shape.size(), shard_offset.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (saturate(checked_add(shard_offset[i], shape[i])) > parent_shape[i])
      return std::unexpected(Error::shard_out_of_bounds(i, shard_offset[i], shape[i], parent_shape[i]));
  }
  return {};
}

// Reads a 72-byte section: mask, reserved word, nnz, six doubles, four single bytes and a second
// reserved word. Any non-zero flag byte reads as true. The mask check runs first, then _reserved,
// then _reserved2.
Result<Statistics> Statistics::decode_from(ByteCursor& cursor) {
  Statistics s;
  TERVOX_TRY(s.computed_mask, cursor.read_u32_le());
  TERVOX_TRY(const std::uint32_t reserved, cursor.read_u32_le());
  TERVOX_TRY(s.nnz, cursor.read_u64_le());
  TERVOX_TRY(s.sparsity_ratio, cursor.read_f64_le());
  TERVOX_TRY(s.value_min, cursor.read_f64_le());
  TERVOX_TRY(s.value_max, cursor.read_f64_le());
  TERVOX_TRY(s.value_abs_max, cursor.read_f64_le());
  TERVOX_TRY(s.value_mean, cursor.read_f64_le());
  TERVOX_TRY(s.value_stddev, cursor.read_f64_le());
  TERVOX_TRY(s.nm_n, cursor.read_u8());
  TERVOX_TRY(s.nm_m, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t has_nan, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t has_inf, cursor.read_u8());
  TERVOX_TRY(const std::uint32_t reserved2, cursor.read_u32_le());
  s.has_nan = has_nan != 0;
  s.has_inf = has_inf != 0;
  if (s.computed_mask > kStatMaskMax) return std::unexpected(Error::statistics_reserved_mask_bits_set(s.computed_mask));
  if (reserved != 0) return std::unexpected(Error::reserved_bytes_non_zero("statistics._reserved"));
  if (reserved2 != 0) return std::unexpected(Error::reserved_bytes_non_zero("statistics._reserved2"));
  return s;
}

// Writes the same 72-byte layout, with zeros in both reserved words and flags written as 0 or 1,
// so a decoded flag byte of 2 re-encodes as 1.
void Statistics::encode_into(ByteWriter& out) const {
  out.put_u32(computed_mask);
  out.put_u32(0);
  out.put_u64(nnz);
  out.put_f64(sparsity_ratio);
  out.put_f64(value_min);
  out.put_f64(value_max);
  out.put_f64(value_abs_max);
  out.put_f64(value_mean);
  out.put_f64(value_stddev);
  out.put_u8(nm_n);
  out.put_u8(nm_m);
  out.put_u8(has_nan ? 1 : 0);
  out.put_u8(has_inf ? 1 : 0);
  out.put_u32(0);
}

// The packing factor must be the number of elements per byte: widths 1, 2 and 4 need 8, 4 and 2,
// and any width of 8 or more needs 1. Other widths such as 0, 3 or 6 leave `needed` at 0 and
// always fail.
Result<void> ExtensionTypeDescriptor::check_packing() const {
  std::uint8_t needed = 0;  // 0: no packing fits this width
  if (bit_width == 1)
    needed = 8;
  else if (bit_width == 2)
    needed = 4;
  else if (bit_width == 4)
    needed = 2;
  else if (bit_width >= 8)
    needed = 1;
  if (needed == 0 || packing_factor != needed)
    return std::unexpected(Error::extension_type_packing_invalid(bit_width, packing_factor));
  return {};
}

// Checks run in this order: packing, then sign_bits, then the float/signed conflict, then that the
// four float-layout fields are zero for integer types. For example, an integer type with
// exponent_bias 1 fails on the last check.
Result<ExtensionTypeDescriptor> ExtensionTypeDescriptor::create(std::uint32_t bit_width, std::uint8_t packing_factor,
                                                                bool is_float, bool is_signed, std::uint8_t sign_bits,
                                                                std::uint8_t exponent_bits, std::uint8_t mantissa_bits,
                                                                std::uint32_t exponent_bias, bool has_nan,
                                                                bool has_inf) {
  ExtensionTypeDescriptor d{bit_width,     packing_factor, is_float,      is_signed, sign_bits,
                            exponent_bits, mantissa_bits,  exponent_bias, has_nan,   has_inf};
  TERVOX_CHECK(d.check_packing());
  if (sign_bits > 1) return std::unexpected(Error::extension_type_field_invalid("sign_bits must be 0 or 1"));
  if (is_float && is_signed)
    return std::unexpected(Error::extension_type_field_invalid(
        "is_signed must be false for float types; a float's sign is carried by sign_bits"));
  if (!is_float && (sign_bits != 0 || exponent_bits != 0 || mantissa_bits != 0 || exponent_bias != 0))
    return std::unexpected(Error::extension_type_field_invalid(
        "sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"));
  return d;
}

// Reads a 20-byte section. Only packing and the two reserved fields are checked here; the field
// rules in create are not applied. Packing is checked before the reserved fields.
Result<ExtensionTypeDescriptor> ExtensionTypeDescriptor::decode_from(ByteCursor& cursor) {
  ExtensionTypeDescriptor d;
  TERVOX_TRY(d.bit_width, cursor.read_u32_le());
  TERVOX_TRY(d.packing_factor, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t is_float, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t is_signed, cursor.read_u8());
  TERVOX_TRY(d.sign_bits, cursor.read_u8());
  TERVOX_TRY(d.exponent_bits, cursor.read_u8());
  TERVOX_TRY(d.mantissa_bits, cursor.read_u8());
  TERVOX_TRY(const std::uint16_t reserved, cursor.read_u16_le());
  TERVOX_TRY(d.exponent_bias, cursor.read_u32_le());
  TERVOX_TRY(const std::uint8_t has_nan, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t has_inf, cursor.read_u8());
  TERVOX_TRY(const std::uint16_t reserved2, cursor.read_u16_le());
  d.is_float = is_float != 0;
  d.is_signed = is_signed != 0;
  d.has_nan = has_nan != 0;
  d.has_inf = has_inf != 0;
  TERVOX_CHECK(d.check_packing());
  if (reserved != 0) return std::unexpected(Error::reserved_bytes_non_zero("ext_type._reserved"));
  if (reserved2 != 0) return std::unexpected(Error::reserved_bytes_non_zero("ext_type._reserved2"));
  return d;
}

// Same 20-byte order as decode_from, with zeros written into both reserved 16-bit fields.
void ExtensionTypeDescriptor::encode_into(ByteWriter& out) const {
  out.put_u32(bit_width);
  out.put_u8(packing_factor);
  out.put_u8(is_float ? 1 : 0);
  out.put_u8(is_signed ? 1 : 0);
  out.put_u8(sign_bits);
  out.put_u8(exponent_bits);
  out.put_u8(mantissa_bits);
  out.put_u16(0);
  out.put_u32(exponent_bias);
  out.put_u8(has_nan ? 1 : 0);
  out.put_u8(has_inf ? 1 : 0);
  out.put_u16(0);
}

// The role byte must be 0 or 1. It is checked before the reserved tail is read, so a bad role is
// reported even when the tail is cut short. The tail fills the rest of the section and must be all
// zero.
Result<CompositeMemberDescriptor> CompositeMemberDescriptor::decode_from(ByteCursor& cursor) {
  TERVOX_TRY(const std::uint8_t role, cursor.read_u8());
  if (role > 0x01) return std::unexpected(Error::invalid_member_role(role));
  TERVOX_TRY(const auto reserved, cursor.read_bytes(kCompositeMemberSectionSize - 1));
  if (!all_zero(reserved)) return std::unexpected(Error::reserved_bytes_non_zero("composite_member._reserved"));
  return CompositeMemberDescriptor{static_cast<MemberRole>(role)};
}

// Writes the role byte, then zeros up to the section size, so the output is always
// kCompositeMemberSectionSize bytes long.
void CompositeMemberDescriptor::encode_into(ByteWriter& out) const {
  out.put_u8(static_cast<std::uint8_t>(member_role));
  out.put_zeros(kCompositeMemberSectionSize - 1);
}

}  // namespace tervox::core
