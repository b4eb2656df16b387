#pragma once
// arange, linspace and eye: values computed in binary64 (each product rounded before its sum;
// these sources build without floating-point contraction) and encoded per element type.

#include "python/binding/binding.hpp"

namespace tervox::python::creation {

// Adds arange, linspace and eye, in that order.
void add_range_functions(binding::Borrowed module);

}  // namespace tervox::python::creation
