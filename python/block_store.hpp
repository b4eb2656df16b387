#pragma once
// Buffer stores over blocks read from a file or stream: large blocks are handed over as they
// were read (io::ByteBlock is already 64-byte aligned), small ones are copied, since below a
// few pages the copy costs less than the object that keeps a block alive.

#include "io/byte_block.hpp"
#include "python/binding/binding.hpp"
#include "python/buffer.hpp"

namespace tervox::python {

// A store holding `block`'s bytes; consumes the block. Raises MemoryError when memory runs out.
[[nodiscard]] BufferStore store_from_block(io::ByteBlock&& block);

// True when `owner` is the keeper of a block handed over by store_from_block: host memory of
// our own, whatever device the descriptor names.
[[nodiscard]] bool is_block_owner(binding::Borrowed owner);

}  // namespace tervox::python
