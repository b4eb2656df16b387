#pragma once
// Descriptors and records of the sparse tensors that imports and sparse constructors make:
// COO (values, packed [nnz, rank] uint64 indices), CSR (values, column indices, row pointers)
// and CSC (values, row indices, column pointers). Every entry is a CPU, producer-synced buffer
// of its store's length and alignment; the descriptor is version 1.0 with byte offset 0.
//
// Refusals (misuse only: stores from the ingest rule always pass): tervox.BufferError
// "{label}: {core error}" for an entry, labelled "values buffer" and "indices buffer" (COO) or
// "values buffer", "index buffer 0", "index buffer 1" (CSR, CSC); tervox.InvalidDescriptorError
// "invalid descriptor: {core error}" for the descriptor.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/tensor.hpp"

namespace tervox::python::interop {

// What a buffer entry needs of its store.
struct SparsePart {
  std::uint64_t byte_size = 0;
  std::uint32_t alignment = 1;
  static SparsePart of(const BufferStore& store) {
    return {store.len(), BufferStore::alignment(store.data(), store.len())};
  }
};

[[nodiscard]] core::TensorDescriptor build_coo_descriptor(core::ElementType element_type,
                                                          std::vector<std::uint64_t> shape, std::uint64_t nnz,
                                                          SparsePart values, SparsePart indices);
[[nodiscard]] core::TensorDescriptor build_csr_descriptor(core::ElementType element_type,
                                                          std::vector<std::uint64_t> shape, std::uint64_t nnz,
                                                          SparsePart values, SparsePart index_0, SparsePart index_1);
[[nodiscard]] core::TensorDescriptor build_csc_descriptor(core::ElementType element_type,
                                                          std::vector<std::uint64_t> shape, std::uint64_t nnz,
                                                          SparsePart values, SparsePart index_0, SparsePart index_1);
[[nodiscard]] std::vector<core::BufferHandle> build_three_buffer_handles(SparsePart values, SparsePart index_0,
                                                                         SparsePart index_1);

// The record of a sparse tensor: values store first, then the index stores in buffer order;
// new dtype and device (cpu 0, standard) objects.
[[nodiscard]] Tensor make_sparse_tensor(core::TensorDescriptor descriptor, BufferStore values_store,
                                        BufferStore index_store_0, std::optional<BufferStore> index_store_1);

}  // namespace tervox::python::interop
