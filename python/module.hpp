#pragma once

#include "python/binding/binding.hpp"

namespace tervox::python {

// Returns the module definition for multi-phase initialisation.
PyObject* module_init();

// The module body: adds `__version__`, then runs the registration steps in order; the first
// failing step ends it (its exception stays set, via binding::PyError).
void tervox(binding::Borrowed module);

}  // namespace tervox::python
