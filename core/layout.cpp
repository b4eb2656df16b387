/*
 * Validates and builds layout descriptor values and answers per-kind questions about a
 * LayoutDescriptor. Each create or from_wire factory checks its inputs in a fixed order and
 * returns the first failure as an Error, mostly through invalid() with a message built by
 * format(). Per-kind tag, name and density come from the kFacts table indexed by LayoutKind;
 * private-extension and unknown layouts carry their own tag instead. TiledLayout validation
 * recurses into its nested level with a depth count, so a whole stack of tiles is checked as one.
 */
#include "core/layout.hpp"

#include <algorithm>

#include "core/element_type.hpp"
#include "core/format.hpp"

namespace tervox::core {
namespace {

std::unexpected<Error> invalid(std::string text) { return std::unexpected(Error::invalid_layout(std::move(text))); }

// Index of the first zero entry, or size() when there is none.
template <class T>
std::size_t first_zero(const std::vector<T>& v) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), T{0}) - v.begin());
}

struct LayoutFacts {
  std::uint8_t tag;  // 0 where the tag is stored in the value
  const char* name;
  bool dense;
};

// Indexed by LayoutKind.
constexpr LayoutFacts kFacts[] = {
    {0x01, "row_major", true}, {0x02, "col_major", true},    {0x03, "strided", true},   {0x04, "tiled", true},
    {0x05, "morton", true},    {0x06, "coo", false},         {0x07, "csr", false},      {0x08, "csc", false},
    {0x09, "csf", false},      {0x0A, "block_paged", false}, {0x0B, "composite", false}, {0x40, "hilbert", true},
    {0x00, "extension", false}, {0x00, "extension", false},
};
// The assert checks only the row count against the variant's alternatives; the row order must
// follow LayoutKind by hand.
static_assert(std::size(kFacts) == std::variant_size_v<LayoutDescriptor::Variant>);

// kind is used directly as the array index, so every LayoutKind value needs its own row.
const LayoutFacts& facts(LayoutKind kind) { return kFacts[static_cast<std::size_t>(kind)]; }

}  // namespace

Result<TiledLayout> TiledLayout::create(std::vector<std::uint64_t> tile_shape, std::uint8_t outer_layout,
                                        std::uint8_t inner_layout,
                                        std::optional<std::vector<std::int64_t>> outer_strides,
                                        std::optional<std::vector<std::int64_t>> inner_strides,
                                        std::optional<TiledLayout> inner_tiled) {
  return create_at_depth(std::move(tile_shape), outer_layout, inner_layout, std::move(outer_strides),
                         std::move(inner_strides), std::move(inner_tiled), 0);
}

Result<TiledLayout> TiledLayout::create_at_depth(std::vector<std::uint64_t> tile_shape, std::uint8_t outer_layout,
                                                 std::uint8_t inner_layout,
                                                 std::optional<std::vector<std::int64_t>> outer_strides,
                                                 std::optional<std::vector<std::int64_t>> inner_strides,
                                                 std::optional<TiledLayout> inner_tiled, std::uint64_t depth) {
  // The depth test runs first, so an over-deep nested level fails before any of its other fields
  // are looked at.
  if (depth >= kMaxDepth) {
    return invalid(format("tiled layout recursion depth {} exceeds maximum of {}", depth, kMaxDepth));
  }
  if (tile_shape.empty()) return invalid("tile_shape must not be empty");
  if (const std::size_t i = first_zero(tile_shape); i < tile_shape.size()) {
    // Example: tile_shape {4, 0, 8} fails with "tile_shape[1] must be > 0, got 0".
    return invalid(format("tile_shape[{}] must be > 0, got 0", i));
  }
  // The outer order may be row-major, column-major or strided (0x01..0x03). The inner order may
  // also be 0x04, a nested tiled layout.
  if (outer_layout < 0x01 || outer_layout > 0x03) {
    return invalid(format("outer_layout 0x{:02X} is invalid: must be 0x01, 0x02, or 0x03", outer_layout));
  }
  if (inner_layout < 0x01 || inner_layout > 0x04) {
    return invalid(format("inner_layout 0x{:02X} is invalid: must be 0x01, 0x02, 0x03, or 0x04", inner_layout));
  }
  // Strides must be present exactly when the matching order is strided. For example, outer 0x01
  // with strides fails as "outer_strides present but outer_layout is 0x01 (not strided)".
  if (outer_layout == 0x03 && !outer_strides) {
    return invalid("outer_strides must be present when outer_layout is 0x03 (strided)");
  }
  if (outer_layout != 0x03 && outer_strides) {
    return invalid(format("outer_strides present but outer_layout is 0x{:02X} (not strided)", outer_layout));
  }
  if (inner_layout == 0x03 && !inner_strides) {
    return invalid("inner_strides must be present when inner_layout is 0x03 (strided)");
  }
  if (inner_layout != 0x03 && inner_strides) {
    return invalid(format("inner_strides present but inner_layout is 0x{:02X} (not strided)", inner_layout));
  }
  TiledLayout out;
  if (inner_layout == 0x04) {
    if (!inner_tiled) return invalid("inner_tiled must be present when inner_layout is 0x04 (tiled)");
    // Rebuild the nested level one deeper, so a level that was valid on its own
    // cannot push the whole stack past the limit. Recursion is bounded by kMaxDepth.
    TiledLayout& in = *inner_tiled;
    std::optional<TiledLayout> nested;
    // inner_tiled_ is filled here with at most one element, the nested level. Its fields are moved
    // out and validated again, so a chain of top, inner and inner-of-inner is checked at depths 0,
    // 1 and 2. Any failure comes back unchanged.
    if (!in.inner_tiled_.empty()) nested = std::move(in.inner_tiled_[0]);
    auto rebuilt = create_at_depth(std::move(in.tile_shape_), in.outer_layout_, in.inner_layout_,
                                   std::move(in.outer_strides_), std::move(in.inner_strides_), std::move(nested),
                                   depth + 1);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    out.inner_tiled_.push_back(std::move(*rebuilt));
  } else if (inner_tiled) {
    return invalid(format("inner_tiled present but inner_layout is 0x{:02X} (not tiled)", inner_layout));
  }
  out.tile_shape_ = std::move(tile_shape);
  out.outer_layout_ = outer_layout;
  out.inner_layout_ = inner_layout;
  out.outer_strides_ = std::move(outer_strides);
  out.inner_strides_ = std::move(inner_strides);
  return out;
}

Result<MortonLayout> MortonLayout::create(std::vector<std::uint32_t> morton_bits) {
  if (morton_bits.empty()) return invalid("morton_bits must not be empty");
  if (const std::size_t i = first_zero(morton_bits); i < morton_bits.size()) {
    return invalid(format("morton_bits[{}] must be > 0, got 0", i));
  }
  MortonLayout out;
  out.morton_bits_ = std::move(morton_bits);
  return out;
}

Result<HilbertLayout> HilbertLayout::create(std::uint32_t hilbert_order, std::uint32_t hilbert_rank) {
  if (hilbert_order == 0) return invalid("hilbert_order must be > 0");
  if (hilbert_rank < 2) return invalid(format("hilbert_rank must be >= 2, got {}", hilbert_rank));
  HilbertLayout out;
  out.hilbert_order_ = hilbert_order;
  out.hilbert_rank_ = hilbert_rank;
  return out;
}

Result<PrivateExtensionLayout> PrivateExtensionLayout::create(std::uint8_t tag, std::uint64_t extension_layout_id,
                                                              std::vector<std::byte> extension_data) {
  // Only tags inside the private range are accepted; the data is moved into SharedBytes for the
  // stored value.
  if (!is_private_tag(tag)) {
    return invalid(format("private extension layout tag 0x{:02X} is outside the valid range 0x{:02X}\u20130x{:02X}",
                          tag, kFirstPrivateTag, kLastPrivateTag));
  }
  PrivateExtensionLayout out;
  out.tag_ = tag;
  out.extension_layout_id_ = extension_layout_id;
  out.extension_data_ = SharedBytes(std::move(extension_data));
  return out;
}

Result<UnknownLayout> UnknownLayout::create(std::uint8_t tag, std::vector<std::byte> raw_bytes) {
  // UnknownLayout takes only tags that are not 0x00, not 0xFF, not a named layout tag and not a
  // private tag. The checks run in that order, and each case gets its own error.
  if (tag == 0x00 || tag == 0xFF) return std::unexpected(Error::invalid_layout_tag(tag));
  if (is_named_layout_tag(tag)) return std::unexpected(Error::named_layout_tag(tag));
  if (is_private_tag(tag)) return std::unexpected(Error::private_layout_tag(tag));
  UnknownLayout out;
  out.tag_ = tag;
  out.raw_bytes_ = SharedBytes(std::move(raw_bytes));
  return out;
}

Result<CompositionRule> CompositionRule::from_wire(std::uint8_t rule, std::uint8_t combine_op) {
  // A rule byte accepts only its own combine ops: partition and group need 0x00, and overlay needs
  // 0x01 (Replace) or 0x02 (Add). A known rule with a wrong op breaks out to invalid_combine_op,
  // so (0x02, 0x00) fails there. Unknown rules fail at once as invalid (0xFF), private or
  // reserved.
  switch (rule) {
    case 0x01:
      if (combine_op == 0x00) return partition();
      break;
    case 0x02:
      if (combine_op == 0x01) return overlay(CombineOp::Replace);
      if (combine_op == 0x02) return overlay(CombineOp::Add);
      break;
    case 0x03:
      if (combine_op == 0x00) return group();
      break;
    case 0xFF: return std::unexpected(Error::invalid_composition_rule(rule));
    default:
      if (is_private_tag(rule)) return std::unexpected(Error::private_composition_rule(rule));
      return std::unexpected(Error::reserved_composition_rule(rule));
  }
  return std::unexpected(Error::invalid_combine_op(rule, combine_op));
}

std::uint8_t LayoutDescriptor::tag() const {
  // Private-extension and unknown layouts store their tag in the value; every other kind takes it
  // from kFacts.
  if (const auto* p = get_if<PrivateExtensionLayout>()) return p->tag();
  if (const auto* u = get_if<UnknownLayout>()) return u->tag();
  return facts(kind()).tag;
}

std::string_view LayoutDescriptor::name() const { return facts(kind()).name; }

bool LayoutDescriptor::is_dense() const { return facts(kind()).dense; }

std::optional<std::uint32_t> LayoutDescriptor::buffer_count() const {
  // Counts by kind: COO 2; CSR, CSC and block-paged 3; CSF 2n+1 for n modes, for example 7 for
  // three modes and 255 for 127 or more; composite 0. Private and unknown layouts have no fixed
  // count.
  switch (kind()) {
    case LayoutKind::Coo: return 2;
    case LayoutKind::Csr:
    case LayoutKind::Csc:
    case LayoutKind::BlockPaged: return 3;
    case LayoutKind::Csf: {
      // 2n + 1 reaches 255 at n = 127; compare before multiplying so huge lists cannot wrap.
      const std::size_t n = get_if<CsfLayout>()->mode_order.size();
      return n >= 127 ? 255u : static_cast<std::uint32_t>(2 * n + 1);
    }
    case LayoutKind::Composite: return 0;
    case LayoutKind::PrivateExtension:
    case LayoutKind::Unknown: return std::nullopt;
    default: return 1;  // the dense layouts
  }
}

}  // namespace tervox::core
