#pragma once

// Quantization schemes: the five records, their checked constructors, the scheme encoding
// exchanged by descriptors and the Python classes, and the check that a scheme's parameter
// buffers exist beside the data buffer.
//
// Encoding (little-endian): scheme_tag u8, version u8 (written 1, read 0 or 1), flags u16, then
// the scheme's payload. Bit 0x0001 of flags is SYMMETRIC (per-channel and per-block only): set
// exactly when the scheme has no zero-point buffer. 0xFFFFFFFF marks an absent buffer index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/buffer.hpp"
#include "core/element_type.hpp"
#include "core/error.hpp"

namespace tervox::core {

inline constexpr std::uint32_t kAbsentBufferIndex = 0xFFFFFFFF;
inline constexpr std::uint16_t kQuantizationSymmetric = 0x0001;
inline constexpr std::uint8_t kQuantizationVersion = 1;

struct PerTensorAffine {
  static constexpr std::uint8_t kSchemeTag = 0x01;
  static constexpr std::size_t kEncodedSize = 16;

  float scale = 1.0f;  // finite, not zero; negative and subnormal allowed
  std::int32_t zero_point = 0;

  // Errors: InvalidQuantization for a zero, infinite or NaN scale.
  [[nodiscard]] static Result<PerTensorAffine> create(float scale, std::int32_t zero_point);
  friend bool operator==(const PerTensorAffine&, const PerTensorAffine&) = default;
};

struct PerChannelAffine {
  static constexpr std::uint8_t kSchemeTag = 0x02;
  static constexpr std::size_t kEncodedSize = 20;

  std::uint32_t axis = 0;
  std::uint32_t scale_buffer_index = 0;
  std::optional<std::uint32_t> zero_point_buffer_index;  // absent: symmetric
  ElementType scale_type = ElementKind::Float32;          // always Float32 in this version

  // Errors: InvalidQuantization for a scale index of 0xFFFFFFFF; new_asymmetric also for a
  // zero-point index of 0xFFFFFFFF (the reader would refuse the bytes).
  [[nodiscard]] static Result<PerChannelAffine> new_symmetric(std::uint32_t axis, std::uint32_t scale_buffer_index);
  [[nodiscard]] static Result<PerChannelAffine> new_asymmetric(std::uint32_t axis, std::uint32_t scale_buffer_index,
                                                               std::uint32_t zero_point_buffer_index);
  friend bool operator==(const PerChannelAffine&, const PerChannelAffine&) = default;
};

struct PerBlockAffine {
  static constexpr std::uint8_t kSchemeTag = 0x03;
  static constexpr std::size_t kEncodedSize = 24;

  std::uint32_t axis = 0;
  std::uint32_t block_size = 2;  // a power of two, at least 2
  std::uint32_t scale_buffer_index = 0;
  std::optional<std::uint32_t> zero_point_buffer_index;  // absent: symmetric
  ElementType scale_type = ElementKind::Float32;          // Float16, BFloat16 or Float32

  // Errors, in order: InvalidBlockSize; InvalidQuantization for another scale type;
  // new_asymmetric also InvalidQuantization for a zero-point index of 0xFFFFFFFF.
  [[nodiscard]] static Result<PerBlockAffine> new_symmetric(std::uint32_t axis, std::uint32_t block_size,
                                                            std::uint32_t scale_buffer_index, ElementType scale_type);
  [[nodiscard]] static Result<PerBlockAffine> new_asymmetric(std::uint32_t axis, std::uint32_t block_size,
                                                             std::uint32_t scale_buffer_index,
                                                             std::uint32_t zero_point_buffer_index,
                                                             ElementType scale_type);
  friend bool operator==(const PerBlockAffine&, const PerBlockAffine&) = default;
};

// No checked constructor: the Python class checks block_size itself.
struct Nf4 {
  static constexpr std::uint8_t kSchemeTag = 0x04;
  static constexpr std::size_t kEncodedSize = 16;

  std::uint32_t axis = 0;
  std::uint32_t block_size = 64;  // a power of two, at least 8
  std::uint32_t scale_buffer_index = 0;

  friend bool operator==(const Nf4&, const Nf4&) = default;
};

struct Mxfp {
  static constexpr std::uint8_t kSchemeTag = 0x05;
  static constexpr std::size_t kEncodedSize = 16;

  std::uint32_t axis = 0;
  std::uint32_t block_size = 32;  // a power of two in [16, 2048]
  std::uint32_t scale_buffer_index = 0;

  // Errors, in order: InvalidBlockSize; InvalidQuantization for a scale index of 0xFFFFFFFF
  // (the reader would refuse the bytes).
  [[nodiscard]] static Result<Mxfp> create(std::uint32_t axis, std::uint32_t block_size,
                                           std::uint32_t scale_buffer_index);
  friend bool operator==(const Mxfp&, const Mxfp&) = default;
};

class QuantizationDescriptor {
 public:
  using Scheme = std::variant<PerTensorAffine, PerChannelAffine, PerBlockAffine, Nf4, Mxfp>;

  QuantizationDescriptor(PerTensorAffine s) : scheme_(s) {}
  QuantizationDescriptor(PerChannelAffine s) : scheme_(s) {}
  QuantizationDescriptor(PerBlockAffine s) : scheme_(s) {}
  QuantizationDescriptor(Nf4 s) : scheme_(s) {}
  QuantizationDescriptor(Mxfp s) : scheme_(s) {}

  [[nodiscard]] const Scheme& scheme() const noexcept { return scheme_; }
  template <typename T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&scheme_);
  }

  [[nodiscard]] std::uint8_t scheme_tag() const noexcept;
  [[nodiscard]] std::size_t encoded_size() const noexcept;
  // The scheme's axis and block size, 0 where it has none.
  [[nodiscard]] std::uint32_t axis() const noexcept;
  [[nodiscard]] std::uint32_t block_size() const noexcept;
  [[nodiscard]] std::optional<std::uint32_t> scale_buffer_index() const noexcept;
  [[nodiscard]] std::optional<std::uint32_t> zero_point_buffer_index() const noexcept;

  // Writes the encoding to the front of `out`; returns the number of bytes written.
  // Errors: InvalidQuantization when `out` is shorter than encoded_size().
  [[nodiscard]] Result<std::size_t> encode_into(std::span<std::byte> out) const;
  [[nodiscard]] std::vector<std::byte> encode_to_vec() const;

  // Reads one scheme from the front of `bytes`; bytes past the scheme's size are not read.
  // Errors, in order: QuantizationDescriptorTooShort (empty input); InvalidQuantizationSchemeTag,
  // UnknownQuantizationSchemeTag, ReservedQuantizationSchemeTag, PrivateQuantizationSchemeTag;
  // QuantizationDescriptorTooShort (under 4 bytes); UnsupportedSchemeVersion; then the
  // scheme's own checks:
  //   per-tensor:  TooShort(16), ReservedQuantizationFlagsBits(mask FFFF), reserved bytes, scale
  //   per-channel: TooShort(20), FlagsBits(mask FFFE), scale index, scale type, reserved bytes,
  //                SYMMETRIC against the zero-point index (both directions)
  //   per-block:   TooShort(24), FlagsBits(mask FFFE), InvalidBlockSize, scale type, reserved
  //                bytes, SYMMETRIC against the zero-point index (both directions)
  //   NF4:         TooShort(16), FlagsBits(mask FFFF), InvalidBlockSize (>= 8), scale index
  //   MXFP:        TooShort(16), FlagsBits(mask FFFF), InvalidBlockSize ([16, 2048]), scale index
  [[nodiscard]] static Result<QuantizationDescriptor> decode(std::span<const std::byte> bytes);

  friend bool operator==(const QuantizationDescriptor&, const QuantizationDescriptor&) = default;

 private:
  Scheme scheme_;
};

// Checks that the scheme's parameter buffers exist in `buffers`, are not the data buffer and
// sit on its device. Errors, in order: QuantizationBufferIndexOutOfRange (data index); then for
// the scale index and the zero-point index in turn: QuantizationBufferIndexOutOfRange,
// QuantizationBufferAliasesData, DeviceTagMismatch.
[[nodiscard]] Result<void> validate_buffer_placement(const QuantizationDescriptor& scheme,
                                                     std::span<const BufferHandle> buffers, std::uint32_t data_index);

}  // namespace tervox::core
