/*
 * Checks whether a layout descriptor fits a tensor shape, whether a block-paged layout accepts a
 * quantization scheme, and whether a block-paged page table is consistent. validate_against_shape
 * switches on the descriptor's kind and calls one small checker per layout. Each checker returns
 * the first broken rule as an InvalidLayout error whose text names the values involved. The
 * quantization check returns InvalidQuantization instead. The page-table check has two entry
 * points: the whole-list form passes each span's own size to the form that takes full lengths
 * apart from the items read.
 */
#include "core/layout_check.hpp"

#include <vector>

#include "core/format.hpp"

namespace tervox::core {
namespace {

// Wraps a text as an InvalidLayout error in the unexpected form, so each checker can return it
// directly as its Result.
std::unexpected<Error> invalid(std::string text) { return std::unexpected(Error::invalid_layout(std::move(text))); }

// An empty shape gives false, so a scalar counts as fully static.
bool any_dynamic(std::span<const std::uint64_t> shape) {
  for (std::uint64_t d : shape) {
    if (d == kDynamic) return true;
  }
  return false;
}

// The length is compared first. An empty strides list over a scalar passes it and reaches the
// rank-0 rule, while a one-entry list over a scalar is reported as a length mismatch.
Result<void> check_strided(const StridedLayout& s, std::uint64_t rank) {
  if (s.strides.size() != rank) {
    return invalid(format("strided layout: strides.len() ({}) != shape.rank() ({})", s.strides.size(), rank));
  }
  if (rank == 0) return invalid("strided layout cannot be used for rank-0 (scalar) tensors");
  return {};
}

// Only the top level's tile_shape length is compared with the rank; tile sizes and nested levels
// are not checked against the shape here.
Result<void> check_tiled(const TiledLayout& t, std::uint64_t rank) {
  if (t.tile_shape().size() != rank) {
    return invalid(format("tiled layout: tile_shape.len() ({}) != shape.rank() ({})", t.tile_shape().size(), rank));
  }
  if (rank == 0) return invalid("tiled layout cannot be used for rank-0 (scalar) tensors");
  return {};
}

// Each static extent must fit in the index range its bit count gives. With bits 3 the limit is 8,
// so extent 8 (indices 0-7) passes and 9 is refused. The length check comes first, so bits[i] is
// always in range.
Result<void> check_morton(const MortonLayout& m, std::span<const std::uint64_t> shape) {
  const auto& bits = m.morton_bits();
  if (bits.size() != shape.size()) {
    return invalid(format("Morton layout: morton_bits.len() ({}) != shape.rank() ({})", bits.size(), shape.size()));
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == kDynamic) continue;
    // 2^64 itself does not fit; every static extent is at most 2^64 - 1 anyway.
    const std::uint64_t limit = bits[i] < 64 ? std::uint64_t{1} << bits[i] : UINT64_MAX;
    if (shape[i] > limit) {
      return invalid(format("Morton layout: shape[{}] ({}) > 2^morton_bits[{0}] ({2})", i, shape[i], limit));
    }
  }
  return {};
}

// Rank is checked before the mode order's length, so check_csf_mode_order only ever sees exactly
// rank entries here.
Result<void> check_csf(const CsfLayout& c, std::span<const std::uint64_t> shape) {
  const std::uint64_t rank = shape.size();
  if (rank < 3) return invalid(format("CSF layout requires rank >= 3, got rank {}", rank));
  if (c.mode_order.size() != rank) {
    return invalid(format("CSF layout: mode_order.len() ({}) != shape.rank() ({})", c.mode_order.size(), rank));
  }
  return check_csf_mode_order(c.mode_order, "CSF layout");
}

Result<void> check_block_paged(const BlockPagedLayout& b, std::uint64_t rank) {
  if (rank != 3) return invalid(format("block-paged layout requires rank 3, got rank {}", rank));
  if (b.paged_axis != 0) return invalid(format("block-paged layout: paged_axis must be 0, got {}", b.paged_axis));
  if (b.page_size == 0) return invalid("block-paged layout: page_size must be >= 1");
  return {};
}

// Group accepts dynamic extents, while Partition and Overlay need every extent static. An empty
// shape passes under all three rules.
Result<void> check_composite(const CompositeLayout& c, std::span<const std::uint64_t> shape) {
  if (c.rule.kind() != CompositionRule::Kind::Group && any_dynamic(shape)) {
    return invalid(
        "composite head: partition/overlay composition requires a fully static shape (no DYNAMIC dimension)");
  }
  return {};
}

// Every static extent must equal 2^order exactly. Order 3 gives side 8, so {8, D} passes and {8,
// 4} is refused at index 1. Orders above 63 are refused before the shift, because shifting a
// 64-bit one by 64 or more is undefined.
Result<void> check_hilbert(const HilbertLayout& h, std::span<const std::uint64_t> shape) {
  if (h.hilbert_rank() != shape.size()) {
    return invalid(format("Hilbert layout: hilbert_rank ({}) != shape.rank() ({})", h.hilbert_rank(), shape.size()));
  }
  if (h.hilbert_order() > 63) {
    return invalid(format("Hilbert layout: hilbert_order ({}) would require dimension > u64::MAX", h.hilbert_order()));
  }
  const std::uint64_t side = std::uint64_t{1} << h.hilbert_order();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != kDynamic && shape[i] != side) {
      return invalid(format("Hilbert layout: shape[{}] ({}) != 2^hilbert_order ({})", i, shape[i], side));
    }
  }
  return {};
}

}  // namespace

// Values are judged against the list's own length, so a length-3 list must be a permutation of 0,
// 1, 2. The range test comes before seen[v], which keeps the index inside seen. An empty list is
// accepted.
Result<void> check_csf_mode_order(std::span<const std::uint32_t> mode_order, std::string_view prefix) {
  const std::uint64_t rank = mode_order.size();
  // One flag per value: exact for any length, not only the 64 a descriptor allows.
  std::vector<bool> seen(mode_order.size(), false);
  for (std::size_t g = 0; g < mode_order.size(); ++g) {
    const std::uint32_t v = mode_order[g];
    if (v >= rank) return invalid(format("{}: mode_order[{}]={} out of range [0, {})", prefix, g, v, rank));
    if (seen[v]) return invalid(format("{}: mode_order contains duplicate value {}", prefix, v));
    seen[v] = true;
  }
  return {};
}

// Per layout, checks in this order (all 36 InvalidLayout):
//   RowMajor, ColMajor, PrivateExtension, Unknown: accepted.
//   Strided: strides length != rank; rank 0.
//   Tiled: tile_shape length != rank; rank 0 (nested levels not looked at).
//   Morton: morton_bits length != rank; first static extent above 2^bits.
//   Coo: rank 0.   Csr, Csc: rank != 2.
//   Csf: rank < 3; mode_order length != rank; check_csf_mode_order.
//   BlockPaged: rank != 3; paged_axis != 0; page_size 0.
//   Composite: a DYNAMIC extent unless the rule is Group.
//   Hilbert: hilbert_rank != rank; order above 63; first static extent != 2^order.
Result<void> LayoutDescriptor::validate_against_shape(std::span<const std::uint64_t> shape) const {
  const std::uint64_t rank = shape.size();
  // kind() is the variant's index and each case asks for the type at that index, so none of the
  // get_if results below is null.
  switch (kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
    case LayoutKind::PrivateExtension:
    case LayoutKind::Unknown: return {};
    case LayoutKind::Strided: return check_strided(*get_if<StridedLayout>(), rank);
    case LayoutKind::Tiled: return check_tiled(*get_if<TiledLayout>(), rank);
    case LayoutKind::Morton: return check_morton(*get_if<MortonLayout>(), shape);
    case LayoutKind::Coo:
      if (rank == 0) return invalid("COO layout cannot be used for rank-0 (scalar) tensors");
      return {};
    case LayoutKind::Csr:
      if (rank != 2) return invalid(format("CSR layout requires rank 2, got rank {}", rank));
      return {};
    case LayoutKind::Csc:
      if (rank != 2) return invalid(format("CSC layout requires rank 2, got rank {}", rank));
      return {};
    case LayoutKind::Csf: return check_csf(*get_if<CsfLayout>(), shape);
    case LayoutKind::BlockPaged: return check_block_paged(*get_if<BlockPagedLayout>(), rank);
    case LayoutKind::Composite: return check_composite(*get_if<CompositeLayout>(), shape);
    case LayoutKind::Hilbert: return check_hilbert(*get_if<HilbertLayout>(), shape);
  }
  return {};
}

// Only schemes 0x02 and 0x03 carry rules; any other tag is accepted whatever its axis and block
// size. For 0x03 the block size must equal this layout's page_size, for example 16 with page_size
// 16.
Result<void> BlockPagedLayout::validate_quantization_compatibility(std::uint8_t scheme_tag, std::uint32_t axis,
                                                                   std::uint32_t block_size) const {
  auto refuse = [](std::string text) { return std::unexpected(Error::invalid_quantization(std::move(text))); };
  if (scheme_tag == 0x02 && axis == 0) {
    return refuse(
        "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged axis (axis 0); use "
        "axis 1 (num_heads) or axis 2 (head_dim)");
  }
  if (scheme_tag == 0x03) {
    if (axis != 0) {
      return refuse(format("block-paged: per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = {}",
                           axis));
    }
    if (block_size != page_size) {
      return refuse(format(
          "block-paged: per-block-affine quantization (scheme 0x03) requires block_size == page_size ({}), got "
          "block_size = {}",
          page_size, block_size));
    }
  }
  return {};
}

// Passes each span's own size as its full length, so the length rules of the general form judge
// the whole lists.
Result<void> validate_index_buffers_u64(std::uint64_t num_pages, std::uint32_t num_seqs,
                                        std::span<const std::uint64_t> seq_ptr,
                                        std::span<const std::uint64_t> block_table) {
  return validate_index_buffers_u64(num_pages, num_seqs, seq_ptr, seq_ptr.size(), block_table, block_table.size());
}

Result<void> validate_index_buffers_u64(std::uint64_t num_pages, std::uint32_t num_seqs,
                                        std::span<const std::uint64_t> seq_ptr, std::uint64_t seq_ptr_length,
                                        std::span<const std::uint64_t> block_table,
                                        std::uint64_t block_table_length) {
  const std::uint64_t want = std::uint64_t{num_seqs} + 1;  // cannot wrap: num_seqs is 32-bit
  // Both the claimed length and the number of items read must equal num_seqs + 1, which also keeps
  // seq_ptr[num_seqs] below in bounds. A short read is reported with the claimed length.
  if (seq_ptr_length != want || seq_ptr.size() != want) {
    return invalid(format("block-paged: seq_ptr length {} does not equal num_seqs + 1 = {}", seq_ptr_length, want));
  }
  if (seq_ptr[0] != 0) return invalid(format("block-paged: seq_ptr[0] must be 0, got {}", seq_ptr[0]));
  // Equal neighbours are allowed and give a sequence with no pages; only the first decrease is
  // reported.
  for (std::size_t i = 0; i + 1 < seq_ptr.size(); ++i) {
    if (seq_ptr[i + 1] < seq_ptr[i]) {
      return invalid(format("block-paged: seq_ptr is not non-decreasing at index {}: seq_ptr[{}]={} > seq_ptr[{}]={}",
                            i, i, seq_ptr[i], i + 1, seq_ptr[i + 1]));
    }
  }
  // The last offset is compared with the claimed table length, not with the items read. For
  // example, seq_ptr {0, 2, 3} needs a table of length 3.
  if (seq_ptr[num_seqs] != block_table_length) {
    return invalid(format("block-paged: seq_ptr[num_seqs]={} does not equal block_table.len()={}", seq_ptr[num_seqs],
                          block_table_length));
  }
  // Only the items actually read are compared with num_pages, and a page number may repeat across
  // sequences.
  for (std::size_t j = 0; j < block_table.size(); ++j) {
    if (block_table[j] >= num_pages) {
      return invalid(format("block-paged: block_table[{}]={} >= num_pages={}", j, block_table[j], num_pages));
    }
  }
  return {};
}

}  // namespace tervox::core
