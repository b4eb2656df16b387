/*
 * Turns an Error's code and stored payload into text, driven by one row per ErrorCode. Each row
 * gives the case name, the kinds of its payload fields, the field names and a display template.
 * display_to walks the row's kind string, takes each numeric field from the next nums_ slot and
 * text from text_ or static_text(), then formats the template with those arguments. debug makes
 * the same walk through debug_case to produce a name-and-fields form. Static assertions require
 * every one of the kErrorCaseCount rows to have a name and text, and LayoutIsVirtual to be the
 * last index.
 */
#include "core/error.hpp"

#include "core/format.hpp"

namespace tervox::core {
namespace {

// Per case: name, field kinds in declaration order, field names (empty for an
// unnamed payload) and the display template with positional placeholders.
// Kinds: u unsigned, i signed, b bool, s static text, t owned text, m four bytes.
struct CaseInfo {
  const char* name;
  // One letter per payload field. The numeric kinds u, i, b and m each use one nums_ slot; s and t
  // use none.
  const char* kinds;
  // Space-separated, one name per field, or empty for an unnamed payload. These are passed to
  // debug_case with the kinds.
  const char* field_names;
  // {n} refers to the n-th field in kinds order, so a template may reorder fields;
  // InvalidBlockSize prints {1} before {0}.
  const char* text;
};

// Row order must match the ErrorCode values, since info indexes by the code's numeric value. For
// example, InvalidTypeTag is row index 27, the number from_tag's comment gives it.
constexpr CaseInfo kCases[kErrorCaseCount] = {
    {"UnsupportedElementType", "t", "",
     "unsupported element type: {0}"},
    {"InvalidShape", "t", "",
     "invalid shape or stride: {0}"},
    {"AlignmentError", "uu", "expected actual",
     "buffer alignment error: expected {0}-byte alignment, got {1}"},
    {"AlignmentNotPowerOfTwo", "u", "alignment",
     "alignment {0} is not a power of two"},
    {"AlignmentBelowMinimum", "uu", "alignment minimum",
     "alignment {0} is below the minimum of {1} bytes required for non-empty buffers"},
    {"InvalidDeviceTag", "u", "",
     "invalid device tag: 0x{0:02X} is permanently reserved"},
    {"ReservedDeviceTag", "u", "",
     "reserved device tag: 0x{0:02X} is reserved for future specification versions"},
    {"DeviceTagMismatch", "uu", "expected found",
     "device tag mismatch: expected 0x{0:02X}, found 0x{1:02X}"},
    {"EmptyBufferList", "", "",
     "buffer list is empty"},
    {"InvalidMemoryClass", "u", "",
     "invalid memory class: 0x{0:02X} is permanently reserved"},
    {"ReservedMemoryClass", "u", "",
     "reserved memory class: 0x{0:02X} is reserved for future specification versions"},
    {"MemoryClassMismatch", "uu", "expected found",
     "memory class mismatch: expected 0x{0:02X}, found 0x{1:02X}"},
    {"InvalidQuantization", "t", "",
     "invalid quantization descriptor: {0}"},
    {"QuantizationDescriptorTooShort", "uu", "found needed",
     "quantization descriptor too short: have {0} bytes, need {1}"},
    {"InvalidQuantizationSchemeTag", "u", "",
     "invalid quantization scheme tag: 0x{0:02X} is permanently reserved"},
    {"ReservedQuantizationSchemeTag", "u", "",
     "reserved quantization scheme tag: 0x{0:02X} is reserved for future specification versions"},
    {"PrivateQuantizationSchemeTag", "u", "",
     "private quantization scheme tag: 0x{0:02X} is implementation-private and cannot be interpreted by this library"},
    {"UnknownQuantizationSchemeTag", "u", "",
     "unknown quantization scheme tag: 0x{0:02X}"},
    {"UnsupportedSchemeVersion", "uuu", "tag version supported",
     "unsupported scheme version: scheme tag 0x{0:02X} version {1} is not supported (highest supported: {2})"},
    {"ReservedQuantizationFlagsBits", "uu", "flags mask",
     "reserved quantization flags bits set: 0x{0:04X} (reserved mask: 0x{1:04X})"},
    {"InvalidBlockSize", "uuuu", "scheme_tag block_size min max",
     "invalid block_size {1} for scheme 0x{0:02X}: must be a power of two in [{2}, {3}]"},
    {"InvalidStorageTypeForScheme", "uu", "scheme_tag type_tag",
     "element type 0x{1:02X} is not a valid storage type for scheme 0x{0:02X}"},
    {"QuantizationAxisOutOfBounds", "uu", "axis rank",
     "quantization axis {0} out of bounds: rank is {1}"},
    {"QuantizationShapeMismatch", "uuus", "axis shape_axis block_size reason",
     "quantization shape mismatch on axis {0}: shape[axis] = {1}, block_size = {2}: {3}"},
    {"ZeroPointOutOfRange", "uiii", "type_tag zero_point min max",
     "zero_point {1} is outside the range of storage type 0x{0:02X}: [{2}, {3}]"},
    {"QuantizationBufferAliasesData", "u", "index",
     "quantization parameter buffer index {0} aliases the tensor data buffer index"},
    {"QuantizationBufferIndexOutOfRange", "uu", "index buffer_count",
     "quantization parameter buffer index {0} is out of range (buffer_count = {1})"},
    {"InvalidTypeTag", "u", "",
     "invalid type tag: 0x{0:02X} is permanently reserved and must never appear in a descriptor"},
    {"ReservedTypeTag", "u", "",
     "reserved type tag: 0x{0:02X} is reserved for future specification versions"},
    {"UnknownTypeTag", "u", "",
     "unknown type tag: 0x{0:02X} is not recognized by this implementation"},
    {"RankExceedsMaximum", "uu", "rank max",
     "rank {0} exceeds the maximum permitted rank of {1}"},
    {"InvalidLayoutTag", "u", "",
     "invalid layout tag: 0x{0:02X} is permanently reserved"},
    {"ReservedLayoutTag", "u", "",
     "reserved layout tag: 0x{0:02X} is reserved for future specification versions"},
    {"NamedLayoutTag", "u", "",
     "layout tag 0x{0:02X} has a named descriptor and must not be wrapped as unknown"},
    {"PrivateLayoutTag", "u", "",
     "private layout tag: 0x{0:02X} is in the private-extension range (0xF0–0xFE)"},
    {"UnknownLayoutTag", "u", "",
     "unknown layout tag: 0x{0:02X} is not recognized by this implementation"},
    {"InvalidLayout", "t", "",
     "invalid layout descriptor: {0}"},
    {"IndexRankMismatch", "uu", "index_rank shape_rank",
     "index rank {0} does not match shape rank {1}"},
    {"IndexOutOfRange", "uuu", "dim index size",
     "index[{0}] = {1} is out of range [0, {2})"},
    {"AddressOverflow", "", "",
     "address arithmetic overflow"},
    {"ByteAddressOverflow", "u", "buffer_size",
     "byte address falls outside buffer bounds [0, {0})"},
    {"LayoutRequiresMultiBuffer", "u", "layout_tag",
     "layout tag 0x{0:02X} requires multi-buffer access; use the layout-specific method"},
    {"SubpavingNestingTooDeep", "", "",
     "layout nesting depth exceeds the implementation limit of 8 levels"},
    {"DynamicDimInIndexing", "u", "dim",
     "dimension {0} is DYNAMIC and cannot be used for element addressing"},
    {"IndexArithmeticOverflow", "", "",
     "index arithmetic overflow in space-filling curve computation"},
    {"InvalidSyncMode", "u", "",
     "invalid sync mode byte: 0x{0:02X} (reserved or invalid)"},
    {"InvalidMagic", "m", "got",
     "invalid magic: expected 54 56 4F 58, got {0:02X?}"},
    {"UnsupportedDescriptorVersion", "uu", "major minor",
     "unsupported descriptor version {0}.{1}"},
    {"DescriptorTooShort", "u", "length",
     "descriptor_length {0} is below the minimum of 20 bytes"},
    {"DescriptorTruncated", "uuu", "offset needed available",
     "descriptor truncated: need {1} bytes at offset {0}, have {2}"},
    {"ReservedDescriptorFlagBitsSet", "uu", "flags mask",
     "reserved flag bits set: 0x{0:08X} (reserved mask: 0x{1:08X})"},
    {"ReservedBytesNonZero", "s", "field",
     "reserved field '{0}' must be 0x00"},
    {"EmptyBufferTable", "", "",
     "buffer_count is 0; at least one buffer handle is required"},
    {"ExtensionTypeFlagMismatch", "bus", "flag_set type_tag type_tag_in_range",
     "HAS_EXTENSION_TYPE flag is {0} but type_tag 0x{1:02X} is {2}"},
    {"ExtensionTypePackingInvalid", "uu", "bit_width packing_factor",
     "extension type packing invalid: bit_width={0}, packing_factor={1}"},
    {"ExtensionTypeFieldInvalid", "s", "reason",
     "extension type field invalid: {0}"},
    {"ShardOutOfBounds", "uuuu", "dim offset size parent",
     "shard out of bounds on dim {0}: offset {1} + size {2} > parent {3}"},
    {"StatisticsReservedMaskBitsSet", "u", "mask",
     "statistics computed_mask 0x{0:08X} has reserved bits set"},
    {"DescriptorLengthMismatch", "uu", "declared actual",
     "descriptor_length mismatch: declared {0}, actual {1}"},
    {"CompositeHeadHasBuffers", "u", "count",
     "composite head has {0} buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0"},
    {"CompositeHeadHasByteOffset", "u", "byte_offset",
     "composite head has byte_offset {0}; a composite head MUST have byte_offset = 0"},
    {"CompositeHeadHasQuantization", "", "",
     "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)"},
    {"InvalidCompositionRule", "u", "",
     "invalid composition rule: 0x{0:02X} is permanently reserved"},
    {"ReservedCompositionRule", "u", "",
     "reserved composition rule: 0x{0:02X} is reserved for future specification versions"},
    {"PrivateCompositionRule", "u", "",
     "private composition rule: 0x{0:02X} is implementation-private and cannot be interpreted by this library"},
    {"InvalidCombineOp", "uu", "rule combine_op",
     "invalid combine_op 0x{1:02X} for composition rule 0x{0:02X}"},
    {"OpenCompositeReserved", "", "",
     "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
    {"InvalidMemberRole", "u", "",
     "invalid composite member_role: 0x{0:02X} (MUST be 0x00 correction or 0x01 base)"},
    {"CompositeMemberFlagMismatch", "ub", "rule has_flag",
     "composite member HAS_COMPOSITE_MEMBER presence ({1}) disagrees with composition rule 0x{0:02X}"},
    {"CompositeMemberCountMismatch", "uu", "declared actual",
     "composite member_count mismatch: head declared {0}, but {1} member(s) were supplied"},
    {"CompositeMemberMissingShard", "u", "index",
     "composite member {0} is missing a shard section (partition/overlay members MUST carry HAS_SHARD)"},
    {"CompositeMemberParentShapeMismatch", "u", "index",
     "composite member {0}: shard parent_shape does not equal the head's shape"},
    {"CompositeMemberTypeMismatch", "uuu", "index member head",
     "composite member {0}: decoded type 0x{1:02X} does not equal head type_tag 0x{2:02X}"},
    {"CompositeOverlayBaseNotFirst", "", "",
     "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base"},
    {"CompositeOverlayBaseNotSpanning", "", "",
     "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)"},
    {"CompositeOverlayEmpty", "", "",
     "overlay composite MUST have at least one member (the base); member_count = 0 is rejected"},
    {"CompositePartitionGap", "", "",
     "partition composite: member boxes do not exactly cover the head's index space (gap detected)"},
    {"CompositePartitionOverlap", "uu", "a b",
     "partition composite: member {0} and member {1} boxes overlap"},
    {"LayoutIsVirtual", "u", "layout_tag",
     "layout tag 0x{0:02X} is virtual (owns no data) and does not support element addressing"},
};

// A missing row would leave a null entry behind the array's declared size.
constexpr bool every_case_has_a_row() {
  for (const CaseInfo& c : kCases) {
    if (c.name == nullptr || c.text == nullptr) return false;
  }
  return true;
}
static_assert(every_case_has_a_row());
// Together with the array bound, LayoutIsVirtual must be one less than the row count.
static_assert(static_cast<std::size_t>(ErrorCode::LayoutIsVirtual) + 1 == kErrorCaseCount);

// Indexes by the code's numeric value, so correct names and templates depend on row order.
const CaseInfo& info(ErrorCode code) { return kCases[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view Error::name() const { return info(code_).name; }

void Error::display_to(std::string& out) const {
  const CaseInfo& c = info(code_);
  std::array<std::uint8_t, 4> magic{};
  // Four slots is the most any row needs; InvalidBlockSize's "uuuu" fills all four. The false
  // values are placeholders, and only the first n are passed.
  FormatArg args[4] = {false, false, false, false};
  std::size_t n = 0;
  std::size_t slot = 0;
  // slot advances only for numeric kinds, so text fields never shift the numbers.
  // ExtensionTypeFlagMismatch ("bus") reads nums_[0] as the bool, nums_[1] as the tag, then
  // static_text().
  for (const char* k = c.kinds; *k != '\0'; ++k) {
    switch (*k) {
      case 'u': args[n++] = FormatArg(nums_[slot++]); break;
      // Cast to int64 so that signed fields such as zero_point print with their sign.
      case 'i': args[n++] = FormatArg(static_cast<std::int64_t>(nums_[slot++])); break;
      case 'b': args[n++] = FormatArg(nums_[slot++] != 0); break;
      case 's': args[n++] = FormatArg(static_text()); break;
      case 't': args[n++] = FormatArg(std::string_view(text_)); break;
      case 'm':
        // Four bytes are packed into one slot, byte j in bits 8j to 8j+7, so the low byte prints
        // first: 0x04030201 gives 01 02 03 04.
        for (std::size_t j = 0; j < 4; ++j) magic[j] = static_cast<std::uint8_t>(nums_[slot] >> (8 * j));
        ++slot;
        args[n++] = FormatArg(ByteList{magic});
        break;
    }
  }
  // The template's positional placeholders index into these first n arguments.
  format_to(out, c.text, std::span<const FormatArg>(args, n));
}

std::string Error::display() const {
  std::string out;
  display_to(out);
  return out;
}

// slot is captured by reference and advanced per numeric field, so the callback must be called
// once per kind, in kinds order. Numbers print in decimal, bools as true or false, and text
// quoted.
std::string Error::debug() const {
  const CaseInfo& c = info(code_);
  std::size_t slot = 0;
  return debug_case(c.name, c.kinds, c.field_names, [&](std::string& out, char kind) {
    switch (kind) {
      case 'u': out.append(format("{}", nums_[slot++])); break;
      case 'i': out.append(format("{}", static_cast<std::int64_t>(nums_[slot++]))); break;
      case 'b': out.append(nums_[slot++] != 0 ? "true" : "false"); break;
      case 's': quote_to(out, static_text()); break;
      case 't': quote_to(out, text_); break;
      case 'm': {
        std::array<std::uint8_t, 4> b{};
        for (std::size_t j = 0; j < 4; ++j) b[j] = static_cast<std::uint8_t>(nums_[slot] >> (8 * j));
        ++slot;
        // Bytes 1, 2, 3 and 4 give "[1, 2, 3, 4]", in decimal, unlike display's hex.
        out.append(format("[{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
        break;
      }
    }
  });
}

}  // namespace tervox::core
