#pragma once
// Buffer stores over blocks read from a file or stream: each block is adopted as the store's
// own (io::ByteBlock is already 64-byte aligned), so nothing is copied and no keeper object
// is needed.

#include <vector>

#include "core/descriptor.hpp"
#include "io/byte_block.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"

namespace tervox::python {

// An owned store holding `block`'s bytes; consumes the block.
[[nodiscard]] BufferStore store_from_block(io::ByteBlock&& block);

// A new tervox.Tensor over a tensor read from a file or stream: the blocks (one per buffer
// entry, at least one; the caller checks both) become its stores, with fresh Dtype and Device
// objects (device id 0, buffer entry 0's device kind and memory class). Buffers shorter than
// the shape and layout need are refused as the constructor refuses them (check_buffer_sizes).
[[nodiscard]] binding::Ref tensor_from_blocks(core::TensorDescriptor&& descriptor, std::vector<io::ByteBlock>&& blocks);

}  // namespace tervox::python
