/*
 * Tests the section encoders and parsers with gtest: worked byte layouts, round trips of every
 * value kind and index field, and table-driven parse cases that pin the exact display text of each
 * failure. Inputs are built byte by byte with bytes() and concat(), and frame() turns any result
 * into "ok" or its error display, so cases compare as strings. Most cases take a valid section and
 * cut or alter one field, so that only one check can fail; the parameterized suites name each case
 * from ParseCase::name.
 */
#include "io/file_sections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace tervox::io {
namespace {

using Bytes = std::vector<std::byte>;

// Each int becomes one byte, so characters such as 'k' go in as their code values.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Joins the parts in order, used to glue a valid prefix to the field under test.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two overloads, so Result<void> and valued results reduce to the same string form.
std::string frame(const Result<void>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string frame(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// The key-value section of one pair "k" = Bool true: 9 bytes.
TEST(KvSection, WorkedLayout) {
  // Expected 9 bytes: u32 count 1 (1,0,0,0), u16 key length 1 (1,0), 'k', tag 5 for Bool and
  // payload byte 1.
  const std::vector<KvPair> pairs = {{"k", KvValue::boolean(true)}};
  auto b = encode_kv_section(pairs);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, bytes({1, 0, 0, 0, 1, 0, 'k', 5, 1}));
  auto back = parse_kv(*b);
  ASSERT_TRUE(back);
  // Parsing the encoded bytes must give back the same pairs.
  EXPECT_EQ(*back, pairs);
}

TEST(KvSection, EveryKindRoundTrips) {
  // One pair per kind, with a negative value, high bits and a tiny f64 to catch byte-order or
  // width slips; the string array holds an empty string, which is allowed because only arrays must
  // be non-empty.
  const std::vector<KvPair> pairs = {
      {"s", KvValue::string("h\xC3\xA9")},
      {"i", KvValue::i64(-0x0123456789ABCDEF)},
      {"u", KvValue::u64(0xFEDCBA9876543210)},
      {"f", KvValue::f64(-2.5e-300)},
      {"b", KvValue::boolean(false)},
      {"y", KvValue::bytes(bytes({0, 0xFF, 7}))},
      {"a", KvValue::array({KvValue::string("x"), KvValue::string("")})},
      {"an", KvValue::array({KvValue::u64(1), KvValue::u64(2)})},
  };
  auto b = encode_kv_section(pairs);
  ASSERT_TRUE(b);
  auto back = parse_kv(*b);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, pairs);
  // Exact bytes of the array payload: element_tag 3, count 2, two u64.
  Bytes payload;
  ASSERT_TRUE(encode_kv_payload(pairs[7].second, payload));
  // 21 bytes: element tag 3 for U64, u32 count 2, then two 8-byte little-endian values with no
  // per-element tag.
  EXPECT_EQ(payload, bytes({3, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

// Arrays read back are packed by element kind (a bool array one bit an element), and encode
// again to the same bytes.
TEST(KvSection, ArraysReadBackArePacked) {
  KvArray::Items bools;
  // Every third element is true, giving a mixed pattern across 100000 elements.
  for (int i = 0; i < 100000; ++i) bools.push_back(KvValue::boolean(i % 3 == 0));
  const std::vector<KvPair> pairs = {
      {"bools", KvValue::array(bools)},
      {"texts", KvValue::array({KvValue::string("a"), KvValue::string("bc")})},
      {"signed", KvValue::array({KvValue::i64(-1)})},
      {"unsigned", KvValue::array({KvValue::u64(1)})},
      {"floats", KvValue::array({KvValue::f64(0.5)})},
      {"blobs", KvValue::array({KvValue::bytes(bytes({1, 2}))})},
  };
  auto b = encode_kv_section(pairs);
  ASSERT_TRUE(b);
  auto back = parse_kv(*b);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, pairs);
  // The expected packed alternative for each pair in declaration order, each the element's tag
  // less one.
  const std::size_t packed_kind[] = {4, 0, 1, 2, 3, 5};  // Bool, String, I64, U64, F64, Bytes
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& array = std::get<KvValue::Array>((*back)[k].second.value());
    ASSERT_NE(array.packed(), nullptr) << pairs[k].first;
    EXPECT_EQ(array.packed()->index(), packed_kind[k]) << pairs[k].first;
  }
  // The bool array must come back at full length in its bool vector.
  EXPECT_EQ(std::get<std::vector<bool>>(*std::get<KvValue::Array>((*back)[0].second.value()).packed()).size(), 100000u);
  // Re-encoding the packed arrays must give the original bytes, so the packed path's tag and
  // payloads match the item-list path.
  EXPECT_EQ(encode_kv_section(*back), b);
}

TEST(KvSection, NanSurvivesAsBits) {
  // NaN compares unequal to itself, so the check compares 64-bit patterns, which the f64 payload
  // must carry unchanged.
  const double nan = std::nan("0x5");
  auto b = encode_kv_section(std::vector<KvPair>{{"n", KvValue::f64(nan)}});
  auto back = parse_kv(*b);
  ASSERT_TRUE(back);
  const double got = std::get<double>((*back)[0].second.value());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(nan));
}

struct ArrayRule {
  KvValue value;
  const char* text;
};

TEST(KvPayload, ArrayRulesAppendNothing) {
  // The last rule has an I64 first element and an Array second, so the same-type check catches it
  // rather than the nested-array check.
  const ArrayRule rules[] = {
      {KvValue::array({}), "invalid frame header: KV array must not be empty"},
      {KvValue::array({KvValue::array({KvValue::i64(1)})}), "invalid frame header: KV array elements must not be arrays"},
      {KvValue::array({KvValue::i64(1), KvValue::u64(2)}),
       "invalid frame header: KV array elements must all have the same type"},
      {KvValue::array({KvValue::i64(1), KvValue::array({})}),
       "invalid frame header: KV array elements must all have the same type"},
  };
  for (const auto& rule : rules) {
    // A sentinel byte already in out shows that a failure truncates back to it rather than
    // clearing out or leaving partial bytes.
    Bytes out = bytes({0xAA});
    EXPECT_EQ(frame(encode_kv_payload(rule.value, out)), rule.text);
    EXPECT_EQ(out, bytes({0xAA}));
  }
  // Inside a whole section, the second pair's error surfaces unchanged.
  const std::vector<KvPair> pairs = {{"a", KvValue::i64(1)}, {"b", KvValue::array({})}};
  EXPECT_EQ(frame(encode_kv_section(pairs)), "invalid frame header: KV array must not be empty");
}

TEST(KvKeys, FirstFailureInListOrder) {
  // Builds pairs with the given keys in order, each with a Bool true value.
  auto check = [](std::vector<std::string> keys) {
    std::vector<KvPair> pairs;
    for (auto& k : keys) pairs.emplace_back(std::move(k), KvValue::boolean(true));
    return validate_kv_keys(pairs);
  };
  EXPECT_TRUE(check({"a", "b"}));
  EXPECT_EQ(check({"a", "", "a"}).error(), Error::empty_kv_key());
  EXPECT_EQ(check({"a", "b", "a"}).error(), Error::duplicate_kv_key("a"));
  // The over-long first key fails before the empty second key is reached, because checking stops
  // at the first failing key.
  EXPECT_EQ(check({std::string(65536, 'k'), ""}).error(), Error::kv_key_too_long(65536));
  // 65535 bytes passes, so the limit lies between it and 65536.
  EXPECT_TRUE(check({std::string(65535, 'k')}));
}

struct ParseCase {
  const char* name;
  Bytes section;
  const char* result;  // "ok" or the display text
};

class KvParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KvParse, Result) { EXPECT_EQ(frame(parse_kv(GetParam().section)), GetParam().result); }

const Bytes kOnePair = bytes({1, 0, 0, 0, 1, 0, 'k'});  // count 1, key "k"; tag and payload follow

// Cases run through parse_kv in Keep mode. ArrayTag0 fails inside the recursive element parse;
// ArrayHugeCount declares 4294967295 bools with two present, reserves 2 and fails on the third
// read; HugePairCount parses one pair, then finds no u16 for the second.
INSTANTIATE_TEST_SUITE_P(
    All, KvParse,
    ::testing::Values(
        ParseCase{"Empty", {}, "invalid frame header: truncated field (u32)"},
        ParseCase{"ZeroPairsThenJunk", bytes({0, 0, 0, 0, 9, 9}), "ok"},
        ParseCase{"KeyLengthCut", bytes({1, 0, 0, 0, 1}), "invalid frame header: truncated field (u16)"},
        ParseCase{"EmptyKey", bytes({1, 0, 0, 0, 0, 0}), "KV key must not be empty"},
        ParseCase{"KeyCut", bytes({1, 0, 0, 0, 2, 0, 'k'}), "invalid frame header: truncated byte slice"},
        ParseCase{"KeyNotUtf8", bytes({1, 0, 0, 0, 1, 0, 0xC0, 5, 1}),
                  "invalid frame header: KV key is not valid UTF-8"},
        ParseCase{"DuplicateKey", concat({bytes({2, 0, 0, 0, 1, 0, 'k', 5, 1}), bytes({1, 0, 'k', 5, 0})}),
                  "duplicate KV key: \"k\""},
        ParseCase{"TagMissing", kOnePair, "invalid frame header: KV value tag missing"},
        ParseCase{"UnknownTag0", concat({kOnePair, bytes({0})}), "invalid frame header: unknown KV value tag 0x00"},
        ParseCase{"UnknownTag8", concat({kOnePair, bytes({8})}), "invalid frame header: unknown KV value tag 0x08"},
        ParseCase{"BoolMissing", concat({kOnePair, bytes({5})}), "invalid frame header: truncated byte slice"},
        ParseCase{"BoolTwo", concat({kOnePair, bytes({5, 2})}), "invalid frame header: invalid KV bool byte 0x02"},
        ParseCase{"StringLengthCut", concat({kOnePair, bytes({1, 3, 0})}), "invalid frame header: truncated field (u32)"},
        ParseCase{"StringCut", concat({kOnePair, bytes({1, 3, 0, 0, 0, 'a'})}),
                  "invalid frame header: truncated byte slice"},
        ParseCase{"StringNotUtf8", concat({kOnePair, bytes({1, 3, 0, 0, 0, 0xED, 0xA0, 0x80})}),
                  "invalid frame header: KV string is not valid UTF-8"},
        ParseCase{"I64Cut", concat({kOnePair, bytes({2, 1, 2, 3, 4, 5, 6, 7})}),
                  "invalid frame header: truncated field (u64)"},
        ParseCase{"F64Cut", concat({kOnePair, bytes({4})}), "invalid frame header: truncated field (u64)"},
        ParseCase{"BytesCut", concat({kOnePair, bytes({6, 2, 0, 0, 0, 1})}),
                  "invalid frame header: truncated byte slice"},
        ParseCase{"ArrayTagMissing", concat({kOnePair, bytes({7})}), "invalid frame header: truncated byte slice"},
        ParseCase{"ArrayTag7", concat({kOnePair, bytes({7, 7, 0, 0, 0, 0})}),
                  "invalid frame header: invalid KV array element tag 0x07"},
        ParseCase{"ArrayTag0Empty", concat({kOnePair, bytes({7, 0, 0, 0, 0, 0})}), "ok"},
        ParseCase{"ArrayTag0", concat({kOnePair, bytes({7, 0, 1, 0, 0, 0})}),
                  "invalid frame header: unknown KV value tag 0x00"},
        ParseCase{"ArrayCountCut", concat({kOnePair, bytes({7, 5, 1, 0})}), "invalid frame header: truncated field (u32)"},
        // A count of 2^32 - 1 bools with two present runs out of bytes without reserving for the count.
        ParseCase{"ArrayHugeCount", concat({kOnePair, bytes({7, 5, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0})}),
                  "invalid frame header: truncated byte slice"},
        ParseCase{"HugePairCount", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'k', 5, 1}),
                  "invalid frame header: truncated field (u16)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KvParse, EmptyArrayOfAnyTagAndTrailingBytes) {
  // Element tag 0 with count 0 is accepted as an empty array, and the two trailing 0xEE bytes are
  // ignored.
  auto r = parse_kv(concat({kOnePair, bytes({7, 0, 0, 0, 0, 0, 0xEE, 0xEE})}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].second, KvValue::array({}));
}

TEST(KvValueParser, AdvancesPosition) {
  // 0xEE bytes mark both ends; from index 2 the u32 length is 2 and "hi" follows.
  const Bytes b = bytes({0xEE, 1, 2, 0, 0, 0, 'h', 'i', 0xEE});
  std::size_t at = 2;
  auto v = parse_kv_value(1, b, at);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, KvValue::string("hi"));
  // The position ends past 4 length bytes and 2 text bytes: 2 + 4 + 2 = 8.
  EXPECT_EQ(at, 8u);
  std::size_t at2 = 2;  // 7 bytes left, one short of a u64
  EXPECT_FALSE(parse_kv_value(3, b, at2));
  EXPECT_EQ(at2, 2u);  // unchanged on failure
}

// Index of one entry "w": descriptor at 64, L = 53 bytes, data at 4096, 16 bytes: 43 bytes.
TEST(IndexSection, WorkedLayout) {
  // Fields in order: name, descriptor_offset, descriptor_length, data_offset, data_length; the
  // total is 8 + 34 + 1 = 43 bytes.
  const std::vector<IndexEntry> entries = {{"w", 64, 53, 4096, 16}};
  const Bytes b = encode_index_section(entries);
  // 4096 is 0x1000, which gives the little-endian bytes 0, 0x10 for data_offset.
  EXPECT_EQ(b, bytes({1, 0, 0, 0, 0, 0, 0, 0,     // entry count
                      1, 0, 'w',                  // name
                      64, 0, 0, 0, 0, 0, 0, 0,    // descriptor_offset
                      53, 0, 0, 0,                // descriptor_length
                      0, 0x10, 0, 0, 0, 0, 0, 0,  // data_offset
                      16, 0, 0, 0, 0, 0, 0, 0,    // data_length
                      0, 0, 0, 0}));              // reserved
  auto back = parse_index(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
}

TEST(IndexSection, DistinctBitPatternsRoundTrip) {
  // Distinct byte values in each field expose swapped or reordered fields; the list also has a
  // name at the u16 maximum, a three-byte UTF-8 name and all-ones offset and length.
  const std::vector<IndexEntry> entries = {{"alpha", 0x0102030405060708, 0x090A0B0C, 0x1112131415161718, 0x2122232425262728},
                                           {std::string(65535, 'n'), 1, 2, 3, 4},
                                           {"\xE2\x82\xAC", ~std::uint64_t{0}, ~std::uint32_t{0}, 0, 0}};
  auto back = parse_index(encode_index_section(entries));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
  // An empty list encodes to the zero u64 count alone.
  EXPECT_EQ(encode_index_section({}), Bytes(8, std::byte{0}));
}

class IndexParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IndexParse, Result) { EXPECT_EQ(frame(parse_index(GetParam().section)), GetParam().result); }

// One valid 43-byte entry: name length at 8, name at 10, descriptor_offset at 11,
// descriptor_length at 19, data_offset at 23, data_length at 31, reserved at 39.
const Bytes kEntryW = encode_index_section(std::vector<IndexEntry>{{"w", 64, 53, 4096, 16}});
const Bytes kCountOne = bytes({1, 0, 0, 0, 0, 0, 0, 0});

// Returns the first n bytes of b; n must not exceed b.size().
Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Each Cut case keeps all but the last byte of its field, so 11 + 7 leaves 7 of
// descriptor_offset's 8 bytes. NameNotUtf8 pads 32 zero bytes so that only the UTF-8 check can
// fail. HugeCount declares 2^64 - 1 entries, reserves one and fails on the second entry's name
// length.
INSTANTIATE_TEST_SUITE_P(
    All, IndexParse,
    ::testing::Values(
        ParseCase{"Seven", Bytes(7, std::byte{0}), "invalid frame header: truncated field (u64)"},
        ParseCase{"EmptyIndex", Bytes(8, std::byte{0}), "ok"},
        ParseCase{"ZeroCountThenJunk", bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), "ok"},
        ParseCase{"NameLengthCut", concat({kCountOne, bytes({1})}), "invalid frame header: truncated field (u16)"},
        ParseCase{"EmptyName", concat({kCountOne, bytes({0, 0})}), "tensor name must not be empty"},
        ParseCase{"NameCut", concat({kCountOne, bytes({3, 0, 'a', 'b'})}), "invalid frame header: truncated byte slice"},
        ParseCase{"NameNotUtf8", concat({kCountOne, bytes({1, 0, 0xFF}), Bytes(32, std::byte{0})}),
                  "invalid frame header: tensor name is not valid UTF-8"},
        ParseCase{"DescriptorOffsetCut", cut(kEntryW, 11 + 7), "invalid frame header: truncated field (u64)"},
        ParseCase{"DescriptorLengthCut", cut(kEntryW, 19 + 3), "invalid frame header: truncated field (u32)"},
        ParseCase{"DataOffsetCut", cut(kEntryW, 23 + 7), "invalid frame header: truncated field (u64)"},
        ParseCase{"DataLengthCut", cut(kEntryW, 31 + 7), "invalid frame header: truncated field (u64)"},
        ParseCase{"ReservedCut", cut(kEntryW, 39 + 3), "invalid frame header: truncated field (u32)"},
        ParseCase{"Whole", kEntryW, "ok"},
        ParseCase{"TrailingBytes", concat({kEntryW, bytes({9, 9, 9})}), "ok"},
        ParseCase{"Duplicate",
                  encode_index_section(std::vector<IndexEntry>{{"a", 1, 2, 3, 4}, {"b", 1, 2, 3, 4}, {"a", 5, 6, 7, 8}}),
                  "duplicate tensor name: \"a\""},
        // 2^64 - 1 entries declared, one present: ends as truncated, reserving for at most one.
        ParseCase{"HugeCount", concat({Bytes(8, std::byte{0xFF}), Bytes(kEntryW.begin() + 8, kEntryW.end())}),
                  "invalid frame header: truncated field (u16)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Names, Boundaries) {
  // Valid: 4-byte max U+10FFFF; invalid: overlong "/", U+110000, lone continuation.
  auto one = [](Bytes name) {
    // Count 1, the name's u16 length, the name, then 32 zero bytes that exactly fill the fixed
    // fields after the name, so a valid name parses as "ok".
    Bytes sec = concat({kCountOne, bytes({static_cast<int>(name.size()), 0}), name, Bytes(32, std::byte{0})});
    return frame(parse_index(sec));
  };
  EXPECT_EQ(one(bytes({0xF4, 0x8F, 0xBF, 0xBF})), "ok");
  EXPECT_EQ(one(bytes({0xC0, 0xAF})), "invalid frame header: tensor name is not valid UTF-8");
  EXPECT_EQ(one(bytes({0xF4, 0x90, 0x80, 0x80})), "invalid frame header: tensor name is not valid UTF-8");
  EXPECT_EQ(one(bytes({0x80})), "invalid frame header: tensor name is not valid UTF-8");
  // A three-byte sequence cut after its second byte also fails.
  EXPECT_EQ(one(bytes({0xE2, 0x82})), "invalid frame header: tensor name is not valid UTF-8");
}

}  // namespace
}  // namespace tervox::io
