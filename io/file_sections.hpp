#pragma once

// In-memory encoders and parsers of the container's key-value and index sections. Every
// failure text is the payload of an InvalidFrameHeader unless another case is named.
//
// Key-value section: u32 pair count; per pair a u16 key length (1..65535), the UTF-8 key,
// a u8 value_tag (1..7) and the payload: String/Bytes a u32 length and the bytes; I64, U64,
// F64 8 bytes; Bool 1 byte (0x00/0x01); Array a u8 element_tag (1..6), a u32 element count
// and the untagged payloads.
//
// Index section: u64 entry count; per entry a u16 name length (1..65535), the UTF-8 name,
// u64 descriptor_offset, u32 descriptor_length, u64 data_offset, u64 data_length, u32 reserved.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "io/error.hpp"
#include "io/file_types.hpp"

namespace tervox::io {

// Keys in list order; the first failure: EmptyKvKey, KvKeyTooLong (byte length),
// DuplicateKvKey (a copy of the key).
[[nodiscard]] Result<void> validate_kv_keys(std::span<const KvPair> pairs);

// The whole section; the keys must have passed validate_kv_keys. Errors: the first failing
// payload (encode_kv_payload); "KV section of {} pairs exceeds the maximum of 4294967295";
// "KV section of {} bytes exceeds the maximum of 4294967295" (kv_length is a u32).
[[nodiscard]] Result<std::vector<std::byte>> encode_kv_section(std::span<const KvPair> pairs);

// Appends one payload to `out`; on failure nothing is appended. Errors, in check order for an
// Array: "KV array must not be empty", "KV array elements must not be arrays", "KV array
// elements must all have the same type"; for any length above the u32 fields: "KV string of {}
// bytes exceeds the maximum of 4294967295", "KV byte string of {} bytes exceeds the maximum of
// 4294967295", "KV array of {} elements exceeds the maximum of 4294967295".
[[nodiscard]] Result<void> encode_kv_payload(const KvValue& value, std::vector<std::byte>& out);

// Entries in the given order, reserved words 0. Names must be 1 to 65535 bytes.
[[nodiscard]] std::vector<std::byte> encode_index_section(std::span<const IndexEntry> entries);

// Entries in section order; bytes after the last entry are ignored. Errors, in check order:
// "truncated field (u64)" (count); per entry "truncated field (u16)", EmptyTensorName,
// "truncated byte slice", "tensor name is not valid UTF-8", DuplicateTensorName, then
// "truncated field (u64)" / "(u32)" for each fixed field that does not fit.
[[nodiscard]] Result<std::vector<IndexEntry>> parse_index(std::span<const std::byte> bytes);

// What a parse of the key-value section keeps: every pair, or nothing (the section is checked
// as a whole, every failure the same, and no value is copied).
enum class KvValues : bool { Keep, CheckOnly };

// Pairs in section order (none with CheckOnly); bytes after the last pair are ignored. Errors, in check order:
// "truncated field (u32)" (count); per pair "truncated field (u16)", EmptyKvKey,
// "truncated byte slice", "KV key is not valid UTF-8", DuplicateKvKey, "KV value tag missing",
// then parse_kv_value's.
[[nodiscard]] Result<std::vector<KvPair>> parse_kv(std::span<const std::byte> bytes,
                                                   KvValues values = KvValues::Keep);

// One payload of kind `value_tag` at `position`, which advances past it on success. Errors:
// "unknown KV value tag 0x{:02X}"; String "truncated field (u32)", "truncated byte slice",
// "KV string is not valid UTF-8"; I64/U64/F64 "truncated field (u64)"; Bool "truncated byte
// slice", "invalid KV bool byte 0x{:02X}"; Bytes "truncated field (u32)", "truncated byte
// slice"; Array "truncated byte slice" (element_tag), "invalid KV array element tag 0x{:02X}"
// (7 or more), "truncated field (u32)" (count), then each element's.
[[nodiscard]] Result<KvValue> parse_kv_value(std::uint8_t value_tag, std::span<const std::byte> bytes,
                                             std::size_t& position, KvValues values = KvValues::Keep);

}  // namespace tervox::io
