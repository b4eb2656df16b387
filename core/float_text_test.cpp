/*
 * Table-driven tests of both formatters, where each case pairs an input with its exact expected
 * text. The cases cover whole values, negative zero, the float extremes and both sides of
 * float_repr's switch to scientific form. For f32_text the text is also parsed back with strtof
 * and must give the input value, which catches digits that print correctly but do not round-trip.
 */
#include "core/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tervox::core {
namespace {

struct F32Case {
  float value;
  const char* text;
};

class F32Text : public ::testing::TestWithParam<F32Case> {};

INSTANTIATE_TEST_SUITE_P(
    Values, F32Text,
    ::testing::Values(F32Case{0.5f, "0.5"}, F32Case{2.0f, "2"}, F32Case{-0.5f, "-0.5"},
                      F32Case{0.02f, "0.02"}, F32Case{0.1f, "0.1"}, F32Case{100.0f, "100"},
                      F32Case{123.25f, "123.25"}, F32Case{-0.0f, "-0"},
                      F32Case{1e-10f, "0.0000000001"},
                      F32Case{3e38f, "300000000000000000000000000000000000000"},
                      F32Case{16777216.0f, "16777216"},
                      // The smallest subnormal needs 45 places before its single digit.
                      F32Case{std::numeric_limits<float>::denorm_min(),
                              "0.000000000000000000000000000000000000000000001"},
                      F32Case{std::numeric_limits<float>::infinity(), "inf"},
                      F32Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}));

TEST_P(F32Text, WritesShortestPositional) {
  EXPECT_EQ(f32_text(GetParam().value), GetParam().text);
  // NaN never compares equal to itself and infinities are left out, so only finite cases get the
  // read-back check. -0 reads back equal to 0, so its sign is held only by the text check above.
  if (std::isfinite(GetParam().value)) {
    EXPECT_EQ(std::strtof(f32_text(GetParam().value).c_str(), nullptr), GetParam().value);
  }
}

struct ReprCase {
  double value;
  const char* text;
};

class FloatRepr : public ::testing::TestWithParam<ReprCase> {};

INSTANTIATE_TEST_SUITE_P(
    Values, FloatRepr,
    ::testing::Values(ReprCase{1.0, "1.0"}, ReprCase{-0.0, "-0.0"}, ReprCase{0.0, "0.0"},
                      ReprCase{0.0001, "0.0001"}, ReprCase{1e-5, "1e-5"},
                      ReprCase{9.999999999999999e-05, "9.999999999999999e-5"},
                      ReprCase{2.5e16, "2.5e16"}, ReprCase{1e16, "1e16"},
                      ReprCase{9999999999999998.0, "9999999999999998.0"}, ReprCase{0.1, "0.1"},
                      ReprCase{-1.5, "-1.5"}, ReprCase{123456.789, "123456.789"},
                      ReprCase{5e-324, "5e-324"}, ReprCase{1.7976931348623157e308,
                                                           "1.7976931348623157e308"},
                      ReprCase{std::numeric_limits<double>::quiet_NaN(), "float('nan')"},
                      ReprCase{-std::numeric_limits<double>::quiet_NaN(), "float('nan')"},
                      ReprCase{std::numeric_limits<double>::infinity(), "float('inf')"},
                      ReprCase{-std::numeric_limits<double>::infinity(), "float('-inf')"}));

TEST_P(FloatRepr, WritesPythonStyle) { EXPECT_EQ(float_repr(GetParam().value), GetParam().text); }

}  // namespace
}  // namespace tervox::core
