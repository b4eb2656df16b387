#pragma once

// Layouts: how a tensor's elements sit in its buffers. Records whose rules can
// be checked without a shape are built only through create(), so a held value
// is known to be well formed; the rest are plain aggregates. Checks against a
// shape are in layout_check.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/shared_bytes.hpp"

namespace tervox::core {

// A shape extent whose size is not known.
inline constexpr std::uint64_t kDynamic = UINT64_MAX;

class TiledLayout {
 public:
  // Levels 0..7: at most eight tiled levels in all.
  static constexpr std::uint64_t kMaxDepth = 8;

  // create_at_depth with depth 0.
  [[nodiscard]] static Result<TiledLayout> create(std::vector<std::uint64_t> tile_shape, std::uint8_t outer_layout,
                                                  std::uint8_t inner_layout,
                                                  std::optional<std::vector<std::int64_t>> outer_strides,
                                                  std::optional<std::vector<std::int64_t>> inner_strides,
                                                  std::optional<TiledLayout> inner_tiled);

  // Builds a level that sits at nesting level `depth`; a nested level is rebuilt
  // at depth + 1 and its error returned as it is. Errors (all 36 InvalidLayout),
  // in check order: depth 8 or more; empty tile_shape; first zero tile_shape
  // entry; outer_layout not 0x01-0x03; inner_layout not 0x01-0x04; outer_strides
  // present iff outer_layout is 0x03; inner_strides present iff inner_layout is
  // 0x03; inner_tiled present iff inner_layout is 0x04 (then the nested rebuild).
  [[nodiscard]] static Result<TiledLayout> create_at_depth(std::vector<std::uint64_t> tile_shape,
                                                           std::uint8_t outer_layout, std::uint8_t inner_layout,
                                                           std::optional<std::vector<std::int64_t>> outer_strides,
                                                           std::optional<std::vector<std::int64_t>> inner_strides,
                                                           std::optional<TiledLayout> inner_tiled,
                                                           std::uint64_t depth);

  [[nodiscard]] const std::vector<std::uint64_t>& tile_shape() const { return tile_shape_; }
  // 0x01 row-major, 0x02 column-major, 0x03 strided.
  [[nodiscard]] std::uint8_t outer_layout() const { return outer_layout_; }
  // 0x01 row-major, 0x02 column-major, 0x03 strided, 0x04 tiled.
  [[nodiscard]] std::uint8_t inner_layout() const { return inner_layout_; }
  [[nodiscard]] const std::optional<std::vector<std::int64_t>>& outer_strides() const { return outer_strides_; }
  [[nodiscard]] const std::optional<std::vector<std::int64_t>>& inner_strides() const { return inner_strides_; }
  // The nested level, or null.
  [[nodiscard]] const TiledLayout* inner_tiled() const { return inner_tiled_.empty() ? nullptr : &inner_tiled_[0]; }

  friend bool operator==(const TiledLayout&, const TiledLayout&) = default;

 private:
  TiledLayout() = default;

  std::vector<std::uint64_t> tile_shape_;
  std::uint8_t outer_layout_ = 0x01;
  std::uint8_t inner_layout_ = 0x01;
  std::optional<std::vector<std::int64_t>> outer_strides_;
  std::optional<std::vector<std::int64_t>> inner_strides_;
  // Zero or one entry: a vector owns the recursive level and copies it deeply.
  std::vector<TiledLayout> inner_tiled_;
};

class MortonLayout {
 public:
  // Errors (36 InvalidLayout): empty list; first zero entry.
  [[nodiscard]] static Result<MortonLayout> create(std::vector<std::uint32_t> morton_bits);

  // Index bits interleaved per dimension.
  [[nodiscard]] const std::vector<std::uint32_t>& morton_bits() const { return morton_bits_; }

  friend bool operator==(const MortonLayout&, const MortonLayout&) = default;

 private:
  MortonLayout() = default;
  std::vector<std::uint32_t> morton_bits_;
};

class HilbertLayout {
 public:
  // Errors (36 InvalidLayout), in check order: hilbert_order 0; hilbert_rank below 2.
  [[nodiscard]] static Result<HilbertLayout> create(std::uint32_t hilbert_order, std::uint32_t hilbert_rank);

  [[nodiscard]] std::uint32_t hilbert_order() const { return hilbert_order_; }
  [[nodiscard]] std::uint32_t hilbert_rank() const { return hilbert_rank_; }

  friend bool operator==(const HilbertLayout&, const HilbertLayout&) = default;

 private:
  HilbertLayout() = default;
  std::uint32_t hilbert_order_ = 1;
  std::uint32_t hilbert_rank_ = 2;
};

// A paged key-value cache. No rules at construction: they are checked against a
// shape and a quantization scheme (layout_check.cpp) and on reading.
struct BlockPagedLayout {
  std::uint32_t page_size = 0;   // tokens per page
  std::uint64_t num_pages = 0;   // pages in the shared pool
  std::uint32_t paged_axis = 0;  // the axis divided into pages
  std::uint32_t num_seqs = 0;    // sequences sharing the pool
  std::uint8_t kv_role = 0;      // 0 key, 1 value, 2 fused
  std::optional<std::uint32_t> layer_index;
  std::uint8_t block_table_index_type = 0;  // 0 uint32, 1 uint64

  // Errors (12 InvalidQuantization): per-channel (0x02) on axis 0; per-block
  // (0x03) on an axis other than 0, then with block_size other than page_size.
  // `axis` and `block_size` are 0 where the scheme has none.
  [[nodiscard]] Result<void> validate_quantization_compatibility(std::uint8_t scheme_tag, std::uint32_t axis,
                                                                 std::uint32_t block_size) const;

  friend bool operator==(const BlockPagedLayout&, const BlockPagedLayout&) = default;
};

class PrivateExtensionLayout {
 public:
  // Errors: 36 InvalidLayout when `tag` is outside 0xF0-0xFE.
  [[nodiscard]] static Result<PrivateExtensionLayout> create(std::uint8_t tag, std::uint64_t extension_layout_id,
                                                             std::vector<std::byte> extension_data);

  [[nodiscard]] std::uint8_t tag() const { return tag_; }
  [[nodiscard]] std::uint64_t extension_layout_id() const { return extension_layout_id_; }
  [[nodiscard]] const std::vector<std::byte>& extension_data() const { return extension_data_.get(); }

  friend bool operator==(const PrivateExtensionLayout&, const PrivateExtensionLayout&) = default;

 private:
  PrivateExtensionLayout() = default;
  std::uint8_t tag_ = 0xF0;
  std::uint64_t extension_layout_id_ = 0;
  SharedBytes extension_data_;  // shared by copies: it may be megabytes
};

// A layout whose tag nobody here recognises, kept so a relay can pass it on.
class UnknownLayout {
 public:
  // Errors, by tag: 31 InvalidLayoutTag (0x00, 0xFF); 33 NamedLayoutTag
  // (0x01-0x0B, 0x40); 34 PrivateLayoutTag (0xF0-0xFE).
  [[nodiscard]] static Result<UnknownLayout> create(std::uint8_t tag, std::vector<std::byte> raw_bytes);

  [[nodiscard]] std::uint8_t tag() const { return tag_; }
  [[nodiscard]] const std::vector<std::byte>& raw_bytes() const { return raw_bytes_.get(); }

  friend bool operator==(const UnknownLayout&, const UnknownLayout&) = default;

 private:
  UnknownLayout() = default;
  std::uint8_t tag_ = 0x0C;
  SharedBytes raw_bytes_;  // shared by copies: it may be megabytes
};

enum class CombineOp : std::uint8_t { Replace, Add };

// The rule of a composite head: Partition, Overlay with a combine operation, or Group.
class CompositionRule {
 public:
  enum class Kind : std::uint8_t { Partition, Overlay, Group };

  [[nodiscard]] static constexpr CompositionRule partition() { return CompositionRule(Kind::Partition, CombineOp::Replace); }
  [[nodiscard]] static constexpr CompositionRule overlay(CombineOp op) { return CompositionRule(Kind::Overlay, op); }
  [[nodiscard]] static constexpr CompositionRule group() { return CompositionRule(Kind::Group, CombineOp::Replace); }

  // Errors, in check order: 65 InvalidCombineOp (rule 0x01-0x03 with a
  // combine_op it does not take); 62 InvalidCompositionRule (0xFF);
  // 64 PrivateCompositionRule (0xF0-0xFE); 63 ReservedCompositionRule (the rest).
  [[nodiscard]] static Result<CompositionRule> from_wire(std::uint8_t rule, std::uint8_t combine_op);

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // Present only for Overlay.
  [[nodiscard]] constexpr std::optional<CombineOp> combine_op() const {
    return kind_ == Kind::Overlay ? std::optional<CombineOp>(op_) : std::nullopt;
  }
  // Wire bytes: partition 01 00, overlay-replace 02 01, overlay-add 02 02, group 03 00.
  [[nodiscard]] constexpr std::uint8_t rule_byte() const { return static_cast<std::uint8_t>(kind_) + 1; }
  [[nodiscard]] constexpr std::uint8_t combine_op_byte() const {
    return kind_ == Kind::Overlay ? static_cast<std::uint8_t>(op_) + 1 : 0;
  }

  friend constexpr bool operator==(CompositionRule a, CompositionRule b) {
    return a.kind_ == b.kind_ && a.combine_op() == b.combine_op();
  }

 private:
  constexpr CompositionRule(Kind kind, CombineOp op) : kind_(kind), op_(op) {}
  Kind kind_;
  CombineOp op_;
};

// The layouts without construction rules.
struct RowMajorLayout {
  friend bool operator==(const RowMajorLayout&, const RowMajorLayout&) = default;
};
struct ColMajorLayout {
  friend bool operator==(const ColMajorLayout&, const ColMajorLayout&) = default;
};
struct StridedLayout {
  std::vector<std::int64_t> strides;  // in logical elements; negative and zero allowed
  friend bool operator==(const StridedLayout&, const StridedLayout&) = default;
};
struct CooLayout {
  std::uint64_t nnz = 0;
  bool is_sorted = false;
  friend bool operator==(const CooLayout&, const CooLayout&) = default;
};
struct CsrLayout {
  std::uint64_t nnz = 0;
  friend bool operator==(const CsrLayout&, const CsrLayout&) = default;
};
struct CscLayout {
  std::uint64_t nnz = 0;
  friend bool operator==(const CscLayout&, const CscLayout&) = default;
};
struct CsfLayout {
  std::uint64_t nnz = 0;
  std::vector<std::uint32_t> mode_order;
  friend bool operator==(const CsfLayout&, const CsfLayout&) = default;
};
struct CompositeLayout {
  CompositionRule rule = CompositionRule::partition();
  std::uint32_t member_count = 0;
  friend bool operator==(const CompositeLayout&, const CompositeLayout&) = default;
};

// The 14 cases in their fixed order; the value is the variant index.
enum class LayoutKind : std::uint8_t {
  RowMajor,
  ColMajor,
  Strided,
  Tiled,
  Morton,
  Coo,
  Csr,
  Csc,
  Csf,
  BlockPaged,
  Composite,
  Hilbert,
  PrivateExtension,
  Unknown,
};

class LayoutDescriptor {
 public:
  using Variant = std::variant<RowMajorLayout, ColMajorLayout, StridedLayout, TiledLayout, MortonLayout, CooLayout,
                               CsrLayout, CscLayout, CsfLayout, BlockPagedLayout, CompositeLayout, HilbertLayout,
                               PrivateExtensionLayout, UnknownLayout>;

  LayoutDescriptor() = default;  // row-major
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  LayoutDescriptor(T&& layout) : v_(std::forward<T>(layout)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] LayoutKind kind() const { return static_cast<LayoutKind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The wire tag; private-extension and unknown layouts give their stored tag.
  [[nodiscard]] std::uint8_t tag() const;
  // "row_major", ..., "hilbert"; "extension" for private-extension and unknown layouts.
  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] bool is_dense() const;
  // Only the composite head owns no data.
  [[nodiscard]] bool is_virtual() const { return kind() == LayoutKind::Composite; }
  // Buffers a tensor with this layout has; nullopt (not known) for private-extension
  // and unknown layouts. CSF: 2 x len(mode_order) + 1, capped at 255.
  [[nodiscard]] std::optional<std::uint32_t> buffer_count() const;

  // Whether the layout can describe `shape` (kDynamic marks an unknown extent).
  // Errors: 36 InvalidLayout; the per-layout checks are listed in layout_check.cpp.
  [[nodiscard]] Result<void> validate_against_shape(std::span<const std::uint64_t> shape) const;

  friend bool operator==(const LayoutDescriptor&, const LayoutDescriptor&) = default;

 private:
  Variant v_;
};

// The layout tags that have a named layout: 0x01-0x0B and 0x40.
[[nodiscard]] constexpr bool is_named_layout_tag(std::uint8_t tag) { return (tag >= 0x01 && tag <= 0x0B) || tag == 0x40; }

}  // namespace tervox::core
