/*
 * Turns decoded byte blocks into a tervox.Tensor: the size check runs before any block is moved,
 * then block 0 becomes the primary store and the rest the aux stores, in buffer-table order.
 */
#include "python/tensor/from_blocks.hpp"

#include <utility>

#include "python/tensor/layout_validate.hpp"
#include "python/tensor/tensor.hpp"

namespace tervox::python {

BufferStore store_from_block(io::ByteBlock&& block) { return BufferStore::from_block(std::move(block)); }

binding::Ref tensor_from_blocks(core::TensorDescriptor&& descriptor, std::vector<io::ByteBlock>&& blocks) {
  // An empty list would leave no block 0 to take as the primary store.
  if (blocks.empty() || blocks.size() != descriptor.buffers().size()) binding::fault("blocks disagree with the buffer table");
  check_buffer_sizes(descriptor);
  BufferStore primary = store_from_block(std::move(blocks[0]));
  std::vector<BufferStore> aux;
  aux.reserve(blocks.size() - 1);
  for (std::size_t i = 1; i < blocks.size(); ++i) aux.push_back(store_from_block(std::move(blocks[i])));
  return wrap_tensor(Tensor{std::move(descriptor), std::move(aux), std::move(primary)});
}

}  // namespace tervox::python
