/*
 * Converts layout descriptors to and from their binary payloads. encode_layout_payload visits the
 * descriptor's variant and appends that layout's fields to a ByteWriter; decode_layout_payload
 * switches on the tag byte and reads the same fields, in the same order, from a ByteCursor.
 * Rank-sized lists carry no count, so both directions take the rank from the caller, and the
 * encoder refuses a list of any other length. Tiled layouts recurse through encode_tiled and
 * decode_tiled with a depth counter capped at kMaxLayoutDepth. Reserved bytes are written as zeros
 * and must read back as zeros, and the encoder refuses field values that the decoder would refuse.
 */
#include "core/layout_codec.hpp"

#include "core/element_type.hpp"
#include "core/format.hpp"
#include "core/layout_check.hpp"
#include "core/try.hpp"

namespace tervox::core {
namespace {

// Tiled outer or inner layout byte that makes a rank-sized i64 strides list follow the level
// header.
constexpr std::uint8_t kStridedLevel = 0x03;
// Inner layout byte that makes a nested tiled level follow this one.
constexpr std::uint8_t kTiledLevel = 0x04;
// Wire value of an absent layer_index, so a present index may never take this value.
constexpr std::uint32_t kAbsentLayerIndex = 0xFFFFFFFF;

// The reader reads exactly rank entries for every rank-sized list, so one of another length
// would not come back as written.
[[nodiscard]] Result<void> check_rank_list(const char* what, std::size_t length, std::uint32_t rank) {
  if (length == rank) return {};
  return std::unexpected(Error::invalid_layout(
      format("{}.len() ({}) != rank ({}); call validate_against_shape before encoding", what, length, rank)));
}

template <typename T>
void put_list(ByteWriter& out, const std::vector<T>& values) {
  // Each element is written with the put overload for T, so T sets the width: 8 bytes per i64
  // stride or u64 tile extent, 4 per u32 Morton bit or mode. No count is written.
  for (T v : values) out.put(v);
}

[[nodiscard]] Result<void> check_kv_role(std::uint8_t kv_role) {
  // Bytes 0, 1 and 2 pass; 3 or more fails, e.g. 3 gives "unknown kv_role byte 0x03".
  if (kv_role > 2) return std::unexpected(Error::invalid_layout(format("block-paged: unknown kv_role byte 0x{:02X}", kv_role)));
  return {};
}

[[nodiscard]] Result<void> check_index_type(std::uint8_t type) {
  // Only 0 and 1 pass.
  if (type > 1)
    return std::unexpected(
        Error::invalid_layout(format("block-paged: unknown block_table_index_type byte 0x{:02X}", type)));
  return {};
}

[[nodiscard]] Result<void> encode_block_paged(const BlockPagedLayout& l, ByteWriter& out) {
  // Runs before any put, so a refused layout appends no bytes.
  TERVOX_CHECK(check_block_paged_encodable(l));
  out.put_u32(l.page_size);
  out.put_u64(l.num_pages);
  out.put_u32(l.paged_axis);
  out.put_u32(l.num_seqs);
  out.put_u8(l.kv_role);
  // An empty optional is written as the marker; the check above guarantees a present index differs
  // from it.
  out.put_u32(l.layer_index.value_or(kAbsentLayerIndex));
  out.put_u8(l.block_table_index_type);
  // Pads the payload to a fixed 32 bytes: 4+8+4+4+1+4+1 = 26 field bytes plus 6 reserved.
  out.put_zeros(6);
  return {};
}

[[nodiscard]] Result<void> check_reserved(ByteCursor& cursor, std::size_t n, const char* field) {
  // When fewer than n bytes remain, read_bytes fails with the cursor's truncation error before the
  // zero test runs.
  TERVOX_TRY(const auto bytes, cursor.read_bytes(n));
  if (!all_zero(bytes)) return std::unexpected(Error::reserved_bytes_non_zero(field));
  return {};
}

[[nodiscard]] Result<LayoutDescriptor> decode_block_paged(ByteCursor& c) {
  BlockPagedLayout l;
  TERVOX_TRY(l.page_size, c.read_u32_le());
  TERVOX_TRY(l.num_pages, c.read_u64_le());
  TERVOX_TRY(l.paged_axis, c.read_u32_le());
  TERVOX_TRY(l.num_seqs, c.read_u32_le());
  TERVOX_TRY(l.kv_role, c.read_u8());
  // Checked as soon as it is read, so a bad role is reported even when the payload ends right
  // after it.
  TERVOX_CHECK(check_kv_role(l.kv_role));
  TERVOX_TRY(const std::uint32_t layer, c.read_u32_le());
  // Only a non-marker value sets layer_index; the marker leaves it empty, which the encoder writes
  // back as the marker.
  if (layer != kAbsentLayerIndex) l.layer_index = layer;
  TERVOX_TRY(l.block_table_index_type, c.read_u8());
  TERVOX_CHECK(check_index_type(l.block_table_index_type));
  TERVOX_CHECK(check_reserved(c, 6, "block_paged._reserved"));
  return LayoutDescriptor(std::move(l));
}

[[nodiscard]] Result<LayoutDescriptor> decode_composite(ByteCursor& c) {
  TERVOX_TRY(const std::uint8_t rule, c.read_u8());
  TERVOX_TRY(const std::uint8_t combine_op, c.read_u8());
  TERVOX_CHECK(check_reserved(c, 2, "composite._reserved"));
  TERVOX_TRY(const std::uint32_t member_count, c.read_u32_le());
  // All eight bytes are read before the rule pair is judged, so truncation and then reserved bytes
  // are reported first; an invalid combine_op is reported ahead of an open member_count.
  TERVOX_TRY(const auto composition, CompositionRule::from_wire(rule, combine_op));
  if (member_count == 0xFFFFFFFF) return std::unexpected(Error::open_composite_reserved());
  return LayoutDescriptor(CompositeLayout{composition, member_count});
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: kv_role, then index type, then
// the layer marker.
Result<void> check_block_paged_encodable(const BlockPagedLayout& l) {
  TERVOX_CHECK(check_kv_role(l.kv_role));
  TERVOX_CHECK(check_index_type(l.block_table_index_type));
  // 0xFFFFFFFF is the wire's absent marker: a present index of that value would read back absent.
  if (l.layer_index == kAbsentLayerIndex)
    return std::unexpected(
        Error::invalid_layout("block-paged: layer_index 0xFFFFFFFF is reserved to mark an absent layer index"));
  return {};
}

Result<void> encode_tiled(const TiledLayout& tiled, std::uint32_t rank, ByteWriter& out, std::uint64_t depth) {
  // Checked before this level writes anything; called with depth 8, nothing is appended.
  if (depth > kMaxLayoutDepth) return std::unexpected(Error::subpaving_nesting_too_deep());
  // All of this level's list lengths are checked before any of its bytes are written.
  TERVOX_CHECK(check_rank_list("tiled encode: tile_shape", tiled.tile_shape().size(), rank));
  if (tiled.outer_strides()) TERVOX_CHECK(check_rank_list("tiled encode: outer_strides", tiled.outer_strides()->size(), rank));
  if (tiled.inner_strides()) TERVOX_CHECK(check_rank_list("tiled encode: inner_strides", tiled.inner_strides()->size(), rank));
  put_list(out, tiled.tile_shape());
  out.put_u8(tiled.outer_layout());
  out.put_u8(tiled.inner_layout());
  // The level header is rank×8 + 4 bytes; at rank 2 that is 16 + 4 = 20.
  out.put_zeros(2);
  // The constructor keeps each strides list present exactly when its layout byte calls for it.
  if (tiled.outer_strides()) put_list(out, *tiled.outer_strides());
  if (tiled.inner_strides()) put_list(out, *tiled.inner_strides());
  // A chain of eight levels uses depths 0 to 7; a ninth level would be at depth 8 and fail.
  if (const TiledLayout* inner = tiled.inner_tiled()) return encode_tiled(*inner, rank, out, depth + 1);
  return {};
}

Result<void> encode_layout_payload(const LayoutDescriptor& layout, std::uint32_t rank, ByteWriter& out) {
  return std::visit(
      [&](const auto& l) -> Result<void> {
        using L = std::remove_cvref_t<decltype(l)>;
        if constexpr (std::is_same_v<L, RowMajorLayout> || std::is_same_v<L, ColMajorLayout>) {
          // Row- and column-major carry no payload, whatever the rank.
          return {};
        } else if constexpr (std::is_same_v<L, StridedLayout>) {
          TERVOX_CHECK(check_rank_list("strided encode: strides", l.strides.size(), rank));
          put_list(out, l.strides);
          return {};
        } else if constexpr (std::is_same_v<L, TiledLayout>) {
          return encode_tiled(l, rank, out, 0);
        } else if constexpr (std::is_same_v<L, MortonLayout>) {
          TERVOX_CHECK(check_rank_list("morton encode: morton_bits", l.morton_bits().size(), rank));
          put_list(out, l.morton_bits());
          return {};
        } else if constexpr (std::is_same_v<L, CooLayout>) {
          out.put_u64(l.nnz);
          out.put_u8(l.is_sorted ? 1 : 0);
          // The COO payload is 8 + 1 + 7 = 16 bytes.
          out.put_zeros(7);
          return {};
        } else if constexpr (std::is_same_v<L, CsrLayout> || std::is_same_v<L, CscLayout>) {
          // CSR and CSC use the same 16 bytes as COO, with eight reserved bytes in place of
          // is_sorted.
          out.put_u64(l.nnz);
          out.put_zeros(8);
          return {};
        } else if constexpr (std::is_same_v<L, CsfLayout>) {
          // The length is checked first, so a short list reports its length and not a permutation
          // fault. At rank 3, the payload is 8 + 3×4 + 8 = 28 bytes.
          if (l.mode_order.size() != rank)
            return std::unexpected(Error::invalid_layout(
                format("csf encode: mode_order.len() ({}) != rank ({}); call validate_against_shape before encoding",
                       l.mode_order.size(), rank)));
          TERVOX_CHECK(check_csf_mode_order(l.mode_order, "csf"));
          out.put_u64(l.nnz);
          put_list(out, l.mode_order);
          out.put_zeros(8);
          return {};
        } else if constexpr (std::is_same_v<L, BlockPagedLayout>) {
          return encode_block_paged(l, out);
        } else if constexpr (std::is_same_v<L, CompositeLayout>) {
          // The open marker is refused before any byte is written, matching decode_composite.
          if (l.member_count == 0xFFFFFFFF) return std::unexpected(Error::open_composite_reserved());
          out.put_u8(l.rule.rule_byte());
          out.put_u8(l.rule.combine_op_byte());
          out.put_zeros(2);
          // Composite payloads are always 8 bytes: two rule bytes, two reserved bytes and a u32
          // count.
          out.put_u32(l.member_count);
          return {};
        } else if constexpr (std::is_same_v<L, HilbertLayout>) {
          out.put_u32(l.hilbert_order());
          out.put_u32(l.hilbert_rank());
          return {};
        } else if constexpr (std::is_same_v<L, PrivateExtensionLayout>) {
          // A length beyond 32 bits cannot be written; the descriptor's own 2^32 limit refuses
          // the whole descriptor before such bytes are used.
          out.put_u64(l.extension_layout_id());
          // The payload is 8 + 4 + n bytes; two data bytes give 14.
          out.put_u32(static_cast<std::uint32_t>(l.extension_data().size()));
          out.put_bytes(l.extension_data());
          return {};
        } else {
          // A variant alternative not handled above fails to compile here.
          static_assert(std::is_same_v<L, UnknownLayout>);
          // UnknownLayout has no encoding, so it is returned as an error with its tag.
          return std::unexpected(Error::unknown_layout_tag(l.tag()));
        }
      },
      layout.variant());
}

Result<TiledLayout> decode_tiled(ByteCursor& cursor, std::uint32_t rank, std::uint64_t depth) {
  // At depth 8 the function returns before consuming any byte.
  if (depth > kMaxLayoutDepth) return std::unexpected(Error::subpaving_nesting_too_deep());
  // Exactly rank values are read; at rank 0 the list is empty, and the constructor refuses it.
  TERVOX_TRY(auto tile_shape, cursor.read_list<std::uint64_t>(rank));
  TERVOX_TRY(const std::uint8_t outer, cursor.read_u8());
  TERVOX_TRY(const std::uint8_t inner, cursor.read_u8());
  // The reserved bytes are checked before the layout bytes are judged, which happens only in
  // create_at_depth.
  TERVOX_CHECK(check_reserved(cursor, 2, "tiled._reserved"));
  std::optional<std::vector<std::int64_t>> outer_strides;
  std::optional<std::vector<std::int64_t>> inner_strides;
  std::optional<TiledLayout> inner_tiled;
  // Outer strides come before inner strides, the same order encode_tiled writes. Any other layout
  // byte reads nothing more here and is left to the constructor.
  if (outer == kStridedLevel) {
    TERVOX_TRY(outer_strides, cursor.read_list<std::int64_t>(rank));
  }
  if (inner == kStridedLevel) {
    TERVOX_TRY(inner_strides, cursor.read_list<std::int64_t>(rank));
  }
  if (inner == kTiledLevel) {
    // Each nested level adds one to depth, so a ninth level fails at depth 8.
    TERVOX_TRY(inner_tiled, decode_tiled(cursor, rank, depth + 1));
  }
  // Rebuilt from level 0: the constructor re-checks this level and everything nested in it.
  return TiledLayout::create_at_depth(std::move(tile_shape), outer, inner, std::move(outer_strides),
                                      std::move(inner_strides), std::move(inner_tiled), 0);
}

Result<PrivateExtensionLayout> decode_private_extension(std::uint8_t tag, ByteCursor& cursor) {
  TERVOX_TRY(const std::uint64_t id, cursor.read_u64_le());
  TERVOX_TRY(const std::uint32_t length, cursor.read_u32_le());
  // The length is a u32, and read_bytes fails when fewer bytes than that remain.
  TERVOX_TRY(const auto data, cursor.read_bytes(length));
  // The read range is copied into a new owned vector for the layout.
  return PrivateExtensionLayout::create(tag, id, std::vector<std::byte>(data.begin(), data.end()));
}

Result<LayoutDescriptor> decode_layout_payload(std::uint8_t tag, std::uint32_t rank, ByteCursor& c,
                                               std::uint8_t depth) {
  // depth is a u8 here but is compared with the same limit as in the tiled functions.
  if (depth > kMaxLayoutDepth) return std::unexpected(Error::subpaving_nesting_too_deep());
  switch (tag) {
    // 0x00 and 0xFF give InvalidLayoutTag, which is kept apart from the reserved-tag error below.
    case 0x00:
    case 0xFF:
      return std::unexpected(Error::invalid_layout_tag(tag));
    case 0x01:
      return LayoutDescriptor(RowMajorLayout{});
    case 0x02:
      return LayoutDescriptor(ColMajorLayout{});
    case 0x03: {
      // Strides are taken as read with no constructor, so any i64 values pass.
      TERVOX_TRY(auto strides, c.read_list<std::int64_t>(rank));
      return LayoutDescriptor(StridedLayout{std::move(strides)});
    }
    case 0x04: {
      // The caller's depth is passed on, so tiled nesting counts from the depth this payload sits
      // at.
      TERVOX_TRY(auto tiled, decode_tiled(c, rank, depth));
      return LayoutDescriptor(std::move(tiled));
    }
    case 0x05: {
      TERVOX_TRY(auto bits, c.read_list<std::uint32_t>(rank));
      TERVOX_TRY(auto morton, MortonLayout::create(std::move(bits)));
      return LayoutDescriptor(std::move(morton));
    }
    case 0x06: {
      CooLayout l;
      TERVOX_TRY(l.nnz, c.read_u64_le());
      TERVOX_TRY(const std::uint8_t sorted, c.read_u8());
      // Any nonzero byte reads as true; 5 decodes as sorted, and re-encoding writes 1.
      l.is_sorted = sorted != 0;
      TERVOX_CHECK(check_reserved(c, 7, "coo._reserved"));
      return LayoutDescriptor(l);
    }
    case 0x07: {
      TERVOX_TRY(const std::uint64_t nnz, c.read_u64_le());
      TERVOX_CHECK(check_reserved(c, 8, "csr._reserved"));
      return LayoutDescriptor(CsrLayout{nnz});
    }
    case 0x08: {
      TERVOX_TRY(const std::uint64_t nnz, c.read_u64_le());
      TERVOX_CHECK(check_reserved(c, 8, "csc._reserved"));
      return LayoutDescriptor(CscLayout{nnz});
    }
    case 0x09: {
      CsfLayout l;
      TERVOX_TRY(l.nnz, c.read_u64_le());
      TERVOX_TRY(l.mode_order, c.read_list<std::uint32_t>(rank));
      // The reserved bytes are checked before the permutation, so a bad mode_order followed by
      // nonzero reserved bytes reports the reserved bytes.
      TERVOX_CHECK(check_reserved(c, 8, "csf._reserved"));
      TERVOX_CHECK(check_csf_mode_order(l.mode_order, "csf"));
      return LayoutDescriptor(std::move(l));
    }
    case 0x0A:
      return decode_block_paged(c);
    case 0x0B:
      return decode_composite(c);
    case 0x40: {
      TERVOX_TRY(const std::uint32_t order, c.read_u32_le());
      TERVOX_TRY(const std::uint32_t hilbert_rank, c.read_u32_le());
      // The stored hilbert_rank is not compared with the descriptor rank.
      TERVOX_TRY(auto hilbert, HilbertLayout::create(order, hilbert_rank));
      return LayoutDescriptor(hilbert);
    }
    default:
      break;
  }
  // Tags not listed above fall through to here: private tags are read as extensions, and all
  // others (such as 0x0C or 0x41) are reserved.
  if (is_private_tag(tag)) {
    TERVOX_TRY(auto ext, decode_private_extension(tag, c));
    return LayoutDescriptor(std::move(ext));
  }
  return std::unexpected(Error::reserved_layout_tag(tag));
}

}  // namespace tervox::core
