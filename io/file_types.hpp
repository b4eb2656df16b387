#pragma once

// The container file's fixed parts: header and trailer layouts, header flags, the metadata
// value type, the writer options and the index entry. Every integer in the file is
// little-endian; every offset is absolute from the start of the file.
//
// File order: 64-byte header, tensor records (from offset 64), optional key-value section
// (then zeros to a multiple of 8), index section, 40-byte trailer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace tervox::io {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kTrailerSize = 40;
inline constexpr std::uint8_t kContainerVersion = 1;

inline constexpr std::uint32_t kUnassignedFlag = 0x01;  // never written, accepted, no effect
inline constexpr std::uint32_t kIndexSorted = 0x02;     // index entries in ascending name order
inline constexpr std::uint32_t kHasIndexCrc = 0x04;     // the trailer's index_crc is valid
inline constexpr std::uint32_t kKnownHeaderFlags = 0x07;

inline constexpr std::uint32_t kDefaultDataBufferAlignment = 4096;
inline constexpr std::uint32_t kMinDataBufferAlignment = 4096;
inline constexpr std::uint32_t kMaxDataBufferAlignment = 2097152;

// Names and keys carry a u16 length.
inline constexpr std::size_t kMaxNameLength = 65535;

// Header fields the reader uses. Bytes 9-11 and 20-63 (header_length 64, the all-ones
// sentinel, reserved zeros) are written but never read.
struct FileHeader {
  std::uint8_t container_version = kContainerVersion;
  std::uint32_t header_flags = kHasIndexCrc;
  std::uint32_t data_buffer_alignment = kDefaultDataBufferAlignment;

  [[nodiscard]] std::array<std::byte, kHeaderSize> encode() const;
  // Errors, in check order: InvalidFileMagic, UnsupportedContainerVersion (above 1; 0 is
  // accepted), ReservedHeaderFlagBitsSet (any bit above bit 2).
  [[nodiscard]] static Result<FileHeader> parse(std::span<const std::byte, kHeaderSize> bytes);
};

struct FileTrailer {
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
  std::uint64_t kv_offset = 0;  // 0 when there is no key-value section
  std::uint32_t kv_length = 0;  // without the fill; 0 when there is none
  std::uint32_t index_crc = 0;  // CRC-32C of the index section

  [[nodiscard]] std::array<std::byte, kTrailerSize> encode() const;
  // Errors: InvalidTrailerMagic when the last 4 bytes are not "TVOX". Nothing else is checked.
  [[nodiscard]] static Result<FileTrailer> parse(std::span<const std::byte, kTrailerSize> bytes);
};

class KvValue;

// The elements of an array value. An array built in memory holds any values (the writer checks
// them when it encodes); an array read from a file holds one packed list of its element kind,
// so a large array costs about its wire size in memory instead of a whole value per element
// (a bool takes one bit).
class KvArray {
 public:
  using Items = std::vector<KvValue>;
  // Alternatives in element kind order: String, I64, U64, F64, Bool, Bytes.
  using Packed = std::variant<std::vector<std::string>, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                              std::vector<double>, std::vector<bool>, std::vector<std::vector<std::byte>>>;

  KvArray();
  KvArray(Items items);  // NOLINT: an item list is an array
  KvArray(std::initializer_list<KvValue> items);
  explicit KvArray(Packed packed);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Element i as a value of its own.
  [[nodiscard]] KvValue element(std::size_t i) const;
  // The items of a built array; null for a packed one.
  [[nodiscard]] const Items* items() const { return std::get_if<Items>(&elements_); }
  [[nodiscard]] const Packed* packed() const { return std::get_if<Packed>(&elements_); }

  // Element by element, whatever the form.
  friend bool operator==(const KvArray& a, const KvArray& b);

 private:
  std::variant<Items, Packed> elements_;
};

// One metadata value. The wire value_tag of a kind is its position plus one.
class KvValue {
 public:
  enum class Kind : std::uint8_t { String, I64, U64, F64, Bool, Bytes, Array };
  using Bytes = std::vector<std::byte>;
  using Array = KvArray;
  // Alternatives in Kind order.
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Bytes, Array>;

  KvValue() = default;  // an empty string
  explicit KvValue(Variant value) : value_(std::move(value)) {}

  [[nodiscard]] static KvValue string(std::string v) { return KvValue(Variant(std::in_place_index<0>, std::move(v))); }
  [[nodiscard]] static KvValue i64(std::int64_t v) { return KvValue(Variant(std::in_place_index<1>, v)); }
  [[nodiscard]] static KvValue u64(std::uint64_t v) { return KvValue(Variant(std::in_place_index<2>, v)); }
  [[nodiscard]] static KvValue f64(double v) { return KvValue(Variant(std::in_place_index<3>, v)); }
  [[nodiscard]] static KvValue boolean(bool v) { return KvValue(Variant(std::in_place_index<4>, v)); }
  [[nodiscard]] static KvValue bytes(Bytes v) { return KvValue(Variant(std::in_place_index<5>, std::move(v))); }
  [[nodiscard]] static KvValue array(Array v) { return KvValue(Variant(std::in_place_index<6>, std::move(v))); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] std::uint8_t value_tag() const { return static_cast<std::uint8_t>(value_.index() + 1); }
  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] Variant& value() { return value_; }

  // F64 values compare as IEEE numbers (a NaN is unequal to itself).
  friend bool operator==(const KvValue& a, const KvValue& b) { return a.value_ == b.value_; }

 private:
  Variant value_;
};

using KvPair = std::pair<std::string, KvValue>;

struct FileWriterOptions {
  std::uint32_t data_buffer_alignment = kDefaultDataBufferAlignment;
  bool sort_index = false;

  // Errors: InvalidFrameHeader "data_buffer_alignment {} is invalid (must be a power of two in
  // [4096, 2097152])".
  [[nodiscard]] Result<void> validate() const;
};

// One index entry, as the index parser reads it and as the writer records it.
struct IndexEntry {
  std::string name;
  std::uint64_t descriptor_offset = 0;
  std::uint32_t descriptor_length = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;  // written and parsed, used by no reader

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};
using InternalEntry = IndexEntry;

// The next multiple of `alignment` from `position` (position itself when it is one). An
// alignment of 0 or 1 needs no fill. nullopt when the result does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> align_up(std::uint64_t position, std::uint64_t alignment);

}  // namespace tervox::io
