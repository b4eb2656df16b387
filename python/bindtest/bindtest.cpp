// A test-only extension that exercises the binding layer; built by `make py-test`, never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
PyModuleDef bindtest_def = {
    PyModuleDef_HEAD_INIT, "_tervox_bindtest", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}  // namespace

extern "C" PyMODINIT_FUNC PyInit__tervox_bindtest(void) { return PyModuleDef_Init(&bindtest_def); }
