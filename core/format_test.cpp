/*
 * Tests the formatter through the variadic format() entry point. The cases cover decimal, bool and
 * text arguments, explicit positions, hex widths, byte lists, debug quoting, and placeholders that
 * must be copied as written rather than fail. The quoting cases also run through quote() to show
 * it matches "{:?}".
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace tervox::core {
namespace {

TEST(Format, DecimalBoolTextAndPositions) {
  EXPECT_EQ(format("{} {} {} {}", 42u, -7, true, "abc"), "42 -7 true abc");
  EXPECT_EQ(format("{}", std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(format("{}", std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(format("{}", std::string("owned")), "owned");
  // Re-used positions: "{0}" and "{2}" repeat arguments.
  EXPECT_EQ(format("shape[{}] ({}) > 2^bits[{0}] ({2})", 1u, 9u, 8u), "shape[1] (9) > 2^bits[1] (8)");
  EXPECT_EQ(format("{{}} {}", 1u), "{} 1");
  EXPECT_EQ(format("{}", 1.5), "1.5");
}

struct HexCase {
  const char* fmt;
  std::uint64_t value;
  const char* want;
};

class FormatHex : public testing::TestWithParam<HexCase> {};

TEST_P(FormatHex, PadsUpperCase) { EXPECT_EQ(format(GetParam().fmt, GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Widths, FormatHex,
                         testing::Values(HexCase{"0x{:02X}", 0x0A, "0x0A"}, HexCase{"0x{:02X}", 0xABC, "0xABC"},
                                         HexCase{"0x{:04X}", 0x2, "0x0002"}, HexCase{"0x{:04X}", 0xFFFE, "0xFFFE"},
                                         HexCase{"0x{:08X}", 0x20, "0x00000020"},
                                         HexCase{"0x{:08X}", 0xFFFFFFE0, "0xFFFFFFE0"},
                                         HexCase{"{:x}", 0xDEADBEEF, "deadbeef"}, HexCase{"{:X}", 0, "0"}));

TEST(Format, ByteList) {
  const std::array<std::uint8_t, 4> b{0x00, 0x01, 0x0A, 0xFF};
  EXPECT_EQ(format("got {:02X?}", ByteList{b}), "got [00, 01, 0A, FF]");
  EXPECT_EQ(format("{:02X?}", ByteList{}), "[]");
}

struct QuoteCase {
  std::string in;
  const char* want;
};

class FormatQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(FormatQuote, Escapes) {
  EXPECT_EQ(format("{:?}", GetParam().in), GetParam().want);
  EXPECT_EQ(quote(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FormatQuote,
    testing::Values(QuoteCase{"plain", "\"plain\""}, QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"\t\r\n", "\"\\t\\r\\n\""}, QuoteCase{std::string("x\0y", 3), "\"x\\0y\""},
                    QuoteCase{"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
                    QuoteCase{"\xC2\x85", "\"\\u{85}\""},           // C1 control NEL
                    QuoteCase{"caf\xC3\xA9 \xE2\x80\x93", "\"caf\xC3\xA9 \xE2\x80\x93\""},  // printable stays
                    QuoteCase{"", "\"\""}));

TEST(Format, NonTextDebugPrintsPlain) { EXPECT_EQ(format("{:?}", 5u), "5"); }

TEST(Format, FaultyPlaceholdersAreCopied) {
  // Each line hits a different fallback: too few arguments, an index past the end, an unknown
  // spec, hex on text, hex on a signed value, and an unclosed brace.
  EXPECT_EQ(format("{} {}", 1u), "1 {}");
  EXPECT_EQ(format("{5}", 1u), "{5}");
  EXPECT_EQ(format("{:zz}", 1u), "{:zz}");
  EXPECT_EQ(format("{:02X}", "text"), "{:02X}");
  EXPECT_EQ(format("{:02X}", -1), "{:02X}");
  EXPECT_EQ(format("open {", 1u), "open {");
}

}  // namespace
}  // namespace tervox::core
