/*
 * Holds the library's version string as a compile-time constant.
 */
#pragma once

namespace tervox::core {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace tervox::core
