#pragma once

#include <cstdint>
#include <span>

#include "core/descriptor.hpp"
#include "core/element_type.hpp"
#include "core/layout.hpp"
#include "core/quantization.hpp"
#include "core/sections.hpp"

namespace tervox::python {

// Checks the buffers given to the tervox.Tensor constructor against what the layout and shape
// imply. Raises, in check order: tervox.InvalidDescriptorError "layout does not match this
// tensor's shape: ..." (the core shape check); tervox.InvalidDescriptorError "a {} layout needs
// {} buffer(s), ..." (fewer buffers than the layout owns); tervox.BufferError "buffer {} ({}) is
// {} bytes, ..." (the first buffer shorter than its least size). Composite, private-extension and
// unknown layouts pass after the shape check. `lengths` are the data buffer's, then each aux one's.
void validate_layout(const core::LayoutDescriptor& layout, std::span<const std::uint64_t> shape,
                     core::ElementType element_type, std::span<const std::uint64_t> lengths);

// A dense buffer of `len` bytes must hold every element of `shape` (unchecked when a dimension
// is dynamic); `extension` sizes an extension type's elements. Raises tervox.BufferError "buffer
// too small: need at least {} bytes for {} elements of {}, got {}". Counts or sizes beyond 64
// bits saturate, so no buffer is ever taken as large enough for them.
void check_dense_size(std::span<const std::uint64_t> shape, core::ElementType type,
                      const core::ExtensionTypeDescriptor* extension, std::uint64_t len);

// The constructor's buffer checks over a tensor made from bytes it did not check itself (a file,
// a stream, a native record), against the byte sizes of its buffer table: check_dense_size for a
// dense layout, then validate_layout's buffer count and least sizes, with the same errors. The
// layout is not checked against the shape: what a reader decoded is taken as the writer meant it.
void check_buffer_sizes(const core::TensorDescriptor& descriptor);

// Quantization parameters must come after the layout's own buffers; raises
// tervox.InvalidDescriptorError "quantization buffer index {} is inside the {} layout's own
// buffers ..." for the first index that does not.
void validate_quantization_indices(const core::LayoutDescriptor& layout, const core::QuantizationDescriptor& scheme);

}  // namespace tervox::python
