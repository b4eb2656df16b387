#pragma once
// The status the C interface reports for a core error, by the error's number.

#include <cstdint>

#include "capi/include/tervox.h"

namespace tervox::capi {

// Numbers 0 to 58 map by the interface's fixed table; every later number is -10.
[[nodiscard]] TervoxStatus status_of_error_number(std::uint8_t number);

}  // namespace tervox::capi
