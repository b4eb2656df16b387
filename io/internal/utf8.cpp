/*
 * Checks a byte span for well-formed UTF-8 one sequence at a time, taking each sequence's length
 * from its lead byte and returning false at the first bad sequence.
 */
#include "io/internal/utf8.hpp"

#include <cstdint>

namespace tervox::io::internal {

bool is_valid_utf8(std::span<const std::byte> bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return std::to_integer<std::uint8_t>(bytes[k]); };
  // The bound check makes a sequence cut off by the end of the span fail instead of reading past
  // it.
  auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t c = at(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const std::uint8_t c1 = at(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const std::uint8_t c1 = at(i + 1);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      // Reached for a stray continuation byte (0x80 to 0xBF), the overlong leads 0xC0 and 0xC1,
      // and any byte from 0xF5 up.
      return false;
    }
  }
  return true;
}

}  // namespace tervox::io::internal
