/*
 * Turns layout descriptors into the texts and numbers the Python layout classes show, and turns
 * Python-side names back into the bytes and rules the core types take. layout_repr and layout_hash
 * both dispatch on the held variant with std::visit over an Overload that has one lambda per
 * variant, so each variant needs its own lambda in both. kClassNames is checked against the
 * variant count at compile time. The name-to-byte parsers return an error text instead of raising,
 * which leaves raising to the callers. The readers that name stored bytes fall back to a fixed
 * name rather than failing.
 */
#include "python/values/layout_text.hpp"

#include <array>
#include <span>
#include <variant>

#include "core/element_type.hpp"
#include "core/format.hpp"
#include "core/siphash.hpp"
#include "python/values/overload.hpp"

namespace tervox::python {
namespace {

using core::format;

// The order must match the variant's alternatives, because layout_class_name indexes this array by
// core::LayoutKind cast to size_t; the static_assert below catches a count mismatch but not a
// reordering.
constexpr std::array<std::string_view, 14> kClassNames = {
    "RowMajorLayout", "ColMajorLayout",   "StridedLayout",   "TiledLayout",
    "MortonLayout",   "CooLayout",        "CsrLayout",       "CscLayout",
    "CsfLayout",      "BlockPagedLayout", "CompositeLayout", "HilbertLayout",
    "PrivateExtensionLayout", "UnknownLayout",
};
static_assert(kClassNames.size() == std::variant_size_v<core::LayoutDescriptor::Variant>);

// Python's repr of a tuple of ints: "()", "(7,)", "(4, 1)".
template <typename T>
std::string tuple_text(std::span<const T> items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i]);
  }
  // The lone trailing comma copies Python's tuple spelling, where "(7)" would read as a plain int.
  if (items.size() == 1) out += ",";
  out += ")";
  return out;
}

// Levels 0 to 3 are written out; a fourth nested level shows as "...".
constexpr int kTiledReprDepth = 3;

// The outermost level is called with depth 0, and each nested level recurses with depth + 1. When
// there is no nested level the suffix stays empty and the closing parenthesis follows inner_layout
// directly. Outer and inner strides are not shown here although layout_hash feeds them, so two
// layouts can share a repr yet hash differently.
std::string tiled_repr(const core::TiledLayout& level, int depth) {
  std::string suffix;
  if (const core::TiledLayout* nested = level.inner_tiled()) {
    suffix = depth == kTiledReprDepth ? ", inner_tiled=..." : ", inner_tiled=" + tiled_repr(*nested, depth + 1);
  }
  return format("TiledLayout(tile_shape={}, outer_layout='{}', inner_layout='{}'{})",
                tuple_text(std::span(level.tile_shape())), tile_ordering_name(level.outer_layout()),
                tile_ordering_name(level.inner_layout()), suffix);
}

// A presence marker goes before each optional list: 0 alone when absent, or 1 followed by the list
// when present. This way an absent list and an empty list feed different bytes.
template <typename T>
void feed_optional_list(core::HashFeed& feed, const std::optional<std::vector<T>>& list) {
  if (!list) {
    feed.u64(0);
    return;
  }
  feed.u64(1).i64_list(*list);
}

// Feeds one level, then writes 1 and recurses into the nested level, or writes 0 when there is
// none. The hash therefore covers the whole chain, while tiled_repr stops writing levels out after
// depth 3.
void feed_tiled(core::HashFeed& feed, const core::TiledLayout& level) {
  feed.u64_list(level.tile_shape()).u8(level.outer_layout()).u8(level.inner_layout());
  feed_optional_list(feed, level.outer_strides());
  feed_optional_list(feed, level.inner_strides());
  if (const core::TiledLayout* nested = level.inner_tiled()) {
    feed.u64(1);
    feed_tiled(feed, *nested);
  } else {
    feed.u64(0);
  }
}

// Views the std::byte buffer as uint8_t for the feed's u8_list without copying it. The span
// borrows the vector, so it must not outlive the descriptor it came from.
std::span<const std::uint8_t> byte_span(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

// There is no range check: kind must be a valid index into kClassNames, which holds for any kind a
// held variant reports.
std::string_view layout_class_name(core::LayoutKind kind) { return kClassNames[static_cast<std::size_t>(kind)]; }

// The two sentinel tags are tested first, so the named and private predicates never see them.
std::string_view layout_tag_kind(std::uint8_t tag) {
  if (tag == 0x00 || tag == 0xFF) return "invalid";
  if (core::is_named_layout_tag(tag)) return "named";
  if (core::is_private_tag(tag)) return "private";
  return "reserved";
}

// Only the four orderings a caller may choose are accepted, and they must match exactly. Any other
// name gives nullopt, and the caller raises with tile_ordering_error.
std::optional<std::uint8_t> tile_ordering_byte(std::string_view name) {
  if (name == "row_major") return 0x01;
  if (name == "col_major") return 0x02;
  if (name == "strided") return 0x03;
  if (name == "tiled") return 0x04;
  return std::nullopt;
}

// Reads bytes taken from stored layouts, so it also names 0x05 and 0x40, which no input name
// produces. Every other byte maps to "extension" instead of failing.
std::string_view tile_ordering_name(std::uint8_t byte) {
  switch (byte) {
    case 0x01: return "row_major";
    case 0x02: return "col_major";
    case 0x03: return "strided";
    case 0x04: return "tiled";
    case 0x05: return "morton";
    case 0x40: return "hilbert";
    default: return "extension";
  }
}

std::string tile_ordering_error(std::string_view name) {
  return format("invalid tile ordering {:?}: expected 'row_major', 'col_major', 'strided', or 'tiled'", name);
}

std::string base_layout_repr(const core::LayoutDescriptor& layout) {
  return format("Layout(tag=0x{:02X}, name='{}')", layout.tag(), layout.name());
}

// Texts use Python literal spellings (True/False, None, quoted strings) so each repr reads like a
// constructor call. The private extension and unknown variants show only the byte counts of their
// data, not the contents.
std::string layout_repr(const core::LayoutDescriptor& layout) {
  return std::visit(
      Overload{
          [](const core::RowMajorLayout&) -> std::string { return "RowMajorLayout()"; },
          [](const core::ColMajorLayout&) -> std::string { return "ColMajorLayout()"; },
          [](const core::StridedLayout& s) { return "StridedLayout(strides=" + tuple_text(std::span(s.strides)) + ")"; },
          [](const core::TiledLayout& t) { return tiled_repr(t, 0); },
          [](const core::MortonLayout& m) {
            return "MortonLayout(morton_bits=" + tuple_text(std::span(m.morton_bits())) + ")";
          },
          [](const core::CooLayout& c) {
            return format("CooLayout(nnz={}, is_sorted={})", c.nnz, c.is_sorted ? "True" : "False");
          },
          [](const core::CsrLayout& c) { return format("CsrLayout(nnz={})", c.nnz); },
          [](const core::CscLayout& c) { return format("CscLayout(nnz={})", c.nnz); },
          [](const core::CsfLayout& c) {
            return format("CsfLayout(nnz={}, mode_order={})", c.nnz, tuple_text(std::span(c.mode_order)));
          },
          [](const core::BlockPagedLayout& b) {
            // An absent layer index prints as Python's None rather than as a number.
            const std::string layer = b.layer_index ? std::to_string(*b.layer_index) : "None";
            return format(
                "BlockPagedLayout(page_size={}, num_pages={}, paged_axis={}, num_seqs={}, kv_role='{}', "
                "layer_index={}, block_table_index_type='{}')",
                b.page_size, b.num_pages, b.paged_axis, b.num_seqs, kv_role_name(b.kv_role), layer,
                block_table_index_type_name(b.block_table_index_type));
          },
          [](const core::CompositeLayout& c) {
            // combine_op_name gives nothing for a rule without a combine operation, so such reprs
            // leave out the combine_op argument entirely.
            const auto op = combine_op_name(c.rule);
            const std::string suffix = op ? format(", combine_op='{}'", *op) : std::string();
            return format("CompositeLayout(composition_rule='{}', member_count={}{})", composition_rule_name(c.rule),
                          c.member_count, suffix);
          },
          [](const core::HilbertLayout& h) {
            return format("HilbertLayout(hilbert_order={}, hilbert_rank={})", h.hilbert_order(), h.hilbert_rank());
          },
          [](const core::PrivateExtensionLayout& p) {
            return format("PrivateExtensionLayout(tag=0x{:02X}, extension_layout_id={}, extension_data={} bytes)",
                          p.tag(), p.extension_layout_id(), p.extension_data().size());
          },
          [](const core::UnknownLayout& u) {
            return format("UnknownLayout(tag=0x{:02X}, raw_bytes={} bytes)", u.tag(), u.raw_bytes().size());
          },
      },
      layout.variant());
}

// The variant index is fed first, so variants with identical fields, such as CsrLayout(nnz=4) and
// CscLayout(nnz=4), still feed different bytes. The field order inside each lambda is part of the
// hash, and changing it changes the hash of every such layout.
std::uint64_t layout_hash(const core::LayoutDescriptor& layout) {
  core::HashFeed feed;
  feed.u64(static_cast<std::uint64_t>(layout.kind()));
  std::visit(Overload{
                 [](const core::RowMajorLayout&) {},
                 [](const core::ColMajorLayout&) {},
                 [&](const core::StridedLayout& s) { feed.i64_list(s.strides); },
                 [&](const core::TiledLayout& t) { feed_tiled(feed, t); },
                 [&](const core::MortonLayout& m) { feed.u32_list(m.morton_bits()); },
                 [&](const core::CooLayout& c) { feed.u64(c.nnz).boolean(c.is_sorted); },
                 [&](const core::CsrLayout& c) { feed.u64(c.nnz); },
                 [&](const core::CscLayout& c) { feed.u64(c.nnz); },
                 [&](const core::CsfLayout& c) { feed.u64(c.nnz).u32_list(c.mode_order); },
                 [&](const core::BlockPagedLayout& b) {
                   feed.u32(b.page_size).u64(b.num_pages).u32(b.paged_axis).u32(b.num_seqs).u64(b.kv_role);
                   // Uses the same presence marker as feed_optional_list: 0 for no layer index, or
                   // 1 followed by the index. This keeps None and layer 0 apart.
                   if (b.layer_index) {
                     feed.u64(1).u32(*b.layer_index);
                   } else {
                     feed.u64(0);
                   }
                   feed.u64(b.block_table_index_type);
                 },
                 [&](const core::CompositeLayout& c) {
                   // The combine operation is fed only when present. The rule kind fed just before
                   // already separates the rule kinds, so the shorter feeds stay distinct from an
                   // overlay's.
                   feed.u64(static_cast<std::uint64_t>(c.rule.kind()));
                   if (const auto op = c.rule.combine_op()) feed.u64(static_cast<std::uint64_t>(*op));
                   feed.u32(c.member_count);
                 },
                 [&](const core::HilbertLayout& h) { feed.u32(h.hilbert_order()).u32(h.hilbert_rank()); },
                 [&](const core::PrivateExtensionLayout& p) {
                   feed.u8(p.tag()).u64(p.extension_layout_id()).u8_list(byte_span(p.extension_data()));
                 },
                 [&](const core::UnknownLayout& u) { feed.u8(u.tag()).u8_list(byte_span(u.raw_bytes())); },
             },
             layout.variant());
  return feed.digest();
}

// Checks the pair together: partition and group refuse any combine_op, and overlay requires
// "replace" or "add". For example, ("overlay", None) and ("group", "add") both give an error text,
// while ("overlay", "add") gives an overlay rule with CombineOp::Add. An unrecognised rule name is
// reported as the rule, even when an op is also given.
std::expected<core::CompositionRule, std::string> parse_composition_rule(std::string_view composition_rule,
                                                                         std::optional<std::string_view> combine_op) {
  if (composition_rule == "partition" || composition_rule == "group") {
    if (combine_op) {
      return std::unexpected(format(
          "combine_op does not apply to a {:?} composition; it is only meaningful for 'overlay'", composition_rule));
    }
    return composition_rule == "partition" ? core::CompositionRule::partition() : core::CompositionRule::group();
  }
  if (composition_rule == "overlay") {
    if (!combine_op) return std::unexpected(std::string("an overlay composition requires combine_op='replace' or combine_op='add'"));
    if (*combine_op == "replace") return core::CompositionRule::overlay(core::CombineOp::Replace);
    if (*combine_op == "add") return core::CompositionRule::overlay(core::CombineOp::Add);
    return std::unexpected(format("invalid combine_op {:?}: expected 'replace' or 'add'", *combine_op));
  }
  return std::unexpected(
      format("invalid composition rule {:?}: expected 'partition', 'overlay', or 'group'", composition_rule));
}

// The trailing return is reached only if rule.kind() holds a value outside the three enumerators;
// it gives the function a return on every path.
std::string_view composition_rule_name(core::CompositionRule rule) {
  switch (rule.kind()) {
    case core::CompositionRule::Kind::Partition: return "partition";
    case core::CompositionRule::Kind::Overlay: return "overlay";
    case core::CompositionRule::Kind::Group: return "group";
  }
  return "partition";
}

// Any operation other than Add reads as "replace".
std::optional<std::string_view> combine_op_name(core::CompositionRule rule) {
  const auto op = rule.combine_op();
  if (!op) return std::nullopt;
  return *op == core::CombineOp::Add ? "add" : "replace";
}

// The bytes 0, 1 and 2 must stay in step with kv_role_name, which reads them back in the same
// order.
std::expected<std::uint8_t, std::string> kv_role_byte(std::string_view name) {
  if (name == "key") return 0;
  if (name == "value") return 1;
  if (name == "fused") return 2;
  return std::unexpected(format("invalid kv_role {:?}: expected 'key', 'value', or 'fused'", name));
}

std::expected<std::uint8_t, std::string> block_table_index_type_byte(std::string_view name) {
  if (name == "uint32") return 0;
  if (name == "uint64") return 1;
  return std::unexpected(format("invalid block_table_index_type {:?}: expected 'uint32' or 'uint64'", name));
}

// Bytes outside the ranges cannot be held: the constructor and the reader refuse them.
std::string_view kv_role_name(std::uint8_t byte) {
  switch (byte) {
    case 0: return "key";
    case 1: return "value";
    default: return "fused";
  }
}

// Every nonzero byte reads as "uint64".
std::string_view block_table_index_type_name(std::uint8_t byte) { return byte == 0 ? "uint32" : "uint64"; }

// Returns a message only when the tag belongs to another class: private tags point to
// PrivateExtensionLayout and named tags to their own class. Reserved and invalid tags give
// nullopt, which leaves any further check to the caller. Private tags are tested before named
// ones.
std::optional<std::string> unknown_tag_refusal(std::uint8_t tag) {
  constexpr std::string_view kText = "tag 0x{:02X} is the {} layout, not an unknown one; use tervox.{} instead";
  if (core::is_private_tag(tag)) return format(kText, tag, "private extension", "PrivateExtensionLayout");
  if (!core::is_named_layout_tag(tag)) return std::nullopt;
  // Named tags run 0x01-0x0B for the first eleven variants, then 0x40 for the Hilbert curve.
  const auto kind = tag == 0x40 ? core::LayoutKind::Hilbert : static_cast<core::LayoutKind>(tag - 1);
  // This array is indexed by kind, like kClassNames. For example, tag 0x07 gives kind 6, so the
  // text names the csr layout and CsrLayout. Hilbert's kind is index 11, the last entry.
  static constexpr std::array<std::string_view, 12> kNames = {
      "row_major", "col_major", "strided", "tiled", "morton", "coo", "csr", "csc", "csf", "block_paged", "composite", "hilbert"};
  return format(kText, tag, kNames[static_cast<std::size_t>(kind)], layout_class_name(kind));
}

}  // namespace tervox::python
