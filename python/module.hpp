#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tervox::python {

// Returns the module definition for multi-phase initialisation.
PyObject* module_init();

}  // namespace tervox::python
