#include "python/binding/module.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace tervox::python::binding {

namespace {

// Set once the interpreter that imported the module has been finalised; an embedder may
// initialise a new one, whose main interpreter has the same number. Read on any thread.
std::atomic<bool> finalised{false};

}  // namespace

bool importing_interpreter_finalised() noexcept { return finalised.load(std::memory_order_acquire); }

void require_main_interpreter(std::string_view module_name) {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw_pending();
  if (id != 0) {  // the main interpreter's number
    raise_import_error(std::string(module_name) +
                       " cannot be imported in a sub-interpreter; import it in the main interpreter");
  }
  if (importing_interpreter_finalised()) {
    raise_import_error(std::string(module_name) +
                       " cannot be imported again in this process: the interpreter that imported it was finalised");
  }
  // Called at the very end of finalisation, once; a full table of such calls is left alone.
  [[maybe_unused]] static const int noted = Py_AtExit([] { finalised.store(true, std::memory_order_release); });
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
  if (m) return m;
  // An interrupt or an exit request (anything but an Exception) goes on as it is: it says
  // nothing about whether the package is installed.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Ref cause_type = Ref::steal(type);
  Ref cause_traceback = Ref::steal(traceback);
  if (cause_traceback) PyException_SetTraceback(cause.get(), cause_traceback.get());
  Ref text = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  Ref error = check(PyObject_CallFunctionObjArgs(PyExc_ImportError, text.get(), nullptr));
  // As `raise ImportError(message) from cause`: the real failure stays visible beneath it.
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_ImportError, error.get());
  throw PyError();
}

}  // namespace tervox::python::binding
