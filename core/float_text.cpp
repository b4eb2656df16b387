/*
 * Turns floats and doubles into decimal text from one digit source. shortest_digits splits the
 * shortest round-trip scientific form into a sign, a digit string and an exponent, and positional
 * lays those digits out without an exponent. f32_text always uses the positional form and drops a
 * whole value's fraction. float_repr switches to d.dddeN form outside exponents -4..15 and
 * otherwise keeps at least one fraction digit. Both catch non-finite values before extracting
 * digits.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tervox::core {
namespace {

// A finite value as sign, significant digits and the decimal exponent of the first digit.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <typename T>
Digits shortest_digits(T value) {
  // Scientific form without a precision gives the shortest digits that round-trip at T's width.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits.push_back(*p);
  if (p != res.ptr) {
    ++p;  // 'e'
    // from_chars accepts a leading '-' but not '+', so a positive exponent's sign is skipped here;
    // "1.2325e+02" gives digits 12325 and exponent 2.
    if (*p == '+') ++p;
    std::from_chars(p, res.ptr, d.exponent);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Integer and fraction digits of the positional form; the fraction is empty for whole values.
void positional(const Digits& d, std::string& whole, std::string& fraction) {
  const int n = static_cast<int>(d.digits.size());
  // Example: digits 12325 with exponent 2 split into whole 123 and fraction 25. Digits 1 with
  // exponent 2 pad to whole 100. Digits 2 with exponent -2 give whole 0 and fraction 02.
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      whole = d.digits + std::string(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    } else {
      whole = d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
      fraction = d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  }
  if (fraction.find_first_not_of('0') == std::string::npos) fraction.clear();
}

}  // namespace

std::string f32_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const Digits d = shortest_digits(value);
  std::string whole, fraction;
  positional(d, whole, fraction);
  std::string out = d.negative ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "float('nan')";
  if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
  const Digits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  if (value != 0.0 && (d.exponent < -4 || d.exponent >= 16)) {
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    out += "e" + std::to_string(d.exponent);
    return out;
  }
  std::string whole, fraction;
  positional(d, whole, fraction);
  out += whole + "." + (fraction.empty() ? "0" : fraction);
  return out;
}

}  // namespace tervox::core
