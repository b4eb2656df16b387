/*
 * Turns a block read from a file or stream into a buffer store. Blocks under 64 KiB are copied
 * into the store. A larger block is moved onto the heap and handed to a Python capsule, whose
 * destructor deletes it when the store's owner is released. is_block_owner recognises such a
 * capsule by its name.
 */
#include "python/block_store.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace tervox::python {
namespace {

constexpr std::size_t kAdoptThreshold = 64 * 1024;
constexpr const char* kBlockCapsule = "tervox.block";

void free_block_capsule(PyObject* capsule) {
  delete static_cast<io::ByteBlock*>(PyCapsule_GetPointer(capsule, kBlockCapsule));
}

}  // namespace

BufferStore store_from_block(io::ByteBlock&& block) {
  if (block.size() < kAdoptThreshold) return BufferStore::from_slice(block.span());
  auto held = std::make_unique<io::ByteBlock>(std::move(block));
  std::byte* data = held->data();
  const std::size_t size = held->size();
  binding::Ref owner = binding::check(PyCapsule_New(held.get(), kBlockCapsule, &free_block_capsule));
  (void)held.release();  // the capsule owns the block now
  return BufferStore::borrowed(std::move(owner), data, size);
}

bool is_block_owner(binding::Borrowed owner) { return owner && PyCapsule_IsValid(owner.get(), kBlockCapsule) != 0; }

}  // namespace tervox::python
