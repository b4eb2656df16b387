#pragma once

#include "python/binding/binding.hpp"

namespace tervox::python {

// Returns the module definition for multi-phase initialisation.
PyObject* module_init();

// Gives the Tensor class the methods of the rooms above tensor/; runs before the class is first
// made (the module body calls it, and so does the test extension, whose Tensor class is its own).
void supply_room_methods();

// The module body: adds `__version__`, then runs the registration steps in order; the first
// failing step ends it (its exception stays set, via binding::PyError).
void tervox(binding::Borrowed module);

// The module-exec step around a body: refuses an object that is not a module (TypeError), runs
// `body`, and returns 0, or -1 with the body's exception (or its internal fault) set.
int exec_step(PyObject* module, void (*body)(binding::Borrowed module)) noexcept;

}  // namespace tervox::python
