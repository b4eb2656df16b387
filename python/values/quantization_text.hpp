#pragma once

// The texts and rules of the quantization classes apart from their Python types: reprs, the
// value hash and the NF4 rule, which has no core constructor.

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/quantization.hpp"

namespace tervox::python {

// The repr of the scheme's class, written like the call that builds it.
[[nodiscard]] std::string quantization_repr(const core::QuantizationDescriptor& scheme);

// SipHash-1-3 (zero keys) over the scheme's fixed feed. Per-tensor schemes are unhashable and
// have no feed; the other four feed their fields (NF4 and MXFP alike, without a scheme tag).
[[nodiscard]] std::uint64_t quantization_hash(const core::QuantizationDescriptor& scheme);

// NF4: block_size a power of two of at least 8 (InvalidBlockSize with scheme 0x04), then a scale
// index other than 0xFFFFFFFF (InvalidQuantization with the reader's text), so every NF4 value
// built here encodes to bytes that decode back.
[[nodiscard]] core::Result<core::Nf4> make_nf4(std::uint32_t axis, std::uint32_t block_size,
                                               std::uint32_t scale_buffer_index);

}  // namespace tervox::python
