/*
 * Checks the error type against a table with one row per case: each row's factory call must yield
 * the listed number, code and display() text. A separate test checks that the table covers
 * kErrorCaseCount distinct numbers. Further tests pin worked renderings, the raw printing of owned
 * text, the debug() format, copy and equality semantics, 64-bit payloads and carrying an Error
 * inside Result. Adding or changing a case means adding or changing its row, since the
 * parameterized suite runs once per row and is named after the case.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace tervox::core {
namespace {

// One table row: the number that number() and code() must give, an error built by that case's
// factory, and the exact text display() must return. In the rows, 64-bit fields such as
// descriptor_truncated's take multiples of 4294967299 (2^32 + 3), above 32 bits so a truncating
// slot would show. Successive 32-bit fields step by 65537 from 28 (28, 65565, 131102, 196639).
struct DisplayCase {
  int number;
  Error error;
  const char* text;
};

// One row per case. Payload values differ per field so a swapped or dropped
// field shows; u8 fields print with zero padding (0x0A).
const DisplayCase kDisplayCases[] = {
    {0, Error::unsupported_element_type("t\"0"),
     "unsupported element type: t\"0"},
    {1, Error::invalid_shape("t\"1"),
     "invalid shape or stride: t\"1"},
    {2, Error::alignment_error(4294967299ULL, 8589934598ULL),
     "buffer alignment error: expected 4294967299-byte alignment, got 8589934598"},
    {3, Error::alignment_not_power_of_two(28),
     "alignment 28 is not a power of two"},
    {4, Error::alignment_below_minimum(28, 65565),
     "alignment 28 is below the minimum of 65565 bytes required for non-empty buffers"},
    {5, Error::invalid_device_tag(10),
     "invalid device tag: 0x0A is permanently reserved"},
    {6, Error::reserved_device_tag(10),
     "reserved device tag: 0x0A is reserved for future specification versions"},
    {7, Error::device_tag_mismatch(10, 59),
     "device tag mismatch: expected 0x0A, found 0x3B"},
    {8, Error::empty_buffer_list(),
     "buffer list is empty"},
    {9, Error::invalid_memory_class(10),
     "invalid memory class: 0x0A is permanently reserved"},
    {10, Error::reserved_memory_class(10),
     "reserved memory class: 0x0A is reserved for future specification versions"},
    {11, Error::memory_class_mismatch(10, 59),
     "memory class mismatch: expected 0x0A, found 0x3B"},
    {12, Error::invalid_quantization("t\"12"),
     "invalid quantization descriptor: t\"12"},
    {13, Error::quantization_descriptor_too_short(4294967299ULL, 8589934598ULL),
     "quantization descriptor too short: have 4294967299 bytes, need 8589934598"},
    {14, Error::invalid_quantization_scheme_tag(10),
     "invalid quantization scheme tag: 0x0A is permanently reserved"},
    {15, Error::reserved_quantization_scheme_tag(10),
     "reserved quantization scheme tag: 0x0A is reserved for future specification versions"},
    {16, Error::private_quantization_scheme_tag(10),
     "private quantization scheme tag: 0x0A is implementation-private and cannot be interpreted by this library"},
    {17, Error::unknown_quantization_scheme_tag(10),
     "unknown quantization scheme tag: 0x0A"},
    {18, Error::unsupported_scheme_version(10, 59, 108),
     "unsupported scheme version: scheme tag 0x0A version 59 is not supported (highest supported: 108)"},
    {19, Error::reserved_quantization_flags_bits(176, 4545),
     "reserved quantization flags bits set: 0x00B0 (reserved mask: 0x11C1)"},
    {20, Error::invalid_block_size(10, 65565, 131102, 196639),
     "invalid block_size 65565 for scheme 0x0A: must be a power of two in [131102, 196639]"},
    {21, Error::invalid_storage_type_for_scheme(10, 59),
     "element type 0x3B is not a valid storage type for scheme 0x0A"},
    {22, Error::quantization_axis_out_of_bounds(28, 65565),
     "quantization axis 28 out of bounds: rank is 65565"},
    {23, Error::quantization_shape_mismatch(28, 8589934598ULL, 131102, "field_23"),
     "quantization shape mismatch on axis 28: shape[axis] = 8589934598, block_size = 131102: field_23"},
    {24, Error::zero_point_out_of_range(10, -8, -1099511627774, -1099511627773),
     "zero_point -8 is outside the range of storage type 0x0A: [-1099511627774, -1099511627773]"},
    {25, Error::quantization_buffer_aliases_data(28),
     "quantization parameter buffer index 28 aliases the tensor data buffer index"},
    {26, Error::quantization_buffer_index_out_of_range(28, 65565),
     "quantization parameter buffer index 28 is out of range (buffer_count = 65565)"},
    {27, Error::invalid_type_tag(10),
     "invalid type tag: 0x0A is permanently reserved and must never appear in a descriptor"},
    {28, Error::reserved_type_tag(10),
     "reserved type tag: 0x0A is reserved for future specification versions"},
    {29, Error::unknown_type_tag(10),
     "unknown type tag: 0x0A is not recognized by this implementation"},
    {30, Error::rank_exceeds_maximum(28, 65565),
     "rank 28 exceeds the maximum permitted rank of 65565"},
    {31, Error::invalid_layout_tag(10),
     "invalid layout tag: 0x0A is permanently reserved"},
    {32, Error::reserved_layout_tag(10),
     "reserved layout tag: 0x0A is reserved for future specification versions"},
    {33, Error::named_layout_tag(10),
     "layout tag 0x0A has a named descriptor and must not be wrapped as unknown"},
    {34, Error::private_layout_tag(10),
     "private layout tag: 0x0A is in the private-extension range (0xF0–0xFE)"},
    {35, Error::unknown_layout_tag(10),
     "unknown layout tag: 0x0A is not recognized by this implementation"},
    {36, Error::invalid_layout("t\"36"),
     "invalid layout descriptor: t\"36"},
    {37, Error::index_rank_mismatch(4294967299ULL, 8589934598ULL),
     "index rank 4294967299 does not match shape rank 8589934598"},
    {38, Error::index_out_of_range(28, 8589934598ULL, 12884901897ULL),
     "index[28] = 8589934598 is out of range [0, 12884901897)"},
    {39, Error::address_overflow(),
     "address arithmetic overflow"},
    {40, Error::byte_address_overflow(4294967299ULL),
     "byte address falls outside buffer bounds [0, 4294967299)"},
    {41, Error::layout_requires_multi_buffer(10),
     "layout tag 0x0A requires multi-buffer access; use the layout-specific method"},
    {42, Error::subpaving_nesting_too_deep(),
     "layout nesting depth exceeds the implementation limit of 8 levels"},
    {43, Error::dynamic_dim_in_indexing(28),
     "dimension 28 is DYNAMIC and cannot be used for element addressing"},
    {44, Error::index_arithmetic_overflow(),
     "index arithmetic overflow in space-filling curve computation"},
    {45, Error::invalid_sync_mode(10),
     "invalid sync mode byte: 0x0A (reserved or invalid)"},
    {46, Error::invalid_magic(std::array<std::uint8_t, 4>{0x00, 0x01, 0x0A, 0xFF}),
     "invalid magic: expected 54 56 4F 58, got [00, 01, 0A, FF]"},
    {47, Error::unsupported_descriptor_version(10, 59),
     "unsupported descriptor version 10.59"},
    {48, Error::descriptor_too_short(28),
     "descriptor_length 28 is below the minimum of 20 bytes"},
    {49, Error::descriptor_truncated(4294967299ULL, 8589934598ULL, 12884901897ULL),
     "descriptor truncated: need 8589934598 bytes at offset 4294967299, have 12884901897"},
    {50, Error::reserved_descriptor_flag_bits_set(28, 65565),
     "reserved flag bits set: 0x0000001C (reserved mask: 0x0001001D)"},
    {51, Error::reserved_bytes_non_zero("field_51"),
     "reserved field 'field_51' must be 0x00"},
    {52, Error::empty_buffer_table(),
     "buffer_count is 0; at least one buffer handle is required"},
    {53, Error::extension_type_flag_mismatch(true, 59, "field_53"),
     "HAS_EXTENSION_TYPE flag is true but type_tag 0x3B is field_53"},
    {54, Error::extension_type_packing_invalid(28, 59),
     "extension type packing invalid: bit_width=28, packing_factor=59"},
    {55, Error::extension_type_field_invalid("field_55"),
     "extension type field invalid: field_55"},
    {56, Error::shard_out_of_bounds(4294967299ULL, 8589934598ULL, 12884901897ULL, 17179869196ULL),
     "shard out of bounds on dim 4294967299: offset 8589934598 + size 12884901897 > parent 17179869196"},
    {57, Error::statistics_reserved_mask_bits_set(28),
     "statistics computed_mask 0x0000001C has reserved bits set"},
    {58, Error::descriptor_length_mismatch(28, 8589934598ULL),
     "descriptor_length mismatch: declared 28, actual 8589934598"},
    {59, Error::composite_head_has_buffers(10),
     "composite head has 10 buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0"},
    {60, Error::composite_head_has_byte_offset(4294967299ULL),
     "composite head has byte_offset 4294967299; a composite head MUST have byte_offset = 0"},
    {61, Error::composite_head_has_quantization(),
     "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)"},
    {62, Error::invalid_composition_rule(10),
     "invalid composition rule: 0x0A is permanently reserved"},
    {63, Error::reserved_composition_rule(10),
     "reserved composition rule: 0x0A is reserved for future specification versions"},
    {64, Error::private_composition_rule(10),
     "private composition rule: 0x0A is implementation-private and cannot be interpreted by this library"},
    {65, Error::invalid_combine_op(10, 59),
     "invalid combine_op 0x3B for composition rule 0x0A"},
    {66, Error::open_composite_reserved(),
     "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
    {67, Error::invalid_member_role(10),
     "invalid composite member_role: 0x0A (MUST be 0x00 correction or 0x01 base)"},
    {68, Error::composite_member_flag_mismatch(10, false),
     "composite member HAS_COMPOSITE_MEMBER presence (false) disagrees with composition rule 0x0A"},
    {69, Error::composite_member_count_mismatch(28, 8589934598ULL),
     "composite member_count mismatch: head declared 28, but 8589934598 member(s) were supplied"},
    {70, Error::composite_member_missing_shard(4294967299ULL),
     "composite member 4294967299 is missing a shard section (partition/overlay members MUST carry HAS_SHARD)"},
    {71, Error::composite_member_parent_shape_mismatch(4294967299ULL),
     "composite member 4294967299: shard parent_shape does not equal the head's shape"},
    {72, Error::composite_member_type_mismatch(4294967299ULL, 59, 108),
     "composite member 4294967299: decoded type 0x3B does not equal head type_tag 0x6C"},
    {73, Error::composite_overlay_base_not_first(),
     "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base"},
    {74, Error::composite_overlay_base_not_spanning(),
     "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)"},
    {75, Error::composite_overlay_empty(),
     "overlay composite MUST have at least one member (the base); member_count = 0 is rejected"},
    {76, Error::composite_partition_gap(),
     "partition composite: member boxes do not exactly cover the head's index space (gap detected)"},
    {77, Error::composite_partition_overlap(4294967299ULL, 8589934598ULL),
     "partition composite: member 4294967299 and member 8589934598 boxes overlap"},
    {78, Error::layout_is_virtual(10),
     "layout tag 0x0A is virtual (owns no data) and does not support element addressing"},
};

// Value-parameterized fixture; each test instance receives one DisplayCase through GetParam().
class ErrorDisplay : public testing::TestWithParam<DisplayCase> {};

// Checking both number() and the cast of code() confirms the factory picked the case whose fixed
// number the row lists. The expected texts show display()'s formatting: u8 tags as 0x plus two
// uppercase hex digits (10 becomes 0x0A), u16 flags with four digits (176 becomes 0x00B0), u32
// flags with eight (28 becomes 0x0000001C) and signed fields with their minus sign. Counts and
// versions print in decimal, as in "10 buffer(s)" and "version 10.59".
TEST_P(ErrorDisplay, RendersTextAndNumber) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(c.error.number(), c.number);
  EXPECT_EQ(static_cast<int>(c.error.code()), c.number);
  EXPECT_EQ(c.error.display(), c.text);
}

// The name generator names each instance after name(), for example
// AllCases/ErrorDisplay.RendersTextAndNumber/DescriptorTruncated. GoogleTest requires these names
// to be distinct and made of letters, digits and underscores, so two rows for one case fail
// registration.
INSTANTIATE_TEST_SUITE_P(AllCases, ErrorDisplay, testing::ValuesIn(kDisplayCases),
                         [](const testing::TestParamInfo<DisplayCase>& info) {
                           return std::string(info.param.error.name());
                         });

// insert() returns false in .second for a number already seen, which flags a duplicate row. The
// set size must equal kErrorCaseCount, and its largest element, read through rbegin() because
// std::set is ordered, must be 78, so a missing or extra row fails here.
TEST(ErrorTable, EveryNumberHasOneRow) {
  std::set<int> seen;
  for (const DisplayCase& c : kDisplayCases) EXPECT_TRUE(seen.insert(c.number).second) << c.number;
  EXPECT_EQ(seen.size(), kErrorCaseCount);
  EXPECT_EQ(*seen.rbegin(), 78);
}

// Worked renderings with the payloads the format's own examples use.
TEST(ErrorDisplay, FixedExamples) {
  EXPECT_EQ(Error::invalid_magic({0x00, 0x01, 0x0A, 0xFF}).display(),
            "invalid magic: expected 54 56 4F 58, got [00, 01, 0A, FF]");
  // A mask with its top bits set, 0xFFFFFFE0, prints all eight digits in uppercase, while flags
  // 0x20 pads to 0x00000020.
  EXPECT_EQ(Error::reserved_descriptor_flag_bits_set(0x20, 0xFFFFFFE0).display(),
            "reserved flag bits set: 0x00000020 (reserved mask: 0xFFFFFFE0)");
  EXPECT_EQ(Error::reserved_quantization_flags_bits(0x0002, 0xFFFE).display(),
            "reserved quantization flags bits set: 0x0002 (reserved mask: 0xFFFE)");
  // Arguments go in as offset, needed, available, but the text names needed first ("need 8 bytes
  // at offset 12, have 3"), so the display order differs from slot order.
  EXPECT_EQ(Error::descriptor_truncated(12, 8, 3).display(), "descriptor truncated: need 8 bytes at offset 12, have 3");
  // The third argument is static text, appended after the tag exactly as given.
  EXPECT_EQ(Error::extension_type_flag_mismatch(true, 0x03, "not in 0xF0-0xFE").display(),
            "HAS_EXTENSION_TYPE flag is true but type_tag 0x03 is not in 0xF0-0xFE");
  EXPECT_EQ(Error::private_layout_tag(0xF5).display(),
            "private layout tag: 0xF5 is in the private-extension range (0xF0\u20130xFE)");
  // A hex field wider than its padding prints every digit.
  EXPECT_EQ(Error::unsupported_scheme_version(0xAB, 255, 1).display(),
            "unsupported scheme version: scheme tag 0xAB version 255 is not supported (highest supported: 1)");
  // -129 is one below min -128; all three signed values were stored through as_slot, yet they
  // print with their sign.
  EXPECT_EQ(Error::zero_point_out_of_range(0x10, -129, -128, 127).display(),
            "zero_point -129 is outside the range of storage type 0x10: [-128, 127]");
}

// display() inserts owned text unchanged, so the quotes and newline appear raw, whereas debug()
// escapes a quote, as the InvalidLayout check below shows.
TEST(ErrorDisplay, OwnedTextIsPrintedAsIs) {
  EXPECT_EQ(Error::invalid_layout("a \"quoted\"\nline").display(), "invalid layout descriptor: a \"quoted\"\nline");
}

// Shows the three debug() shapes: a bare name with no payload, Name(value) for a single unnamed
// field, and Name { field: value, ... } for named fields. Numbers print in decimal even where
// display() uses hex (0xFF becomes 255), bools as true or false, and static text quoted. The magic
// prints as a list of four decimal bytes.
TEST(ErrorDebug, NamesCaseAndFieldsInDeclarationOrder) {
  EXPECT_EQ(Error::empty_buffer_list().debug(), "EmptyBufferList");
  EXPECT_EQ(Error::invalid_device_tag(0xFF).debug(), "InvalidDeviceTag(255)");
  EXPECT_EQ(Error::descriptor_truncated(12, 8, 3).debug(),
            "DescriptorTruncated { offset: 12, needed: 8, available: 3 }");
  EXPECT_EQ(Error::invalid_layout("x\"y").debug(), "InvalidLayout(\"x\\\"y\")");
  EXPECT_EQ(Error::extension_type_flag_mismatch(false, 0xF0, "in 0xF0-0xFE").debug(),
            "ExtensionTypeFlagMismatch { flag_set: false, type_tag: 240, type_tag_in_range: \"in 0xF0-0xFE\" }");
  EXPECT_EQ(Error::zero_point_out_of_range(0x10, -129, -128, 127).debug(),
            "ZeroPointOutOfRange { type_tag: 16, zero_point: -129, min: -128, max: 127 }");
  EXPECT_EQ(Error::invalid_magic({0x00, 0x01, 0x0A, 0xFF}).debug(), "InvalidMagic { got: [0, 1, 10, 255] }");
}

// A copy keeps its own text. Equality separates different cases with the same payload, and
// different payloads within one case.
TEST(ErrorValue, CopiesOwnTextAndCompareByPayload) {
  Error a = Error::invalid_shape("dims");
  Error b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.text(), "dims");
  EXPECT_NE(a, Error::invalid_shape("other"));
  EXPECT_NE(Error::invalid_device_tag(1), Error::reserved_device_tag(1));
  EXPECT_NE(Error::invalid_device_tag(1), Error::invalid_device_tag(2));
  // Static texts compare by content, not by address.
  static const char kField[] = "tiled._reserved";
  EXPECT_EQ(Error::reserved_bytes_non_zero(kField), Error::reserved_bytes_non_zero("tiled._reserved"));
  // field(1) is the second declared field, needed, so it returns 2; offset sits in slot 0 and
  // available in slot 2.
  EXPECT_EQ(Error::descriptor_truncated(1, 2, 3).field(1), 2u);
}

// 1 << 62 = 4611686018427387904 is stored whole in the 64-bit rank slot and printed in decimal.
TEST(ErrorValue, RankBeyond32Bits) {
  // A list argument may claim any length; the text shows it as claimed.
  EXPECT_EQ(Error::rank_exceeds_maximum(std::uint64_t{1} << 62, 64).display(),
            "rank 4611686018427387904 exceeds the maximum permitted rank of 64");
}

// An error placed with std::unexpected reads back through error(): has_value() is false, and
// code() and display() come through unchanged.
TEST(ErrorValue, ResultCarriesError) {
  Result<int> r = std::unexpected(Error::address_overflow());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::AddressOverflow);
  EXPECT_EQ(r.error().display(), "address arithmetic overflow");
}

}  // namespace
}  // namespace tervox::core
