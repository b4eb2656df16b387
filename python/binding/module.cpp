#include "python/binding/module.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace tervox::python::binding {

void require_first_interpreter(std::string_view module_name) {
  static std::atomic<std::int64_t> first{-1};
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw_pending();
  std::int64_t expected = -1;
  if (first.compare_exchange_strong(expected, id) || expected == id) return;
  raise_import_error(std::string(module_name) +
                     " can be imported in one interpreter per process, and another interpreter imported it first");
}

void add(Borrowed module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module.get(), "__all__", all.get()));
  }
  Ref text = check(PyUnicode_FromString(name));
  check_status(PyList_Append(all.get(), text.get()));
  check_status(PyObject_SetAttrString(module.get(), name, value.get()));
}

void add(Borrowed module, const char* name, Borrowed value) { add(module, name, Ref::borrow(value)); }

Ref function_object(PyMethodDef* def, Borrowed module) {
  Ref name = check(PyModule_GetNameObject(module.get()));
  return check(PyCFunction_NewEx(def, module.get(), name.get()));
}

Ref new_module(const char* name) { return check(PyModule_New(name)); }

void add_submodule(Borrowed parent, const char* name, Borrowed submodule, const char* qualified_name) {
  Ref sys = import("sys");
  Ref modules = check(PyObject_GetAttrString(sys.get(), "modules"));
  check_status(PyObject_SetItem(modules.get(), Ref(to_py(qualified_name)).get(), submodule.get()));
  add(parent, name, submodule);
}

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

void enter_in_sys_modules(const char* full_name, Borrowed module) {
  Ref sys = import("sys");
  Ref modules = check(PyObject_GetAttrString(sys.get(), "modules"));
  Ref key = check(PyUnicode_FromString(full_name));
  check_status(PyObject_SetItem(modules.get(), key.get(), module.get()));
}

Ref import_optional(const char* name, std::string_view message) {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  if (!m) {
    PyErr_Clear();  // the import's own error is dropped on purpose
    raise_import_error(message);
  }
  return m;
}

}  // namespace tervox::python::binding
