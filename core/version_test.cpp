/*
 * Checks the version constant equals 0.1.0, so bumping it needs this test updated.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <string_view>

TEST(Version, IsSemantic) { EXPECT_EQ(std::string_view(tervox::core::kVersion), "0.1.0"); }
