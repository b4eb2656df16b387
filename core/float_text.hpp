#pragma once

// Decimal texts of floating-point values built from their shortest round-trip digits: the
// fewest significant digits that read back as the same value at the value's own width.

#include <string>

namespace tervox::core {

// Positional text with no exponent and no fraction when the value is whole: 0.5f as "0.5",
// 2.0f as "2", 3e38f as "3" followed by 38 zeros. Non-finite values print as "NaN", "inf", "-inf".
[[nodiscard]] std::string f32_text(float value);

// The text a Python float's repr gives: scientific when the value is non-zero and below 1e-4 or
// at least 1e16 in magnitude ("1e-5", "2.5e16"), positional with at least one fraction digit
// otherwise ("1.0", "-0.0", "0.0001"); non-finite values as "float('nan')", "float('inf')",
// "float('-inf')".
[[nodiscard]] std::string float_repr(double value);

}  // namespace tervox::core
