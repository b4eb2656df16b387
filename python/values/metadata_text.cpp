/*
 * Builds the statistics and extension-type records from optional Python arguments and formats the
 * three metadata reprs, with no interpreter calls. make_statistics sets each group's mask bit only
 * when that group was supplied in full, so the record's mask matches what was stored.
 * make_extension_type picks the packing from the width, then hands off to the core constructor and
 * returns its error text unchanged. The repr functions follow the same rules: statistics show only
 * groups whose mask bit is set, and extension types show only fields that are non-zero or true
 * after bit_width.
 */
#include "python/values/metadata_text.hpp"

#include <span>

#include "core/checked.hpp"
#include "core/float_text.hpp"
#include "core/format.hpp"

namespace tervox::python {
namespace {

using core::format;

// Formats as Python list text: {3, 4} gives "[3, 4]", and an empty span gives "[]".
std::string list_text(std::span<const std::uint64_t> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i]);
  }
  return out + "]";
}

// Puts ", " before every entry except the first. The first entry is detected by out being empty,
// so a caller that pre-fills out (as extension_type_repr does with bit_width) gets a separator
// before its first added entry.
void add_entry(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ", ";
  out += name;
  out += '=';
  out += value;
}

// Python's spelling of a bool, for repr text.
const char* py_bool(bool v) { return v ? "True" : "False"; }

}  // namespace

std::expected<core::Statistics, std::string> make_statistics(const StatisticsArgs& a) {
  core::Statistics s;
  std::uint32_t mask = 0;
  if (a.nnz) {
    mask |= core::kStatNnz;
    s.nnz = *a.nnz;
  }
  if (a.sparsity_ratio) {
    mask |= core::kStatSparsity;
    s.sparsity_ratio = *a.sparsity_ratio;
  }
  // Counts how many of the three range values were given. Three sets kStatRange, zero leaves it
  // clear, and one or two fails because one bit cannot mark part of the group; for example, giving
  // only value_min and value_max yields 2 and the error.
  const int range = a.value_min.has_value() + a.value_max.has_value() + a.value_abs_max.has_value();
  if (range == 3) {
    mask |= core::kStatRange;
    s.value_min = *a.value_min;
    s.value_max = *a.value_max;
    s.value_abs_max = *a.value_abs_max;
  } else if (range != 0) {
    return std::unexpected(
        std::string("value_min, value_max and value_abs_max share one validity bit: supply all three or none"));
  }
  // Moments, N:M and NaN/Inf pairs follow the same all-or-none rule. Each check returns at once,
  // so the first mismatched group in this order decides the message, and nothing from later groups
  // is looked at.
  if (a.value_mean.has_value() != a.value_stddev.has_value()) {
    return std::unexpected(std::string("value_mean and value_stddev share one validity bit: supply both or neither"));
  }
  if (a.value_mean) {
    mask |= core::kStatMoments;
    s.value_mean = *a.value_mean;
    s.value_stddev = *a.value_stddev;
  }
  if (a.nm_n.has_value() != a.nm_m.has_value()) {
    return std::unexpected(std::string("nm_n and nm_m share one validity bit: supply both or neither"));
  }
  if (a.nm_n) {
    mask |= core::kStatNm;
    s.nm_n = *a.nm_n;
    s.nm_m = *a.nm_m;
  }
  if (a.has_nan.has_value() != a.has_inf.has_value()) {
    return std::unexpected(std::string("has_nan and has_inf share one validity bit: supply both or neither"));
  }
  if (a.has_nan) {
    mask |= core::kStatNanInf;
    s.has_nan = *a.has_nan;
    s.has_inf = *a.has_inf;
  }
  // The mask is built only from groups that passed; fields of groups left out keep the zero of the
  // default-constructed record.
  s.computed_mask = mask;
  return s;
}

std::expected<core::ExtensionTypeDescriptor, std::string> make_extension_type(
    std::uint32_t bit_width, bool is_float, bool is_signed, std::uint8_t sign_bits, std::uint8_t exponent_bits,
    std::uint8_t mantissa_bits, std::uint32_t exponent_bias, bool has_nan, bool has_inf) {
  if (bit_width == 0) return std::unexpected(std::string("bit_width must be greater than 0"));
  // Widths of 8 and above keep packing 1 through the default branch; for example, 12 gives 1 and 4
  // gives 2 elements per byte.
  std::uint8_t packing = 1;
  switch (bit_width) {
    case 1: packing = 8; break;
    case 2: packing = 4; break;
    case 4: packing = 2; break;
    case 3:
    case 5:
    case 6:
    case 7:
      return std::unexpected(format(
          "sub-byte extension types must be 1, 2 or 4 bits wide, not {}: other widths are reserved to the "
          "built-in type space (metadata.md § Extension Type Section)",
          bit_width));
    default: break;
  }
  // The core constructor applies its own field rules; its error is turned into display text here.
  auto made = core::ExtensionTypeDescriptor::create(bit_width, packing, is_float, is_signed, sign_bits, exponent_bits,
                                                    mantissa_bits, exponent_bias, has_nan, has_inf);
  if (!made) return std::unexpected(made.error().display());
  return *made;
}

std::optional<std::uint64_t> extension_buffer_size(const core::ExtensionTypeDescriptor& type, std::uint64_t count) {
  // Sub-byte widths divide and round up: a 4-bit type (packing 2) with 5 elements gives 5/2 + 1 =
  // 3 bytes. This path cannot overflow because the result never exceeds count. A packing factor of
  // 0 is read as 1 so the division is defined.
  if (type.bit_width < 8) {
    const std::uint64_t per_byte = type.packing_factor ? type.packing_factor : 1;
    return count / per_byte + (count % per_byte != 0);
  }
  // Width rounded up to whole bytes, e.g. 12 bits gives (12+7)/8 = 2. The product goes through
  // checked_mul, whose empty result is returned when it does not fit.
  const std::uint64_t element_bytes = (std::uint64_t{type.bit_width} + 7) / 8;
  return core::checked_mul(count, element_bytes);
}

// Emits only the groups whose mask bit is set, in mask order; an empty mask gives "Statistics()".
std::string statistics_repr(const core::Statistics& s) {
  std::string body;
  const std::uint32_t m = s.computed_mask;
  if (m & core::kStatNnz) add_entry(body, "nnz", std::to_string(s.nnz));
  if (m & core::kStatSparsity) add_entry(body, "sparsity_ratio", core::float_repr(s.sparsity_ratio));
  if (m & core::kStatRange) {
    add_entry(body, "value_min", core::float_repr(s.value_min));
    add_entry(body, "value_max", core::float_repr(s.value_max));
    add_entry(body, "value_abs_max", core::float_repr(s.value_abs_max));
  }
  if (m & core::kStatMoments) {
    add_entry(body, "value_mean", core::float_repr(s.value_mean));
    add_entry(body, "value_stddev", core::float_repr(s.value_stddev));
  }
  if (m & core::kStatNm) {
    add_entry(body, "nm_n", std::to_string(s.nm_n));
    add_entry(body, "nm_m", std::to_string(s.nm_m));
  }
  if (m & core::kStatNanInf) {
    add_entry(body, "has_nan", py_bool(s.has_nan));
    add_entry(body, "has_inf", py_bool(s.has_inf));
  }
  return "Statistics(" + body + ")";
}

std::string shard_repr(const core::ShardDescriptor& shard) {
  return format("Shard(parent_shape={}, shard_offset={})", list_text(shard.parent_shape),
                list_text(shard.shard_offset));
}

// bit_width always comes first, and every other field appears only when non-zero or true, so an
// all-default type prints as "ExtensionType(bit_width=N)".
std::string extension_type_repr(const core::ExtensionTypeDescriptor& t) {
  std::string body = format("bit_width={}", t.bit_width);
  if (t.is_float) add_entry(body, "is_float", "True");
  if (t.is_signed) add_entry(body, "is_signed", "True");
  if (t.sign_bits) add_entry(body, "sign_bits", std::to_string(t.sign_bits));
  if (t.exponent_bits) add_entry(body, "exponent_bits", std::to_string(t.exponent_bits));
  if (t.mantissa_bits) add_entry(body, "mantissa_bits", std::to_string(t.mantissa_bits));
  if (t.exponent_bias) add_entry(body, "exponent_bias", std::to_string(t.exponent_bias));
  if (t.has_nan) add_entry(body, "has_nan", "True");
  if (t.has_inf) add_entry(body, "has_inf", "True");
  return "ExtensionType(" + body + ")";
}

}  // namespace tervox::python
