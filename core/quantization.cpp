/*
 * Reads, checks and writes fixed-size little-endian quantization scheme records. Each record
 * starts with a four-byte head holding the tag, version and 16-bit flags. decode sorts the tag
 * byte into refusal classes, checks the version, then hands the bytes to a reader for that scheme,
 * which checks length, flags, reserved bytes and field rules. The public factories apply the same
 * field rules to values built in memory, so decoded and constructed schemes agree.
 * QuantizationDescriptor wraps a variant of the scheme types; its accessors and encoder visit the
 * active alternative, and validate_buffer_placement checks a scheme's buffer indices against a
 * caller's buffer table.
 */
#include "core/quantization.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "core/bytes.hpp"
#include "core/format.hpp"

namespace tervox::core {
namespace {

[[nodiscard]] Error too_short(std::size_t found, std::size_t needed) {
  return Error::quantization_descriptor_too_short(found, needed);
}

// Requires a power of two within the inclusive range. For example, with the range 16 to 2048, 32
// passes, 24 fails (not a power of two) and 4096 fails (too large).
[[nodiscard]] bool block_size_ok(std::uint32_t block_size, std::uint32_t min, std::uint32_t max) {
  return std::has_single_bit(block_size) && block_size >= min && block_size <= max;
}

// The scheme tag is passed only so the error can name the scheme together with the allowed range.
[[nodiscard]] Result<void> check_block_size(std::uint8_t tag, std::uint32_t block_size, std::uint32_t min,
                                            std::uint32_t max) {
  if (!block_size_ok(block_size, min, max)) return std::unexpected(Error::invalid_block_size(tag, block_size, min, max));
  return {};
}

// The only scales refused are zero, infinities and NaN, so their shortest decimal forms are
// spelled out here.
[[nodiscard]] Result<void> check_scale(float scale) {
  // Negative and subnormal scales are accepted; only zero and non-finite values fall through.
  if (std::isfinite(scale) && scale != 0.0f) return {};
  const char* shown = std::isnan(scale) ? "NaN" : std::isinf(scale) ? (scale < 0 ? "-inf" : "inf")
                                                                    : (std::signbit(scale) ? "-0" : "0");
  return std::unexpected(
      Error::invalid_quantization(format("per-tensor affine scale must be finite and non-zero, got {}", shown)));
}

// The only scale element types a per-block scheme may use.
[[nodiscard]] bool is_block_scale_type(ElementType t) {
  return t == ElementKind::Float16 || t == ElementKind::BFloat16 || t == ElementKind::Float32;
}

constexpr const char* kSymmetricWithZeroPoint = "SYMMETRIC flag is set but zero_point_buffer_index is not 0xFFFFFFFF";
constexpr const char* kAsymmetricWithoutZeroPoint =
    "SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF";

// Maps the SYMMETRIC bit and the wire index to an optional zero-point buffer. A set bit with the
// absent marker yields no zero point, and a clear bit with a real index yields that index. Each
// mismatched pairing is refused with its own message.
[[nodiscard]] Result<std::optional<std::uint32_t>> zero_point_from_wire(std::uint16_t flags, std::uint32_t index) {
  const bool symmetric = (flags & kQuantizationSymmetric) != 0;
  if (symmetric && index != kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization(kSymmetricWithZeroPoint));
  if (!symmetric && index == kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization(kAsymmetricWithoutZeroPoint));
  if (symmetric) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{index};
}

// Layout: the head, then the float scale at offset 4, the int32 zero point at 8, and reserved zero
// bytes at 12–15. No flag bit is defined, so any set bit is refused and the reserved mask reported
// is 0xFFFF.
[[nodiscard]] Result<QuantizationDescriptor> decode_per_tensor(std::span<const std::byte> in, std::uint16_t flags) {
  if (in.size() < PerTensorAffine::kEncodedSize) return std::unexpected(too_short(in.size(), 16));
  if (flags != 0) return std::unexpected(Error::reserved_quantization_flags_bits(flags, 0xFFFF));
  if (!all_zero(in.subspan(12, 4)))
    return std::unexpected(Error::invalid_quantization("per-tensor affine reserved bytes [12..16] must be 0x00"));
  // The scale goes through create, so a decoded scale meets the same finite, non-zero rule as one
  // built in code.
  auto s = PerTensorAffine::create(load_le<float>(&in[4]), load_le<std::int32_t>(&in[8]));
  if (!s) return std::unexpected(std::move(s.error()));
  return QuantizationDescriptor(*s);
}

// Layout: axis at 4, scale index at 8, zero-point index at 12, scale type tag at 16 and reserved
// bytes at 17–19. Only flag bit 0 (SYMMETRIC) is defined, hence the refusal above 1 and the mask
// 0xFFFE.
[[nodiscard]] Result<QuantizationDescriptor> decode_per_channel(std::span<const std::byte> in, std::uint16_t flags) {
  if (in.size() < PerChannelAffine::kEncodedSize) return std::unexpected(too_short(in.size(), 20));
  if (flags > 1) return std::unexpected(Error::reserved_quantization_flags_bits(flags, 0xFFFE));
  PerChannelAffine s;
  s.axis = load_le<std::uint32_t>(&in[4]);
  s.scale_buffer_index = load_le<std::uint32_t>(&in[8]);
  if (s.scale_buffer_index == kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization("scale_buffer_index must not be 0xFFFFFFFF"));
  const auto type_tag = static_cast<std::uint8_t>(in[16]);
  if (type_tag != 0x03)
    return std::unexpected(Error::invalid_quantization(
        format("per-channel affine scale_type_tag must be 0x03 (float32) in v1, got 0x{:02X}", type_tag)));
  if (!all_zero(in.subspan(17, 3)))
    return std::unexpected(Error::invalid_quantization("per-channel affine reserved bytes [17..20] must be 0x00"));
  // The zero-point pairing is checked last, after the scale index, type tag and reserved bytes, so
  // those errors take priority.
  auto zp = zero_point_from_wire(flags, load_le<std::uint32_t>(&in[12]));
  if (!zp) return std::unexpected(std::move(zp.error()));
  s.zero_point_buffer_index = *zp;
  s.scale_type = ElementKind::Float32;
  return QuantizationDescriptor(s);
}

// Layout: axis at 4, block size at 8, scale index at 12, zero-point index at 16, scale type tag at
// 20 and reserved bytes at 21–23. The block size must be a power of two of at least 2.
[[nodiscard]] Result<QuantizationDescriptor> decode_per_block(std::span<const std::byte> in, std::uint16_t flags) {
  if (in.size() < PerBlockAffine::kEncodedSize) return std::unexpected(too_short(in.size(), 24));
  if (flags > 1) return std::unexpected(Error::reserved_quantization_flags_bits(flags, 0xFFFE));
  PerBlockAffine s;
  s.axis = load_le<std::uint32_t>(&in[4]);
  s.block_size = load_le<std::uint32_t>(&in[8]);
  if (auto ok = check_block_size(PerBlockAffine::kSchemeTag, s.block_size, 2, 0xFFFFFFFF); !ok)
    return std::unexpected(std::move(ok.error()));
  s.scale_buffer_index = load_le<std::uint32_t>(&in[12]);
  const auto type_tag = static_cast<std::uint8_t>(in[20]);
  if (type_tag == 0x00 || type_tag > 0x03)
    return std::unexpected(Error::invalid_quantization(
        format("per-block affine scale_type_tag must be 0x01, 0x02, or 0x03, got 0x{:02X}", type_tag)));
  if (!all_zero(in.subspan(21, 3)))
    return std::unexpected(Error::invalid_quantization("per-block affine reserved bytes [21..24] must be 0x00"));
  // A clear SYMMETRIC bit with the absent marker as zero-point index is refused as the
  // per-channel reader does: the marker cannot name a real buffer.
  auto zp = zero_point_from_wire(flags, load_le<std::uint32_t>(&in[16]));
  if (!zp) return std::unexpected(std::move(zp.error()));
  s.zero_point_buffer_index = *zp;
  // Tag 0x01 maps to Float16 and 0x02 to BFloat16; the earlier check leaves only 0x03, which maps
  // to Float32.
  s.scale_type = type_tag == 0x01 ? ElementKind::Float16 : type_tag == 0x02 ? ElementKind::BFloat16 : ElementKind::Float32;
  return QuantizationDescriptor(s);
}

// A shared reader for the schemes laid out as axis at 4, block size at 8 and scale index at 12,
// with no flags defined. The allowed block-size range and the absent-scale message vary by scheme.
template <typename S>
[[nodiscard]] Result<QuantizationDescriptor> decode_blocked(std::span<const std::byte> in, std::uint16_t flags,
                                                           std::uint32_t min, std::uint32_t max,
                                                           const char* absent_scale_text) {
  if (in.size() < S::kEncodedSize) return std::unexpected(too_short(in.size(), S::kEncodedSize));
  if (flags != 0) return std::unexpected(Error::reserved_quantization_flags_bits(flags, 0xFFFF));
  S s;
  s.axis = load_le<std::uint32_t>(&in[4]);
  s.block_size = load_le<std::uint32_t>(&in[8]);
  if (auto ok = check_block_size(S::kSchemeTag, s.block_size, min, max); !ok) return std::unexpected(std::move(ok.error()));
  s.scale_buffer_index = load_le<std::uint32_t>(&in[12]);
  if (s.scale_buffer_index == kAbsentBufferIndex) return std::unexpected(Error::invalid_quantization(absent_scale_text));
  return QuantizationDescriptor(s);
}

constexpr const char* kMxfpAbsentScale = "MXFP scale_buffer_index must not be 0xFFFFFFFF";

// Writes the four-byte head every record starts with. The version byte is always the current
// kQuantizationVersion.
void put_head(std::byte* out, std::uint8_t tag, std::uint16_t flags) {
  out[0] = static_cast<std::byte>(tag);
  out[1] = static_cast<std::byte>(kQuantizationVersion);
  store_le<std::uint16_t>(out + 2, flags);
}

// The inverse of zero_point_from_wire: the SYMMETRIC bit is set exactly when there is no zero
// point, so encoding and then decoding gives back the same optional.
[[nodiscard]] std::uint16_t symmetric_flags(const std::optional<std::uint32_t>& zero_point) {
  return zero_point ? 0 : kQuantizationSymmetric;
}

}  // namespace

// Only the scale is checked; any int32 zero point is accepted.
Result<PerTensorAffine> PerTensorAffine::create(float scale, std::int32_t zero_point) {
  if (auto ok = check_scale(scale); !ok) return std::unexpected(std::move(ok.error()));
  return PerTensorAffine{scale, zero_point};
}

// The scale type is fixed to Float32, matching the decoder, which accepts only tag 0x03 for this
// scheme.
Result<PerChannelAffine> PerChannelAffine::new_symmetric(std::uint32_t axis, std::uint32_t scale_buffer_index) {
  if (scale_buffer_index == kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization("scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)"));
  return PerChannelAffine{axis, scale_buffer_index, std::nullopt, ElementKind::Float32};
}

Result<PerChannelAffine> PerChannelAffine::new_asymmetric(std::uint32_t axis, std::uint32_t scale_buffer_index,
                                                          std::uint32_t zero_point_buffer_index) {
  // Builds through new_symmetric so the scale index is checked before the zero-point index.
  auto s = new_symmetric(axis, scale_buffer_index);
  if (!s) return s;
  if (zero_point_buffer_index == kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization(kAsymmetricWithoutZeroPoint));
  s->zero_point_buffer_index = zero_point_buffer_index;
  return s;
}

Result<PerBlockAffine> PerBlockAffine::new_symmetric(std::uint32_t axis, std::uint32_t block_size,
                                                     std::uint32_t scale_buffer_index, ElementType scale_type) {
  // The upper bound 0xFFFFFFFF only rules out nothing beyond the power-of-two rule, so in effect
  // any power of two from 2 up is allowed.
  if (auto ok = check_block_size(kSchemeTag, block_size, 2, 0xFFFFFFFF); !ok) return std::unexpected(std::move(ok.error()));
  if (!is_block_scale_type(scale_type))
    return std::unexpected(Error::invalid_quantization(format(
        "per-block affine scale_type must be Float16, BFloat16, or Float32, got {}", scale_type.debug())));
  return PerBlockAffine{axis, block_size, scale_buffer_index, std::nullopt, scale_type};
}

Result<PerBlockAffine> PerBlockAffine::new_asymmetric(std::uint32_t axis, std::uint32_t block_size,
                                                      std::uint32_t scale_buffer_index,
                                                      std::uint32_t zero_point_buffer_index, ElementType scale_type) {
  auto s = new_symmetric(axis, block_size, scale_buffer_index, scale_type);
  if (!s) return s;
  if (zero_point_buffer_index == kAbsentBufferIndex)
    return std::unexpected(Error::invalid_quantization(kAsymmetricWithoutZeroPoint));
  s->zero_point_buffer_index = zero_point_buffer_index;
  return s;
}

Result<Mxfp> Mxfp::create(std::uint32_t axis, std::uint32_t block_size, std::uint32_t scale_buffer_index) {
  // Allows 16, 32, 64, 128, 256, 512, 1024 or 2048.
  if (auto ok = check_block_size(kSchemeTag, block_size, 16, 2048); !ok) return std::unexpected(std::move(ok.error()));
  if (scale_buffer_index == kAbsentBufferIndex) return std::unexpected(Error::invalid_quantization(kMxfpAbsentScale));
  return Mxfp{axis, block_size, scale_buffer_index};
}

std::uint8_t QuantizationDescriptor::scheme_tag() const noexcept {
  // Reads the static tag of whichever alternative is active, so no per-scheme switch is needed
  // here.
  return std::visit([](const auto& s) { return std::remove_cvref_t<decltype(s)>::kSchemeTag; }, scheme_);
}

std::size_t QuantizationDescriptor::encoded_size() const noexcept {
  return std::visit([](const auto& s) { return std::remove_cvref_t<decltype(s)>::kEncodedSize; }, scheme_);
}

std::uint32_t QuantizationDescriptor::axis() const noexcept {
  return std::visit(
      [](const auto& s) -> std::uint32_t {
        // Alternatives with no axis member report 0 rather than an empty value.
        if constexpr (requires { s.axis; })
          return s.axis;
        else
          return 0;
      },
      scheme_);
}

std::uint32_t QuantizationDescriptor::block_size() const noexcept {
  return std::visit(
      [](const auto& s) -> std::uint32_t {
        if constexpr (requires { s.block_size; })
          return s.block_size;
        else
          return 0;
      },
      scheme_);
}

std::optional<std::uint32_t> QuantizationDescriptor::scale_buffer_index() const noexcept {
  return std::visit(
      [](const auto& s) -> std::optional<std::uint32_t> {
        // Alternatives with no scale_buffer_index member report an empty value.
        if constexpr (requires { s.scale_buffer_index; })
          return s.scale_buffer_index;
        else
          return std::nullopt;
      },
      scheme_);
}

std::optional<std::uint32_t> QuantizationDescriptor::zero_point_buffer_index() const noexcept {
  return std::visit(
      [](const auto& s) -> std::optional<std::uint32_t> {
        if constexpr (requires { s.zero_point_buffer_index; })
          return s.zero_point_buffer_index;
        else
          return std::nullopt;
      },
      scheme_);
}

// Writes exactly encoded_size() bytes and returns that count; any output bytes past the record are
// left untouched.
Result<std::size_t> QuantizationDescriptor::encode_into(std::span<std::byte> out) const {
  const std::size_t size = encoded_size();
  if (out.size() < size)
    return std::unexpected(
        Error::invalid_quantization(format("output buffer too short: need {} bytes, have {}", size, out.size())));
  std::byte* p = out.data();
  // Zero-filling the whole record first leaves the reserved bytes at zero, which the decoders
  // require.
  std::fill(p, p + size, std::byte{0});
  std::visit(
      [p](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, PerTensorAffine>) {
          put_head(p, S::kSchemeTag, 0);
          store_le<float>(p + 4, s.scale);
          store_le<std::int32_t>(p + 8, s.zero_point);
        } else if constexpr (std::is_same_v<S, PerChannelAffine>) {
          put_head(p, S::kSchemeTag, symmetric_flags(s.zero_point_buffer_index));
          store_le<std::uint32_t>(p + 4, s.axis);
          store_le<std::uint32_t>(p + 8, s.scale_buffer_index);
          // An absent zero point is written as the marker, which, together with the set SYMMETRIC
          // bit, is the pairing the decoder accepts.
          store_le<std::uint32_t>(p + 12, s.zero_point_buffer_index.value_or(kAbsentBufferIndex));
          p[16] = static_cast<std::byte>(s.scale_type.tag());
        } else if constexpr (std::is_same_v<S, PerBlockAffine>) {
          put_head(p, S::kSchemeTag, symmetric_flags(s.zero_point_buffer_index));
          store_le<std::uint32_t>(p + 4, s.axis);
          store_le<std::uint32_t>(p + 8, s.block_size);
          store_le<std::uint32_t>(p + 12, s.scale_buffer_index);
          store_le<std::uint32_t>(p + 16, s.zero_point_buffer_index.value_or(kAbsentBufferIndex));
          p[20] = static_cast<std::byte>(s.scale_type.tag());
        } else {
          put_head(p, S::kSchemeTag, 0);
          store_le<std::uint32_t>(p + 4, s.axis);
          store_le<std::uint32_t>(p + 8, s.block_size);
          store_le<std::uint32_t>(p + 12, s.scale_buffer_index);
        }
      },
      scheme_);
  return size;
}

std::vector<std::byte> QuantizationDescriptor::encode_to_vec() const {
  std::vector<std::byte> out(encoded_size());
  (void)encode_into(out);  // sized from the scheme, so it cannot fail
  return out;
}

Result<QuantizationDescriptor> QuantizationDescriptor::decode(std::span<const std::byte> bytes) {
  // The tag is classified from the first byte alone, so a one-byte input with a refused tag
  // reports the tag error rather than a short length.
  if (bytes.empty()) return std::unexpected(too_short(0, 4));
  const auto tag = static_cast<std::uint8_t>(bytes[0]);
  if (tag == 0x00 || tag == 0xFF) return std::unexpected(Error::invalid_quantization_scheme_tag(tag));
  if (tag >= 0x06 && tag <= 0x5F) return std::unexpected(Error::unknown_quantization_scheme_tag(tag));
  if (tag >= 0x60 && tag <= 0xEF) return std::unexpected(Error::reserved_quantization_scheme_tag(tag));
  // After these checks only tags 0x01–0x05 remain.
  if (tag >= 0xF0) return std::unexpected(Error::private_quantization_scheme_tag(tag));
  if (bytes.size() < 4) return std::unexpected(too_short(bytes.size(), 4));
  const auto version = static_cast<std::uint8_t>(bytes[1]);
  // Versions at or below the supported one are accepted; only newer versions are refused.
  if (version > kQuantizationVersion)
    return std::unexpected(Error::unsupported_scheme_version(tag, version, kQuantizationVersion));
  const auto flags = load_le<std::uint16_t>(&bytes[2]);
  switch (tag) {
    case PerTensorAffine::kSchemeTag:
      return decode_per_tensor(bytes, flags);
    case PerChannelAffine::kSchemeTag:
      return decode_per_channel(bytes, flags);
    case PerBlockAffine::kSchemeTag:
      return decode_per_block(bytes, flags);
    case Nf4::kSchemeTag:
      return decode_blocked<Nf4>(bytes, flags, 8, 0xFFFFFFFF, "NF4 scale_buffer_index must not be 0xFFFFFFFF");
    // Any remaining tag in 0x01–0x05 not matched by the four cases above is read as MXFP.
    default:
      return decode_blocked<Mxfp>(bytes, flags, 16, 2048, kMxfpAbsentScale);
  }
}

// Range-checks data_index and each present parameter index against the table size, refuses a
// parameter index equal to data_index, and requires each parameter buffer to share the data
// buffer's device tag. For example, with three buffers and data at 0, a scale index of 0 aliases
// the data and a scale index of 3 is out of range.
Result<void> validate_buffer_placement(const QuantizationDescriptor& scheme, std::span<const BufferHandle> buffers,
                                       std::uint32_t data_index) {
  // A buffer table never exceeds 255 entries in a descriptor; larger spans are clamped so the
  // count fits the error's 32-bit field without wrapping.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffers.size(), 0xFFFFFFFF));
  if (data_index >= count) return std::unexpected(Error::quantization_buffer_index_out_of_range(data_index, count));
  // A per-tensor scheme keeps its parameters inline, so only the data index needs checking.
  if (scheme.get_if<PerTensorAffine>()) return {};
  const BufferHandle& data = buffers[data_index];
  // The scale index is checked before the zero-point index, so a bad scale index is the error
  // reported when both are bad.
  for (std::optional<std::uint32_t> index : {scheme.scale_buffer_index(), scheme.zero_point_buffer_index()}) {
    if (!index) continue;
    if (*index >= count) return std::unexpected(Error::quantization_buffer_index_out_of_range(*index, count));
    if (*index == data_index) return std::unexpected(Error::quantization_buffer_aliases_data(data_index));
    const BufferHandle& param = buffers[*index];
    // The error reports the data buffer's tag byte first, then the parameter buffer's.
    if (!(param.device_tag == data.device_tag))
      return std::unexpected(Error::device_tag_mismatch(data.device_tag.byte(), param.device_tag.byte()));
  }
  return {};
}

}  // namespace tervox::core
