#pragma once
// Buffer stores over blocks read from a file or stream: each block is adopted as the store's
// own (io::ByteBlock is already 64-byte aligned), so nothing is copied and no keeper object
// is needed.

#include "io/byte_block.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"

namespace tervox::python {

// An owned store holding `block`'s bytes; consumes the block.
[[nodiscard]] BufferStore store_from_block(io::ByteBlock&& block);

}  // namespace tervox::python
