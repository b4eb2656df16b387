#pragma once

#include <cstdint>
#include <span>

#include "core/element_type.hpp"
#include "core/layout.hpp"
#include "core/quantization.hpp"

namespace tervox::python {

// Checks the buffers given to the tervox.Tensor constructor against what the layout and shape
// imply. Raises, in check order: tervox.InvalidDescriptorError "layout does not match this
// tensor's shape: ..." (the core shape check); tervox.InvalidDescriptorError "a {} layout needs
// {} buffer(s), ..." (fewer buffers than the layout owns); tervox.BufferError "buffer {} ({}) is
// {} bytes, ..." (the first buffer shorter than its least size). Composite, private-extension and
// unknown layouts pass after the shape check. `lengths` are the data buffer's, then each aux one's.
void validate_layout(const core::LayoutDescriptor& layout, std::span<const std::uint64_t> shape,
                     core::ElementType element_type, std::span<const std::uint64_t> lengths);

// Quantization parameters must come after the layout's own buffers; raises
// tervox.InvalidDescriptorError "quantization buffer index {} is inside the {} layout's own
// buffers ..." for the first index that does not.
void validate_quantization_indices(const core::LayoutDescriptor& layout, const core::QuantizationDescriptor& scheme);

}  // namespace tervox::python
