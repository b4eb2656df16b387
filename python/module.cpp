#include "python/module.hpp"

#include "core/version.hpp"

namespace tervox::python {
namespace {

int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", core::kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tervox", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* module_init() { return PyModuleDef_Init(&module_def); }

}  // namespace tervox::python
