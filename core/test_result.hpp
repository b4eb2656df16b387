#pragma once

// Test-only checks of a Result against a table row's expectation.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/error.hpp"

namespace tervox::core::test {

// With `text` null, `r` must hold a value; otherwise the error `code` carrying that owned text.
template <class T>
void expect_text_outcome(const Result<T>& r, ErrorCode code, const char* text) {
  if (text == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().text(), text);
}

// With `number` negative, `r` must hold a value; otherwise the error case `number`
// whose first payload field is `byte` (the classification errors carry the offending byte).
template <class T>
void expect_byte_outcome(const Result<T>& r, int number, std::uint8_t byte) {
  if (number < 0) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().number(), number);
  EXPECT_EQ(r.error().field(0), byte);
}

}  // namespace tervox::core::test
