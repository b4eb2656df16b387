#pragma once

// Layout payloads: what follows the shape and byte offset in a binary descriptor. A payload
// carries no length and no rank; rank-sized lists are written without a count and read with
// the rank from the descriptor header.
//
// Payloads (little-endian): strided rank x i64; tiled (below); Morton rank x u32; COO nnz u64,
// is_sorted u8, 7 reserved; CSR/CSC nnz u64, 8 reserved; CSF nnz u64, rank x u32 mode_order,
// 8 reserved; block-paged page_size u32, num_pages u64, paged_axis u32, num_seqs u32, kv_role
// u8, layer_index u32 (0xFFFFFFFF absent), block_table_index_type u8, 6 reserved; composite
// rule u8, combine_op u8, 2 reserved, member_count u32; Hilbert order u32, rank u32; private
// extension id u64, length u32, data. A tiled level is tile_shape rank x u64, outer u8,
// inner u8, 2 reserved, then outer strides (outer 0x03), inner strides (inner 0x03) or the
// nested level (inner 0x04).

#include <cstdint>

#include "core/bytes.hpp"
#include "core/cursor.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"

namespace tervox::core {

// At most eight tiled levels (0 to 7), on writing as on reading.
inline constexpr std::uint64_t kMaxLayoutDepth = 7;

// Appends the payload of `layout`. Refuses whatever the reader would refuse, so that every
// payload written reads back equal. Errors: 35 UnknownLayoutTag (an unknown layout);
// 36 InvalidLayout for a rank-sized list of another length (strides, morton_bits, tile_shape,
// tiled strides at every level, mode_order), a CSF mode_order that is not a permutation, a
// block-paged kv_role above 2, block_table_index_type above 1 or layer_index 0xFFFFFFFF;
// 42 SubpavingNestingTooDeep; 66 OpenCompositeReserved (member_count 0xFFFFFFFF).
[[nodiscard]] Result<void> encode_layout_payload(const LayoutDescriptor& layout, std::uint32_t rank, ByteWriter& out);

// The block-paged fields that no payload can carry, whatever the rank: 36 InvalidLayout for a
// kv_role above 2, a block_table_index_type above 1, then a layer_index of 0xFFFFFFFF (the
// wire's absent marker). encode_layout_payload runs it; constructors refuse the same values.
[[nodiscard]] Result<void> check_block_paged_encodable(const BlockPagedLayout& layout);

// One tiled level and its nested levels, this level at nesting `depth`. Errors: 42 before
// anything is written when depth is above 7; 36 for a list whose length is not the rank.
[[nodiscard]] Result<void> encode_tiled(const TiledLayout& tiled, std::uint32_t rank, ByteWriter& out,
                                        std::uint64_t depth);

// Reads the payload for `layout_tag`. Errors: 42 (depth above 7); 31 InvalidLayoutTag (0x00,
// 0xFF); 32 ReservedLayoutTag (unassigned tags; never an unknown layout); 49 for any field
// crossing the cursor's limit; then per layout: tiled (see decode_tiled); Morton 36 from its
// constructor; COO/CSR/CSC/CSF 51 for reserved bytes; CSF 36 for a mode_order that is not a
// permutation (range, then duplicates, position by position); block-paged 36 for kv_role
// (before layer_index is read), 36 for block_table_index_type, 51; composite 51, 65/62/64/63
// from the rule bytes, 66; Hilbert 36 from its constructor.
[[nodiscard]] Result<LayoutDescriptor> decode_layout_payload(std::uint8_t layout_tag, std::uint32_t rank,
                                                             ByteCursor& cursor, std::uint8_t depth);

// Errors: 42 (depth 8 or more, nothing read); 49; 51 ("tiled._reserved"); the nested level's
// errors; 36 from rebuilding the level (empty or zero tile_shape, bad layout bytes).
[[nodiscard]] Result<TiledLayout> decode_tiled(ByteCursor& cursor, std::uint32_t rank, std::uint64_t depth);

// Errors: 49 only.
[[nodiscard]] Result<PrivateExtensionLayout> decode_private_extension(std::uint8_t tag, ByteCursor& cursor);

}  // namespace tervox::core
