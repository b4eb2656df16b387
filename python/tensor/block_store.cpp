/*
 * Wraps a consumed I/O block as an owned buffer store without copying.
 */
#include "python/tensor/block_store.hpp"

#include <utility>

namespace tervox::python {

BufferStore store_from_block(io::ByteBlock&& block) { return BufferStore::from_block(std::move(block)); }

}  // namespace tervox::python
