#pragma once
// binary64 to binary32 without undefined behaviour.

#include <cfloat>
#include <cmath>

namespace tervox::python {

// The binary32 value nearest `v`, ties to even; beyond the largest finite float (by half an
// ulp or more) it is infinite, as an IEEE conversion gives, rather than undefined.
inline float nearest_binary32(double v) {
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float magnitude = std::fabs(v) >= halfway ? INFINITY : FLT_MAX;
    return std::signbit(v) ? -magnitude : magnitude;
  }
  return static_cast<float>(v);
}

}  // namespace tervox::python
