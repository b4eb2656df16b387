/*
 * Encodes and parses the container's key-value and index sections in memory, little-endian
 * throughout. Encoders append into a std::vector<std::byte> through core::ByteWriter. The
 * key-value encoder recurses through encode_payload_unchecked for array elements, and
 * encode_kv_payload rolls the output back on failure. Parsers walk the input with SectionReader,
 * which checks each fixed field and slice against the bytes left and names the field that did not
 * fit. Both parsers reject empty, non-UTF-8 or repeated names, track them as views into the input,
 * and cap each reservation by what the remaining bytes could hold rather than by the declared
 * count.
 */
#include "io/file_sections.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/bytes.hpp"
#include "core/format.hpp"
#include "core/try.hpp"
#include "io/internal/keyed_hash.hpp"
#include "io/internal/utf8.hpp"

namespace tervox::io {
namespace {

// Limit of every u32 length or count field; encoders refuse larger sizes rather than letting the
// cast truncate them.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Of the 34 fixed bytes, 2 are the name length and 32 the fields after the name; used only to cap
// the entry reservation, so 35 bytes left after the count reserve one entry.
constexpr std::size_t kMinIndexEntry = 35;  // 34 fixed bytes and a name of at least one byte
// Caps the pair reservation: a count of 4294967295 with 5 bytes left reserves one pair.
constexpr std::size_t kMinPair = 5;         // u16 length, one key byte, tag, one payload byte

// Every format failure goes through this, so its display reads "invalid frame header: " followed
// by the text.
std::unexpected<Error> frame_error(std::string text) {
  return std::unexpected(Error::invalid_frame_header(std::move(text)));
}

// Bounded reads over one section; each failure names the field that did not fit.
class SectionReader {
 public:
  SectionReader(std::span<const std::byte> bytes, std::size_t position) : bytes_(bytes), pos_(position) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  // Clamped to 0 when pos_ lies past the end, as a caller-given start position can, so every read
  // then fails instead of wrapping the subtraction.
  [[nodiscard]] std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

  // Each read delegates to fixed(); i64 and f64 reuse the u64 text, as the header's error list
  // documents.
  [[nodiscard]] Result<std::uint16_t> u16() { return fixed<std::uint16_t>("truncated field (u16)"); }
  [[nodiscard]] Result<std::uint32_t> u32() { return fixed<std::uint32_t>("truncated field (u32)"); }
  [[nodiscard]] Result<std::uint64_t> u64() { return fixed<std::uint64_t>("truncated field (u64)"); }
  [[nodiscard]] Result<std::int64_t> i64() { return fixed<std::int64_t>("truncated field (u64)"); }
  [[nodiscard]] Result<double> f64() { return fixed<double>("truncated field (u64)"); }
  // A single byte reports the slice text, which is what a missing bool byte or element tag
  // surfaces.
  [[nodiscard]] Result<std::uint8_t> u8() { return fixed<std::uint8_t>("truncated byte slice"); }

  // n is compared as a u64 before narrowing, so a length beyond size_t cannot pass the check after
  // truncation; on failure the position stays where it was.
  [[nodiscard]] Result<std::span<const std::byte>> slice(std::uint64_t n) {
    if (n > remaining()) return frame_error("truncated byte slice");
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  // Reads one T of sizeof(T) bytes through core::load_le and advances past it; on a short buffer
  // returns the given text without moving.
  template <class T>
  Result<T> fixed(const char* what) {
    if (sizeof(T) > remaining()) return frame_error(what);
    const T v = core::load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::byte> bytes_;
  std::size_t pos_;
};

// Reinterprets the bytes as chars without copying; the view is valid only while the bytes it
// points into are.
std::string_view as_text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Smallest payload of one array element of this tag, for capping reservations; 0 for a tag
// that fails on its first element anyway.
std::size_t min_payload(std::uint8_t tag) {
  // Tags 1 and 6 need at least their u32 length prefix, tags 2 to 4 a full 8-byte value, and tag 5
  // one bool byte.
  switch (tag) {
    case 1: return 4;
    case 2:
    case 3:
    case 4: return 8;
    case 5: return 1;
    case 6: return 4;
    default: return 0;
  }
}

// An empty packed list for element tag 1 to 6 (any other tag: the bytes list).
KvArray::Packed packed_list(std::uint8_t tag) {
  switch (tag) {
    // The alternative index is the tag less one, the inverse of the encoder's index() + 1; tag 0
    // falls to the bytes list, which stays empty because its first element fails.
    case 1: return KvArray::Packed(std::in_place_index<0>);
    case 2: return KvArray::Packed(std::in_place_index<1>);
    case 3: return KvArray::Packed(std::in_place_index<2>);
    case 4: return KvArray::Packed(std::in_place_index<3>);
    case 5: return KvArray::Packed(std::in_place_index<4>);
    default: return KvArray::Packed(std::in_place_index<5>);
  }
}

// `too_long` is the refusal's template, filled with the length and the u32 maximum.
Result<void> put_length(core::ByteWriter& w, std::size_t n, const char* too_long) {
  // A 4294967296-byte string fails here with "KV string of 4294967296 bytes exceeds the maximum of
  // 4294967295" before anything is written.
  if (n > kU32Max) return frame_error(core::format(too_long, n, kU32Max));
  w.put_u32(static_cast<std::uint32_t>(n));
  return {};
}

// Writes a payload without its own tag and can leave partial bytes behind on failure, which
// encode_kv_payload removes; array elements recurse into the same vector, each call with its own
// writer.
Result<void> encode_payload_unchecked(const KvValue& value, std::vector<std::byte>& out) {
  core::ByteWriter w(out);
  switch (value.kind()) {
    case KvValue::Kind::String: {
      const auto& s = std::get<std::string>(value.value());
      TERVOX_CHECK(put_length(w, s.size(), "KV string of {} bytes exceeds the maximum of {}"));
      w.put_bytes(as_bytes(s));
      return {};
    }
    case KvValue::Kind::I64: w.put_i64(std::get<std::int64_t>(value.value())); return {};
    case KvValue::Kind::U64: w.put_u64(std::get<std::uint64_t>(value.value())); return {};
    case KvValue::Kind::F64: w.put_f64(std::get<double>(value.value())); return {};
    case KvValue::Kind::Bool: w.put_u8(std::get<bool>(value.value()) ? 1 : 0); return {};
    case KvValue::Kind::Bytes: {
      const auto& b = std::get<KvValue::Bytes>(value.value());
      TERVOX_CHECK(put_length(w, b.size(), "KV byte string of {} bytes exceeds the maximum of {}"));
      w.put_bytes(b);
      return {};
    }
    case KvValue::Kind::Array: {
      const auto& array = std::get<KvValue::Array>(value.value());
      if (array.empty()) return frame_error("KV array must not be empty");
      // An item list is checked element by element: the first kind must not be Array and the rest
      // must match it, which also rules out arrays after the first; the element tag is taken from
      // the first element.
      if (const KvArray::Items* items = array.items()) {
        const auto& a = *items;
        const KvValue::Kind first = a.front().kind();
        if (first == KvValue::Kind::Array) return frame_error("KV array elements must not be arrays");
        for (std::size_t i = 1; i < a.size(); ++i)
          if (a[i].kind() != first) return frame_error("KV array elements must all have the same type");
        w.put_u8(a.front().value_tag());
        TERVOX_CHECK(put_length(w, a.size(), "KV array of {} elements exceeds the maximum of {}"));
        for (const KvValue& e : a) TERVOX_CHECK(encode_payload_unchecked(e, out));
        return {};
      }
      // A packed array holds one element kind by construction.
      w.put_u8(static_cast<std::uint8_t>(array.packed()->index() + 1));
      TERVOX_CHECK(put_length(w, array.size(), "KV array of {} elements exceeds the maximum of {}"));
      for (std::size_t i = 0; i < array.size(); ++i) TERVOX_CHECK(encode_payload_unchecked(array.element(i), out));
      return {};
    }
  }
  return {};
}

}  // namespace

// Checks keys in list order and stops at the first failure, testing empty before length and length
// before duplicates; seen holds views into the pairs' own strings.
Result<void> validate_kv_keys(std::span<const KvPair> pairs) {
  internal::NameViewSet seen;
  for (const auto& [key, value] : pairs) {
    if (key.empty()) return std::unexpected(Error::empty_kv_key());
    if (key.size() > kMaxNameLength) return std::unexpected(Error::kv_key_too_long(key.size()));
    if (!seen.insert(key).second) return std::unexpected(Error::duplicate_kv_key(key));
  }
  return {};
}

Result<void> encode_kv_payload(const KvValue& value, std::vector<std::byte>& out) {
  const std::size_t start = out.size();
  auto r = encode_payload_unchecked(value, out);
  if (!r) out.resize(start);  // a failure deep in an array leaves nothing behind
  return r;
}

Result<std::vector<std::byte>> encode_kv_section(std::span<const KvPair> pairs) {
  // The pair count must fit the u32 count field before anything is written.
  if (pairs.size() > kU32Max)
    return frame_error(core::format("KV section of {} pairs exceeds the maximum of {}", pairs.size(), kU32Max));
  std::vector<std::byte> out;
  core::ByteWriter w(out);
  w.put_u32(static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    // Key length is not checked here; the u16 cast relies on the precondition that
    // validate_kv_keys has passed.
    w.put_u16(static_cast<std::uint16_t>(key.size()));
    w.put_bytes(as_bytes(key));
    w.put_u8(value.value_tag());
    // Each value goes through encode_kv_payload, so a failing value leaves no partial bytes, and
    // the error returns at once.
    TERVOX_CHECK(encode_kv_payload(value, out));
  }
  // The total size is checked last, once every pair is written, since the length that records it
  // is a u32.
  if (out.size() > kU32Max)
    return frame_error(core::format("KV section of {} bytes exceeds the maximum of {}", out.size(), kU32Max));
  return out;
}

std::vector<std::byte> encode_index_section(std::span<const IndexEntry> entries) {
  // The exact size is 8 for the count plus 34 fixed bytes and the name per entry; one entry "w"
  // gives 8 + 34 + 1 = 43.
  std::size_t total = 8;
  for (const IndexEntry& e : entries) total += 34 + e.name.size();
  std::vector<std::byte> out;
  out.reserve(total);
  core::ByteWriter w(out);
  w.put_u64(entries.size());
  for (const IndexEntry& e : entries) {
    // The u16 cast is unchecked; the header requires names of 1 to 65535 bytes.
    w.put_u16(static_cast<std::uint16_t>(e.name.size()));
    w.put_bytes(as_bytes(e.name));
    w.put_u64(e.descriptor_offset);
    w.put_u32(e.descriptor_length);
    w.put_u64(e.data_offset);
    w.put_u64(e.data_length);
    // The reserved word is always written as zero.
    w.put_u32(0);
  }
  return out;
}

Result<std::vector<IndexEntry>> parse_index(std::span<const std::byte> bytes) {
  SectionReader r(bytes, 0);
  // The loop runs on this u64 count directly, so an oversized count ends in a truncation error
  // once the bytes run out.
  TERVOX_TRY(const std::uint64_t count, r.u64());
  std::vector<IndexEntry> entries;
  // A count larger than the bytes can hold runs into a truncation below; never reserve for it.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining() / kMinIndexEntry)));
  internal::NameViewSet seen;  // views into `bytes`, which outlive the parse
  for (std::uint64_t i = 0; i < count; ++i) {
    TERVOX_TRY(const std::uint16_t name_length, r.u16());
    // Checked before the slice, so an empty name is reported even when the bytes after it are cut.
    if (name_length == 0) return std::unexpected(Error::empty_tensor_name());
    TERVOX_TRY(const auto name, r.slice(name_length));
    if (!internal::is_valid_utf8(name)) return frame_error("tensor name is not valid UTF-8");
    // The error takes a copy of the name, because the view points into the caller's bytes.
    if (!seen.insert(as_text(name)).second) return std::unexpected(Error::duplicate_tensor_name(std::string(as_text(name))));
    IndexEntry e;
    // Fields are read straight into the entry in section order; a cut field returns before the
    // name is copied.
    TERVOX_TRY(e.descriptor_offset, r.u64());
    TERVOX_TRY(e.descriptor_length, r.u32());
    TERVOX_TRY(e.data_offset, r.u64());
    TERVOX_TRY(e.data_length, r.u64());
    // Read only to require its four bytes; its value is not checked.
    TERVOX_TRY(const std::uint32_t reserved, r.u32());
    (void)reserved;
    e.name.assign(as_text(name));
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<KvValue> parse_kv_value(std::uint8_t value_tag, std::span<const std::byte> bytes, std::size_t& position,
                               KvValues values) {
  // CheckOnly still validates every byte but skips copying strings, byte strings and array
  // elements; scalars are built in either mode.
  const bool keep = values == KvValues::Keep;
  // Reads through a local reader and writes position back only on success, so a failure leaves the
  // caller's position unchanged.
  SectionReader r(bytes, position);
  KvValue value;
  switch (value_tag) {
    case 1: {
      TERVOX_TRY(const std::uint32_t n, r.u32());
      TERVOX_TRY(const auto s, r.slice(n));
      if (!internal::is_valid_utf8(s)) return frame_error("KV string is not valid UTF-8");
      if (keep) value = KvValue::string(std::string(as_text(s)));
      break;
    }
    case 2: {
      TERVOX_TRY(const std::int64_t v, r.i64());
      value = KvValue::i64(v);
      break;
    }
    case 3: {
      TERVOX_TRY(const std::uint64_t v, r.u64());
      value = KvValue::u64(v);
      break;
    }
    case 4: {
      TERVOX_TRY(const double v, r.f64());
      value = KvValue::f64(v);
      break;
    }
    case 5: {
      TERVOX_TRY(const std::uint8_t b, r.u8());
      // Only 0 and 1 are accepted; any other byte is shown in hex, such as 0x02.
      if (b > 1) return frame_error(core::format("invalid KV bool byte 0x{:02X}", b));
      value = KvValue::boolean(b == 1);
      break;
    }
    case 6: {
      TERVOX_TRY(const std::uint32_t n, r.u32());
      TERVOX_TRY(const auto b, r.slice(n));
      if (keep) value = KvValue::bytes(KvValue::Bytes(b.begin(), b.end()));
      break;
    }
    case 7: {
      TERVOX_TRY(const std::uint8_t element_tag, r.u8());
      // Element tags 0 to 6 pass; 7 (nested arrays) and above are refused before the count is
      // read.
      if (element_tag >= 7) return frame_error(core::format("invalid KV array element tag 0x{:02X}", element_tag));
      TERVOX_TRY(const std::uint32_t count, r.u32());
      // Elements advance a copy of the position, so position moves only once the whole array has
      // parsed.
      std::size_t at = r.position();
      const std::size_t min = min_payload(element_tag);
      // Elements are packed by kind: the packed alternative's index is the tag less one. Tag 0
      // fails on its first element; with none it is an empty array.
      KvArray::Packed packed = packed_list(element_tag);
      // Reserves min(count, remaining / min): 4294967295 bools with 2 bytes left reserve 2. Tag 0
      // and CheckOnly reserve nothing.
      const std::size_t room = min == 0 || !keep ? 0 : std::min<std::size_t>(count, r.remaining() / min);
      std::visit([&](auto& list) { list.reserve(room); }, packed);
      for (std::uint32_t i = 0; i < count; ++i) {
        // Each element recurses with the element tag, so element errors are the scalar ones; tag 0
        // gives "unknown KV value tag 0x00".
        TERVOX_TRY(KvValue e, parse_kv_value(element_tag, bytes, at, values));
        if (!keep) continue;
        std::visit(
            [&](auto& list) {
              using Element = typename std::decay_t<decltype(list)>::value_type;
              // The element holds the list's value_type (bool for the bool list) because every
              // element was parsed with the same tag.
              list.push_back(std::move(std::get<Element>(e.value())));
            },
            packed);
      }
      position = at;
      // Under CheckOnly the default value returns and no array is built.
      if (!keep) return value;
      return KvValue::array(KvArray(std::move(packed)));
    }
    default: return frame_error(core::format("unknown KV value tag 0x{:02X}", value_tag));
  }
  position = r.position();
  return value;
}

Result<std::vector<KvPair>> parse_kv(std::span<const std::byte> bytes, KvValues values) {
  SectionReader r(bytes, 0);
  TERVOX_TRY(const std::uint32_t count, r.u32());
  std::vector<KvPair> pairs;
  // Reserves only when pairs are kept, capped at remaining / kMinPair.
  if (values == KvValues::Keep) pairs.reserve(std::min<std::size_t>(count, r.remaining() / kMinPair));
  internal::NameViewSet seen;
  std::size_t at = r.position();
  for (std::uint32_t i = 0; i < count; ++i) {
    // A fresh reader per pair starts where parse_kv_value left the previous value.
    SectionReader p(bytes, at);
    TERVOX_TRY(const std::uint16_t key_length, p.u16());
    if (key_length == 0) return std::unexpected(Error::empty_kv_key());
    TERVOX_TRY(const auto key, p.slice(key_length));
    if (!internal::is_valid_utf8(key)) return frame_error("KV key is not valid UTF-8");
    if (!seen.insert(as_text(key)).second) return std::unexpected(Error::duplicate_kv_key(std::string(as_text(key))));
    // Checked explicitly so a missing tag gets its own text rather than the u8 read's "truncated
    // byte slice".
    if (p.remaining() == 0) return frame_error("KV value tag missing");
    TERVOX_TRY(const std::uint8_t tag, p.u8());
    at = p.position();
    TERVOX_TRY(KvValue value, parse_kv_value(tag, bytes, at, values));
    // The key is copied only when kept; under CheckOnly the returned vector stays empty.
    if (values == KvValues::Keep) pairs.emplace_back(std::string(as_text(key)), std::move(value));
  }
  return pairs;
}

}  // namespace tervox::io
