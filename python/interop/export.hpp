#pragma once
// The Tensor methods that hand a tensor to NumPy, SciPy and PyTorch.

#include <span>

#include "python/binding/binding.hpp"

namespace tervox::python::interop {

// to_scipy, __array__ and to_torch, in the class's member order, for its method table.
std::span<const PyMethodDef> export_tensor_methods();

}  // namespace tervox::python::interop
