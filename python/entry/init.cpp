// The extension's entry point. Kept apart from the module library so that the
// binding-layer test extension can link that library without a second PyInit_tervox.
#include "python/module.hpp"

extern "C" PyMODINIT_FUNC PyInit_tervox(void) { return tervox::python::module_init(); }
