/*
 * Turns each store's size and alignment into a buffer entry, assembles the entries with a sparse
 * layout into a tensor descriptor, and packages that descriptor with its stores into a Tensor.
 * entry and descriptor wrap the core factories and turn their errors into Python exceptions
 * labelled by buffer. Callers build the descriptor first from SparsePart values taken from the
 * stores. They then hand those same stores, in buffer order, to make_sparse_tensor.
 */
#include "python/interop/sparse_build.hpp"

#include <string_view>
#include <utility>

#include "core/layout.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::interop {

namespace b = binding;

namespace {

// The handle records only size and alignment, with no address; the memory itself travels
// separately in the stores.
core::BufferHandle entry(SparsePart part, std::string_view label) {
  auto handle = core::BufferHandle::create(part.byte_size, part.alignment, core::DeviceKind::Cpu,
                                           core::SyncMode::ProducerSynced);
  if (!handle) errors::raise_buffer(b::str_cat(label, ": ", handle.error().display()));
  return *handle;
}

core::TensorDescriptor descriptor(core::ElementType element_type, std::vector<std::uint64_t> shape,
                                  core::LayoutDescriptor layout, std::vector<core::BufferHandle> buffers) {
  // Version comes from core's constants and the 0 is the byte offset; shape, layout and buffers
  // are moved into the factory.
  auto d = core::TensorDescriptor::create(core::kDescriptorMajor, core::kDescriptorMinor, element_type,
                                          std::move(shape), 0, std::move(layout), std::move(buffers), std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt);
  if (!d) errors::raise_invalid_descriptor("invalid descriptor: " + d.error().display());
  return std::move(*d);
}

}  // namespace

core::TensorDescriptor build_coo_descriptor(core::ElementType element_type, std::vector<std::uint64_t> shape,
                                            std::uint64_t nnz, SparsePart values, SparsePart indices) {
  std::vector<core::BufferHandle> buffers;
  buffers.push_back(entry(values, "values buffer"));
  buffers.push_back(entry(indices, "indices buffer"));
  // COO takes two entries, values then indices, which is the order its stores must follow.
  return descriptor(element_type, std::move(shape), core::CooLayout{nnz, false}, std::move(buffers));
}

// Shared by CSR and CSC, which differ only in the layout tag passed alongside these handles.
std::vector<core::BufferHandle> build_three_buffer_handles(SparsePart values, SparsePart index_0,
                                                           SparsePart index_1) {
  std::vector<core::BufferHandle> buffers;
  buffers.push_back(entry(values, "values buffer"));
  buffers.push_back(entry(index_0, "index buffer 0"));
  buffers.push_back(entry(index_1, "index buffer 1"));
  return buffers;
}

core::TensorDescriptor build_csr_descriptor(core::ElementType element_type, std::vector<std::uint64_t> shape,
                                            std::uint64_t nnz, SparsePart values, SparsePart index_0,
                                            SparsePart index_1) {
  return descriptor(element_type, std::move(shape), core::CsrLayout{nnz},
                    build_three_buffer_handles(values, index_0, index_1));
}

core::TensorDescriptor build_csc_descriptor(core::ElementType element_type, std::vector<std::uint64_t> shape,
                                            std::uint64_t nnz, SparsePart values, SparsePart index_0,
                                            SparsePart index_1) {
  return descriptor(element_type, std::move(shape), core::CscLayout{nnz},
                    build_three_buffer_handles(values, index_0, index_1));
}

// With index_store_1 absent, as for COO, the record holds a single index store beside the values
// store.
Tensor make_sparse_tensor(core::TensorDescriptor descriptor, BufferStore values_store, BufferStore index_store_0,
                          std::optional<BufferStore> index_store_1) {
  std::vector<BufferStore> aux;
  aux.push_back(std::move(index_store_0));
  if (index_store_1) aux.push_back(std::move(*index_store_1));
  return Tensor{std::move(descriptor), std::move(aux), std::move(values_store)};
}

}  // namespace tervox::python::interop
