#pragma once
// The native capsule protocol: Tensor.__tervox__() hands a tensor to native code as a
// "tervox_tensor" capsule (a TervoxBufferList with a TervoxTensorContext), and
// tervox.from_tervox takes one back. Both sides go through the exported C functions, as a
// foreign consumer would.

#include "python/binding/binding.hpp"

namespace tervox::python {

// Tensor.__tervox__(stream=None): module.cpp supplies it to the Tensor class.
PyMethodDef tervox_capsule_method();

// Registration step: adds from_tervox.
void register_native_protocol(binding::Borrowed module);

}  // namespace tervox::python
