/*
 * Defines the one error value of the descriptor core: a case from ErrorCode plus up to four 64-bit
 * payload slots, an optional owned string and an optional borrowed C string. The constructor is
 * private, so new values come only from the per-case static factories. These widen their arguments
 * into the slots in declaration order, or go through with_text for the string-carrying cases.
 * Accessors read the stored payload back unchanged, and name(), display() and debug() turn it into
 * text. Result<T> wraps either a success value or an Error in std::expected.
 */
#pragma once

// The one failure type of the descriptor core: 79 numbered cases with small
// payloads. A case's number is a contract (the I/O error keeps it, the C
// interface indexes its status table by it), so cases are never renumbered.
// Building an error stores its payload only; text is made by display().

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tervox::core {

// The values are written out one by one, so adding or moving a line shifts no number. A new case
// takes the next free number, 79, and kErrorCaseCount and the test table must grow with it. The
// uint8_t underlying type leaves room for numbers up to 255.
enum class ErrorCode : std::uint8_t {
  UnsupportedElementType = 0,
  InvalidShape = 1,
  AlignmentError = 2,
  AlignmentNotPowerOfTwo = 3,
  AlignmentBelowMinimum = 4,
  InvalidDeviceTag = 5,
  ReservedDeviceTag = 6,
  DeviceTagMismatch = 7,
  EmptyBufferList = 8,
  InvalidMemoryClass = 9,
  ReservedMemoryClass = 10,
  MemoryClassMismatch = 11,
  InvalidQuantization = 12,
  QuantizationDescriptorTooShort = 13,
  InvalidQuantizationSchemeTag = 14,
  ReservedQuantizationSchemeTag = 15,
  PrivateQuantizationSchemeTag = 16,
  UnknownQuantizationSchemeTag = 17,
  UnsupportedSchemeVersion = 18,
  ReservedQuantizationFlagsBits = 19,
  InvalidBlockSize = 20,
  InvalidStorageTypeForScheme = 21,
  QuantizationAxisOutOfBounds = 22,
  QuantizationShapeMismatch = 23,
  ZeroPointOutOfRange = 24,
  QuantizationBufferAliasesData = 25,
  QuantizationBufferIndexOutOfRange = 26,
  InvalidTypeTag = 27,
  ReservedTypeTag = 28,
  UnknownTypeTag = 29,
  RankExceedsMaximum = 30,
  InvalidLayoutTag = 31,
  ReservedLayoutTag = 32,
  NamedLayoutTag = 33,
  PrivateLayoutTag = 34,
  UnknownLayoutTag = 35,
  InvalidLayout = 36,
  IndexRankMismatch = 37,
  IndexOutOfRange = 38,
  AddressOverflow = 39,
  ByteAddressOverflow = 40,
  LayoutRequiresMultiBuffer = 41,
  SubpavingNestingTooDeep = 42,
  DynamicDimInIndexing = 43,
  IndexArithmeticOverflow = 44,
  InvalidSyncMode = 45,
  InvalidMagic = 46,
  UnsupportedDescriptorVersion = 47,
  DescriptorTooShort = 48,
  DescriptorTruncated = 49,
  ReservedDescriptorFlagBitsSet = 50,
  ReservedBytesNonZero = 51,
  EmptyBufferTable = 52,
  ExtensionTypeFlagMismatch = 53,
  ExtensionTypePackingInvalid = 54,
  ExtensionTypeFieldInvalid = 55,
  ShardOutOfBounds = 56,
  StatisticsReservedMaskBitsSet = 57,
  DescriptorLengthMismatch = 58,
  CompositeHeadHasBuffers = 59,
  CompositeHeadHasByteOffset = 60,
  CompositeHeadHasQuantization = 61,
  InvalidCompositionRule = 62,
  ReservedCompositionRule = 63,
  PrivateCompositionRule = 64,
  InvalidCombineOp = 65,
  OpenCompositeReserved = 66,
  InvalidMemberRole = 67,
  CompositeMemberFlagMismatch = 68,
  CompositeMemberCountMismatch = 69,
  CompositeMemberMissingShard = 70,
  CompositeMemberParentShapeMismatch = 71,
  CompositeMemberTypeMismatch = 72,
  CompositeOverlayBaseNotFirst = 73,
  CompositeOverlayBaseNotSpanning = 74,
  CompositeOverlayEmpty = 75,
  CompositePartitionGap = 76,
  CompositePartitionOverlap = 77,
  LayoutIsVirtual = 78,
};

// Counts cases 0 through 78 and is not derived from the enum, so it must be updated by hand. The
// table test checks that the number of distinct row numbers equals it.
inline constexpr std::size_t kErrorCaseCount = 79;

// Copyable value type. It has no default constructor, because its only constructor is
// user-declared, private and takes a code, so every Error names a case.
class Error {
 public:
  [[nodiscard]] ErrorCode code() const { return code_; }
  // The cast gives the case's fixed number, which fits the uint8_t underlying type; for example,
  // DescriptorTruncated gives 49.
  [[nodiscard]] std::uint8_t number() const { return static_cast<std::uint8_t>(code_); }
  // The case name, e.g. "DescriptorTruncated".
  [[nodiscard]] std::string_view name() const;

  // The message every caller shows.
  [[nodiscard]] std::string display() const;
  void display_to(std::string& out) const;
  // Case name and payload fields in declaration order, for internal-fault messages.
  [[nodiscard]] std::string debug() const;

  // Payload access. Numeric fields (bool and signed ones included, signed as
  // two's complement) take slots 0.. in declaration order; the four bytes of
  // InvalidMagic are one slot, first byte lowest.
  [[nodiscard]] std::uint64_t field(std::size_t slot) const { return nums_[slot]; }
  // The owned text of cases 0, 1, 12 and 36 (empty otherwise).
  [[nodiscard]] const std::string& text() const { return text_; }
  // The static text field of cases 23, 51, 53 and 55 (empty otherwise).
  [[nodiscard]] std::string_view static_text() const { return static_text_ ? static_text_ : ""; }

  // Equal only when code, all four slots, owned text and static text match. Static text is
  // compared through static_text(), so by content rather than by pointer, and a null pointer reads
  // as empty, so null and an empty literal compare equal. Factories leave unused slots at zero in
  // both operands, so within one case they do not cause a mismatch.
  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.nums_ == b.nums_ && a.text_ == b.text_ && a.static_text() == b.static_text();
  }

  // One factory per case, named after it, taking the payload in declaration order.
  [[nodiscard]] static Error unsupported_element_type(std::string text) {
    // Owned-text cases go through with_text, which leaves every slot at zero and the static text
    // null.
    return with_text(ErrorCode::UnsupportedElementType, std::move(text));
  }
  [[nodiscard]] static Error invalid_shape(std::string text) {
    return with_text(ErrorCode::InvalidShape, std::move(text));
  }
  // Both values are kept as full 64-bit numbers; the test table passes values above 2^32 to show
  // that no slot truncates them.
  [[nodiscard]] static Error alignment_error(std::uint64_t expected, std::uint64_t actual) {
    return Error(ErrorCode::AlignmentError, {expected, actual});
  }
  [[nodiscard]] static Error alignment_not_power_of_two(std::uint32_t alignment) {
    return Error(ErrorCode::AlignmentNotPowerOfTwo, {alignment});
  }
  [[nodiscard]] static Error alignment_below_minimum(std::uint32_t alignment, std::uint32_t minimum) {
    return Error(ErrorCode::AlignmentBelowMinimum, {alignment, minimum});
  }
  [[nodiscard]] static Error invalid_device_tag(std::uint8_t byte) {
    return Error(ErrorCode::InvalidDeviceTag, {byte});
  }
  [[nodiscard]] static Error reserved_device_tag(std::uint8_t byte) {
    return Error(ErrorCode::ReservedDeviceTag, {byte});
  }
  // Slot 0 holds the expected tag and slot 1 the tag found, in parameter order; display() prints
  // both as two-digit hex.
  [[nodiscard]] static Error device_tag_mismatch(std::uint8_t expected, std::uint8_t found) {
    return Error(ErrorCode::DeviceTagMismatch, {expected, found});
  }
  [[nodiscard]] static Error empty_buffer_list() {
    return Error(ErrorCode::EmptyBufferList, {});
  }
  [[nodiscard]] static Error invalid_memory_class(std::uint8_t byte) {
    return Error(ErrorCode::InvalidMemoryClass, {byte});
  }
  [[nodiscard]] static Error reserved_memory_class(std::uint8_t byte) {
    return Error(ErrorCode::ReservedMemoryClass, {byte});
  }
  [[nodiscard]] static Error memory_class_mismatch(std::uint8_t expected, std::uint8_t found) {
    return Error(ErrorCode::MemoryClassMismatch, {expected, found});
  }
  [[nodiscard]] static Error invalid_quantization(std::string text) {
    return with_text(ErrorCode::InvalidQuantization, std::move(text));
  }
  [[nodiscard]] static Error quantization_descriptor_too_short(std::uint64_t found, std::uint64_t needed) {
    return Error(ErrorCode::QuantizationDescriptorTooShort, {found, needed});
  }
  [[nodiscard]] static Error invalid_quantization_scheme_tag(std::uint8_t byte) {
    return Error(ErrorCode::InvalidQuantizationSchemeTag, {byte});
  }
  [[nodiscard]] static Error reserved_quantization_scheme_tag(std::uint8_t byte) {
    return Error(ErrorCode::ReservedQuantizationSchemeTag, {byte});
  }
  [[nodiscard]] static Error private_quantization_scheme_tag(std::uint8_t byte) {
    return Error(ErrorCode::PrivateQuantizationSchemeTag, {byte});
  }
  [[nodiscard]] static Error unknown_quantization_scheme_tag(std::uint8_t byte) {
    return Error(ErrorCode::UnknownQuantizationSchemeTag, {byte});
  }
  [[nodiscard]] static Error unsupported_scheme_version(std::uint8_t tag, std::uint8_t version, std::uint8_t supported) {
    return Error(ErrorCode::UnsupportedSchemeVersion, {tag, version, supported});
  }
  [[nodiscard]] static Error reserved_quantization_flags_bits(std::uint16_t flags, std::uint16_t mask) {
    return Error(ErrorCode::ReservedQuantizationFlagsBits, {flags, mask});
  }
  // This case uses all four slots: scheme_tag in 0, block_size in 1, min in 2 and max in 3.
  [[nodiscard]] static Error invalid_block_size(std::uint8_t scheme_tag, std::uint32_t block_size, std::uint32_t min, std::uint32_t max) {
    return Error(ErrorCode::InvalidBlockSize, {scheme_tag, block_size, min, max});
  }
  [[nodiscard]] static Error invalid_storage_type_for_scheme(std::uint8_t scheme_tag, std::uint8_t type_tag) {
    return Error(ErrorCode::InvalidStorageTypeForScheme, {scheme_tag, type_tag});
  }
  [[nodiscard]] static Error quantization_axis_out_of_bounds(std::uint32_t axis, std::uint32_t rank) {
    return Error(ErrorCode::QuantizationAxisOutOfBounds, {axis, rank});
  }
  // The three numbers fill slots 0 to 2 and reason becomes the static text, so it must point at
  // characters that outlive the error, such as a literal.
  [[nodiscard]] static Error quantization_shape_mismatch(std::uint32_t axis, std::uint64_t shape_axis, std::uint32_t block_size, const char* reason) {
    return Error(ErrorCode::QuantizationShapeMismatch, {axis, shape_axis, block_size}, reason);
  }
  [[nodiscard]] static Error zero_point_out_of_range(std::uint8_t type_tag, std::int32_t zero_point, std::int64_t min, std::int64_t max) {
    // Braced initialization of uint64_t slots rejects a signed-to-unsigned narrowing, so the
    // signed fields pass through as_slot. zero_point widens to int64_t first, so -8 is stored in
    // slot 1 as 2^64 - 8 = 18446744073709551608, and reading the slot back as int64_t recovers -8.
    return Error(ErrorCode::ZeroPointOutOfRange, {type_tag, as_slot(zero_point), as_slot(min), as_slot(max)});
  }
  [[nodiscard]] static Error quantization_buffer_aliases_data(std::uint32_t index) {
    return Error(ErrorCode::QuantizationBufferAliasesData, {index});
  }
  [[nodiscard]] static Error quantization_buffer_index_out_of_range(std::uint32_t index, std::uint32_t buffer_count) {
    return Error(ErrorCode::QuantizationBufferIndexOutOfRange, {index, buffer_count});
  }
  [[nodiscard]] static Error invalid_type_tag(std::uint8_t byte) {
    return Error(ErrorCode::InvalidTypeTag, {byte});
  }
  [[nodiscard]] static Error reserved_type_tag(std::uint8_t byte) {
    return Error(ErrorCode::ReservedTypeTag, {byte});
  }
  [[nodiscard]] static Error unknown_type_tag(std::uint8_t byte) {
    return Error(ErrorCode::UnknownTypeTag, {byte});
  }
  // rank is 64-bit while max is 32-bit, so a rank claimed far beyond 2^32 is kept whole.
  [[nodiscard]] static Error rank_exceeds_maximum(std::uint64_t rank, std::uint32_t max) {
    return Error(ErrorCode::RankExceedsMaximum, {rank, max});
  }
  [[nodiscard]] static Error invalid_layout_tag(std::uint8_t byte) {
    return Error(ErrorCode::InvalidLayoutTag, {byte});
  }
  [[nodiscard]] static Error reserved_layout_tag(std::uint8_t byte) {
    return Error(ErrorCode::ReservedLayoutTag, {byte});
  }
  [[nodiscard]] static Error named_layout_tag(std::uint8_t byte) {
    return Error(ErrorCode::NamedLayoutTag, {byte});
  }
  [[nodiscard]] static Error private_layout_tag(std::uint8_t byte) {
    return Error(ErrorCode::PrivateLayoutTag, {byte});
  }
  [[nodiscard]] static Error unknown_layout_tag(std::uint8_t byte) {
    return Error(ErrorCode::UnknownLayoutTag, {byte});
  }
  [[nodiscard]] static Error invalid_layout(std::string text) {
    return with_text(ErrorCode::InvalidLayout, std::move(text));
  }
  [[nodiscard]] static Error index_rank_mismatch(std::uint64_t index_rank, std::uint64_t shape_rank) {
    return Error(ErrorCode::IndexRankMismatch, {index_rank, shape_rank});
  }
  [[nodiscard]] static Error index_out_of_range(std::uint32_t dim, std::uint64_t index, std::uint64_t size) {
    return Error(ErrorCode::IndexOutOfRange, {dim, index, size});
  }
  [[nodiscard]] static Error address_overflow() {
    return Error(ErrorCode::AddressOverflow, {});
  }
  [[nodiscard]] static Error byte_address_overflow(std::uint64_t buffer_size) {
    return Error(ErrorCode::ByteAddressOverflow, {buffer_size});
  }
  [[nodiscard]] static Error layout_requires_multi_buffer(std::uint8_t layout_tag) {
    return Error(ErrorCode::LayoutRequiresMultiBuffer, {layout_tag});
  }
  [[nodiscard]] static Error subpaving_nesting_too_deep() {
    return Error(ErrorCode::SubpavingNestingTooDeep, {});
  }
  [[nodiscard]] static Error dynamic_dim_in_indexing(std::uint32_t dim) {
    return Error(ErrorCode::DynamicDimInIndexing, {dim});
  }
  [[nodiscard]] static Error index_arithmetic_overflow() {
    return Error(ErrorCode::IndexArithmeticOverflow, {});
  }
  [[nodiscard]] static Error invalid_sync_mode(std::uint8_t byte) {
    return Error(ErrorCode::InvalidSyncMode, {byte});
  }
  [[nodiscard]] static Error invalid_magic(std::array<std::uint8_t, 4> got) {
    // All four bytes share slot 0 through pack_bytes, leaving slots 1 to 3 zero.
    return Error(ErrorCode::InvalidMagic, {pack_bytes(got)});
  }
  [[nodiscard]] static Error unsupported_descriptor_version(std::uint8_t major, std::uint8_t minor) {
    return Error(ErrorCode::UnsupportedDescriptorVersion, {major, minor});
  }
  [[nodiscard]] static Error descriptor_too_short(std::uint32_t length) {
    return Error(ErrorCode::DescriptorTooShort, {length});
  }
  [[nodiscard]] static Error descriptor_truncated(std::uint64_t offset, std::uint64_t needed, std::uint64_t available) {
    return Error(ErrorCode::DescriptorTruncated, {offset, needed, available});
  }
  [[nodiscard]] static Error reserved_descriptor_flag_bits_set(std::uint32_t flags, std::uint32_t mask) {
    return Error(ErrorCode::ReservedDescriptorFlagBitsSet, {flags, mask});
  }
  // Only the pointer is stored; this case has no numeric payload, so all four slots stay zero.
  [[nodiscard]] static Error reserved_bytes_non_zero(const char* field) {
    return Error(ErrorCode::ReservedBytesNonZero, {}, field);
  }
  [[nodiscard]] static Error empty_buffer_table() {
    return Error(ErrorCode::EmptyBufferTable, {});
  }
  // flag_set is stored as 0 or 1 in slot 0 and type_tag in slot 1. The text goes to static_text,
  // and display() prints it after the tag.
  [[nodiscard]] static Error extension_type_flag_mismatch(bool flag_set, std::uint8_t type_tag, const char* type_tag_in_range) {
    return Error(ErrorCode::ExtensionTypeFlagMismatch, {flag_set, type_tag}, type_tag_in_range);
  }
  [[nodiscard]] static Error extension_type_packing_invalid(std::uint32_t bit_width, std::uint8_t packing_factor) {
    return Error(ErrorCode::ExtensionTypePackingInvalid, {bit_width, packing_factor});
  }
  [[nodiscard]] static Error extension_type_field_invalid(const char* reason) {
    return Error(ErrorCode::ExtensionTypeFieldInvalid, {}, reason);
  }
  // All four slots are used, each holding a full 64-bit value.
  [[nodiscard]] static Error shard_out_of_bounds(std::uint64_t dim, std::uint64_t offset, std::uint64_t size, std::uint64_t parent) {
    return Error(ErrorCode::ShardOutOfBounds, {dim, offset, size, parent});
  }
  [[nodiscard]] static Error statistics_reserved_mask_bits_set(std::uint32_t mask) {
    return Error(ErrorCode::StatisticsReservedMaskBitsSet, {mask});
  }
  // declared is 32-bit and actual 64-bit, matching a length field compared against a measured
  // size.
  [[nodiscard]] static Error descriptor_length_mismatch(std::uint32_t declared, std::uint64_t actual) {
    return Error(ErrorCode::DescriptorLengthMismatch, {declared, actual});
  }
  [[nodiscard]] static Error composite_head_has_buffers(std::uint8_t count) {
    return Error(ErrorCode::CompositeHeadHasBuffers, {count});
  }
  [[nodiscard]] static Error composite_head_has_byte_offset(std::uint64_t byte_offset) {
    return Error(ErrorCode::CompositeHeadHasByteOffset, {byte_offset});
  }
  [[nodiscard]] static Error composite_head_has_quantization() {
    return Error(ErrorCode::CompositeHeadHasQuantization, {});
  }
  [[nodiscard]] static Error invalid_composition_rule(std::uint8_t byte) {
    return Error(ErrorCode::InvalidCompositionRule, {byte});
  }
  [[nodiscard]] static Error reserved_composition_rule(std::uint8_t byte) {
    return Error(ErrorCode::ReservedCompositionRule, {byte});
  }
  [[nodiscard]] static Error private_composition_rule(std::uint8_t byte) {
    return Error(ErrorCode::PrivateCompositionRule, {byte});
  }
  [[nodiscard]] static Error invalid_combine_op(std::uint8_t rule, std::uint8_t combine_op) {
    return Error(ErrorCode::InvalidCombineOp, {rule, combine_op});
  }
  [[nodiscard]] static Error open_composite_reserved() {
    return Error(ErrorCode::OpenCompositeReserved, {});
  }
  [[nodiscard]] static Error invalid_member_role(std::uint8_t byte) {
    return Error(ErrorCode::InvalidMemberRole, {byte});
  }
  // has_flag is stored as 0 or 1 in slot 1, after the rule byte in slot 0.
  [[nodiscard]] static Error composite_member_flag_mismatch(std::uint8_t rule, bool has_flag) {
    return Error(ErrorCode::CompositeMemberFlagMismatch, {rule, has_flag});
  }
  [[nodiscard]] static Error composite_member_count_mismatch(std::uint32_t declared, std::uint64_t actual) {
    return Error(ErrorCode::CompositeMemberCountMismatch, {declared, actual});
  }
  [[nodiscard]] static Error composite_member_missing_shard(std::uint64_t index) {
    return Error(ErrorCode::CompositeMemberMissingShard, {index});
  }
  [[nodiscard]] static Error composite_member_parent_shape_mismatch(std::uint64_t index) {
    return Error(ErrorCode::CompositeMemberParentShapeMismatch, {index});
  }
  [[nodiscard]] static Error composite_member_type_mismatch(std::uint64_t index, std::uint8_t member, std::uint8_t head) {
    return Error(ErrorCode::CompositeMemberTypeMismatch, {index, member, head});
  }
  [[nodiscard]] static Error composite_overlay_base_not_first() {
    return Error(ErrorCode::CompositeOverlayBaseNotFirst, {});
  }
  [[nodiscard]] static Error composite_overlay_base_not_spanning() {
    return Error(ErrorCode::CompositeOverlayBaseNotSpanning, {});
  }
  [[nodiscard]] static Error composite_overlay_empty() {
    return Error(ErrorCode::CompositeOverlayEmpty, {});
  }
  [[nodiscard]] static Error composite_partition_gap() {
    return Error(ErrorCode::CompositePartitionGap, {});
  }
  // The two overlapping member indices go to slots 0 and 1 in argument order.
  [[nodiscard]] static Error composite_partition_overlap(std::uint64_t a, std::uint64_t b) {
    return Error(ErrorCode::CompositePartitionOverlap, {a, b});
  }
  [[nodiscard]] static Error layout_is_virtual(std::uint8_t layout_tag) {
    return Error(ErrorCode::LayoutIsVirtual, {layout_tag});
  }

 private:
  // The braced list may name fewer than four values; std::array aggregate initialization
  // zero-fills the rest, so {byte} leaves slots 1 to 3 at 0. static_text defaults to null, which
  // static_text() reads as empty.
  Error(ErrorCode code, std::array<std::uint64_t, 4> nums, const char* static_text = nullptr)
      : code_(code), nums_(nums), static_text_(static_text) {}
  // Builds the error with an empty list, so every slot is zero and the static text is null, then
  // moves the string in. The error owns its text independently of the caller's buffer.
  static Error with_text(ErrorCode code, std::string text) {
    Error e(code, {});
    e.text_ = std::move(text);
    return e;
  }
  // Keeps the two's-complement bit pattern: converting a negative int64_t to uint64_t is defined
  // modulo 2^64, so -1 becomes 0xFFFFFFFFFFFFFFFF.
  static std::uint64_t as_slot(std::int64_t v) { return static_cast<std::uint64_t>(v); }
  // Each byte is widened to 64 bits before shifting, and << binds tighter than |, so byte i lands
  // at bits 8i to 8i+7. For example, {0x00, 0x01, 0x0A, 0xFF} packs to 0xFF0A0100, and bits 32 and
  // up stay zero.
  static std::uint64_t pack_bytes(std::array<std::uint8_t, 4> b) {
    return std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 24;
  }

  // Has no default initializer, but the private constructor, the only way to build an Error,
  // always sets it.
  ErrorCode code_;
  std::array<std::uint64_t, 4> nums_{};
  // Borrowed, not owned: copies of the Error copy only the pointer, so the characters must outlive
  // every copy. String literals and static arrays satisfy this.
  const char* static_text_ = nullptr;
  // Owned text of the string-carrying cases; copying an Error copies it too.
  std::string text_;
};

// A Result<T> holds either a T or an Error. An error is placed with std::unexpected and read with
// error() once has_value() is false.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace tervox::core
