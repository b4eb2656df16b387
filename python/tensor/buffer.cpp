/*
 * Implements BufferStore's two kinds of memory: owned stores hold a raw block from io::ByteBlock
 * whose size block_size_ records for freeing, while borrowed stores hold a Ref to the owner
 * keeping foreign bytes valid and free nothing. release() frees any owned block, drops the owner
 * and resets to the empty owned state. The destructor and move assignment both go through
 * release(), and both move operations leave the source in that same empty state. ingest chooses
 * between borrowing and copying foreign memory from its alignment and the copy argument.
 */
#include "python/tensor/buffer.hpp"

#include <cstring>
#include <utility>

#include "python/binding/error.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

// The source is left an empty owned store, so its destructor frees nothing that moved here.
BufferStore::BufferStore(BufferStore&& other) noexcept
    : owner_(std::move(other.owner_)),
      data_(std::exchange(other.data_, placeholder())),
      len_(std::exchange(other.len_, 0)),
      block_size_(std::exchange(other.block_size_, 0)),
      rights_(std::exchange(other.rights_, MemoryRights{})) {}

BufferStore& BufferStore::operator=(BufferStore&& other) noexcept {
  if (this != &other) {
    // Frees this store's own block first, or it would leak; the self check keeps it from freeing
    // what it is about to take.
    release();
    owner_ = std::move(other.owner_);
    data_ = std::exchange(other.data_, placeholder());
    len_ = std::exchange(other.len_, 0);
    block_size_ = std::exchange(other.block_size_, 0);
    rights_ = std::exchange(other.rights_, MemoryRights{});
  }
  return *this;
}

BufferStore::~BufferStore() { release(); }

void BufferStore::release() noexcept {
  // Only stores holding a block have a nonzero block_size_; borrowed stores leave their bytes to
  // the owner.
  if (block_size_ > 0) io::ByteBlock::free_memory(data_, block_size_);
  owner_.reset();
  data_ = placeholder();
  len_ = 0;
  block_size_ = 0;
  rights_ = MemoryRights{};
}

BufferStore BufferStore::owned_block(std::uint64_t len, bool zeroed) {
  BufferStore store;
  // A zero length keeps the placeholder and owns no block.
  if (len == 0) return store;
  // Capping len keeps the round-up to 64 below from overflowing.
  if (len > kMaxBlockLen) {
    binding::fault(binding::str_cat("an owned buffer of ", len, " bytes exceeds the limit of ", kMaxBlockLen));
  }
  // Whole 64-byte units; the bytes past `len` are never exposed.
  const std::size_t size = (len + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  // With len 100 the rounding gives size (163 / 64) * 64 = 128, so 28 trailing bytes are allocated
  // but never exposed.
  auto block = zeroed ? io::ByteBlock::allocate_zeroed(size) : io::ByteBlock::allocate(size);
  if (!block) binding::raise(PyExc_MemoryError, binding::str_cat("cannot allocate a buffer of ", len, " bytes"));
  // The store now owns the raw block and frees it in release() with block_size_.
  store.data_ = block->release();
  store.len_ = len;
  store.block_size_ = size;
  return store;
}

BufferStore BufferStore::allocate(std::uint64_t len) { return owned_block(len, false); }

BufferStore BufferStore::allocate_zeroed(std::uint64_t len) { return owned_block(len, true); }

BufferStore BufferStore::from_slice(std::span<const std::byte> bytes) {
  BufferStore store = allocate(bytes.size());
  // Skipped when empty, since data_ is then the placeholder.
  if (!bytes.empty()) std::memcpy(store.data_, bytes.data(), bytes.size());
  return store;
}

BufferStore BufferStore::from_block(io::ByteBlock block) noexcept {
  BufferStore store;
  // An empty block is not adopted; the result is an empty owned store.
  if (block.empty()) return store;
  store.len_ = block.size();
  store.block_size_ = block.size();
  // The size is read before the block gives up its memory.
  store.data_ = block.release();
  return store;
}

BufferStore BufferStore::borrowed(binding::Ref owner, std::byte* data, std::uint64_t len,
                                  MemoryRights rights) noexcept {
  BufferStore store;
  store.owner_ = std::move(owner);
  store.data_ = data;
  store.len_ = len;
  store.rights_ = rights;
  return store;
}

BufferStore BufferStore::borrow_same(binding::Ref holder, std::byte* data, std::uint64_t len) const noexcept {
  // A borrowing store passes on its root owner and ignores `holder`; an owned store's view must
  // instead keep `holder` alive. The rights are copied either way.
  return borrowed(owner_ ? binding::Ref::borrow(owner_) : std::move(holder), data, len, rights_);
}

std::uint32_t BufferStore::alignment(const void* data, std::uint64_t len) noexcept {
  if (len == 0) return 1;
  // Example: an address ending in 0xA0 gives low = 160, and low & -low = 32, so 32-byte aligned.
  const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data) & 0xFFF);
  return low == 0 ? 4096 : low & (~low + 1);
}

BufferStore ingest(std::byte* data, std::uint64_t len, binding::Ref owner, binding::Copy copy,
                   std::string_view what, MemoryRights rights) {
  // An empty buffer counts as aligned whatever its pointer.
  const bool aligned = len == 0 || reinterpret_cast<std::uintptr_t>(data) % kBlockAlignment == 0;
  if (copy != binding::Copy::Always && aligned) return BufferStore::borrowed(std::move(owner), data, len, rights);
  if (copy == binding::Copy::Never) {
    const std::uint32_t found = BufferStore::alignment(data, len);
    errors::raise_copy_required(binding::str_cat(what, " is ", found, "-byte aligned, below the ", kBlockAlignment,
                                    "-byte minimum the format requires; pass copy=None (the default) to copy "
                                    "it into an aligned allocation, or allocate the source inside a `with "
                                    "tervox.aligned_allocator():` block so no copy is needed"));
  }
  // The owner is dropped after the copy: it is what keeps `data` valid until then.
  BufferStore store = BufferStore::from_slice({data, static_cast<std::size_t>(len)});
  owner.reset();
  return store;
}

}  // namespace tervox::python
