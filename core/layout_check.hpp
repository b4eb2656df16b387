#pragma once

// Checks that relate a layout to facts outside it. The shape check itself is
// LayoutDescriptor::validate_against_shape and the block-paged quantization check
// BlockPagedLayout::validate_quantization_compatibility (both in layout.hpp,
// defined in layout_check.cpp).

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/layout.hpp"

namespace tervox::core {

// Whether a CSF mode order is a permutation of 0..len-1, one pass over the
// positions: at each position first the range, then whether the value was seen
// before. `prefix` starts the texts ("csf" when reading a payload, "CSF layout"
// against a shape). Errors (36 InvalidLayout): "{prefix}: mode_order[{}]={} out of
// range [0, {})" (position, value, length); "{prefix}: mode_order contains
// duplicate value {}".
[[nodiscard]] Result<void> check_csf_mode_order(std::span<const std::uint32_t> mode_order, std::string_view prefix);

// A block-paged tensor's page table: `seq_ptr` gives where each sequence's run of
// pages starts in `block_table`, plus one closing entry. Errors (36 InvalidLayout),
// in check order: seq_ptr length not num_seqs + 1; seq_ptr[0] not 0; first
// decrease in seq_ptr; seq_ptr[num_seqs] not the block_table length; first
// block_table entry not below num_pages. Pages shared by sequences are allowed.
[[nodiscard]] Result<void> validate_index_buffers_u64(std::uint64_t num_pages, std::uint32_t num_seqs,
                                                      std::span<const std::uint64_t> seq_ptr,
                                                      std::span<const std::uint64_t> block_table);

// The same for lists of which a caller read only the first items, with their full lengths: each
// length is checked before the items it bounds, so `seq_ptr` needs no more than num_seqs + 1
// items and `block_table` no more than seq_ptr[num_seqs], or up to its first page not below
// num_pages; a longer list is refused by the length it has.
[[nodiscard]] Result<void> validate_index_buffers_u64(std::uint64_t num_pages, std::uint32_t num_seqs,
                                                      std::span<const std::uint64_t> seq_ptr,
                                                      std::uint64_t seq_ptr_length,
                                                      std::span<const std::uint64_t> block_table,
                                                      std::uint64_t block_table_length);

}  // namespace tervox::core
