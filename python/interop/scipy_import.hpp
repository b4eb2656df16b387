#pragma once
// tervox.from_scipy: SciPy CSR and CSC matrices as sparse tensors sharing their arrays.

#include "python/binding/binding.hpp"

namespace tervox::python {

// Registration step: from_scipy.
void register_scipy_interop(binding::Borrowed module);

}  // namespace tervox::python
