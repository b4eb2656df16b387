#pragma once

// The parts of the layout classes that need no interpreter: names, reprs, the value hash and
// the composition-rule parser. Kept apart so the texts can be read in one place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace tervox::python {

// The Python class name of each variant, indexed by core::LayoutKind.
[[nodiscard]] std::string_view layout_class_name(core::LayoutKind kind);

// "invalid" (0x00, 0xFF), "named" (0x01-0x0B, 0x40), "private" (0xF0-0xFE) or "reserved".
[[nodiscard]] std::string_view layout_tag_kind(std::uint8_t tag);

// Tile ordering names: the byte for an input name (exact match of "row_major", "col_major",
// "strided", "tiled"), and the name of a stored byte ("morton", "hilbert", "extension" beyond).
[[nodiscard]] std::optional<std::uint8_t> tile_ordering_byte(std::string_view name);
[[nodiscard]] std::string_view tile_ordering_name(std::uint8_t byte);
// The ValueError text for a name tile_ordering_byte refuses.
[[nodiscard]] std::string tile_ordering_error(std::string_view name);

// The repr of each subclass for the layout it holds.
[[nodiscard]] std::string layout_repr(const core::LayoutDescriptor& layout);
// The base class repr: "Layout(tag=0x{:02X}, name='{}')".
[[nodiscard]] std::string base_layout_repr(const core::LayoutDescriptor& layout);

// SipHash-1-3 (zero keys) over the layout's fixed feed: the variant index as u64, then its fields.
[[nodiscard]] std::uint64_t layout_hash(const core::LayoutDescriptor& layout);

// The rule of a composite from its Python texts; the error is the ValueError message.
[[nodiscard]] std::expected<core::CompositionRule, std::string> parse_composition_rule(
    std::string_view composition_rule, std::optional<std::string_view> combine_op);
// "partition", "overlay", "group"; and "replace" or "add" for an overlay's combine operation.
[[nodiscard]] std::string_view composition_rule_name(core::CompositionRule rule);
[[nodiscard]] std::optional<std::string_view> combine_op_name(core::CompositionRule rule);

// Block-paged names: kv role 0 "key", 1 "value", 2 "fused"; index type 0 "uint32", 1 "uint64".
[[nodiscard]] std::expected<std::uint8_t, std::string> kv_role_byte(std::string_view name);
[[nodiscard]] std::expected<std::uint8_t, std::string> block_table_index_type_byte(std::string_view name);
[[nodiscard]] std::string_view kv_role_name(std::uint8_t byte);
[[nodiscard]] std::string_view block_table_index_type_name(std::uint8_t byte);

// The ValueError text for an unknown layout asked for a tag that has its own class, or nullopt.
[[nodiscard]] std::optional<std::string> unknown_tag_refusal(std::uint8_t tag);

}  // namespace tervox::python
