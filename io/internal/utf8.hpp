#pragma once

#include <cstddef>
#include <span>

namespace tervox::io::internal {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::span<const std::byte> bytes) noexcept;

}  // namespace tervox::io::internal
