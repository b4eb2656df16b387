#include "python/values.hpp"

#include <string>

namespace tervox::python::binding {
namespace {

// NumPy's bool scalar is numpy.bool_ in 1.x and numpy.bool in 2.x; neither is an int.
bool is_numpy_bool(Borrowed obj) {
  const std::string name = type_name(obj);
  if (name != "bool_" && name != "bool") return false;
  Ref module = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), "__module__"));
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

FlagArg Convert<FlagArg>::from(Borrowed obj, const Where& where) {
  if (obj.get() == Py_True) return {true};
  if (obj.get() == Py_False) return {false};
  if (is_numpy_bool(obj)) return {check_status(PyObject_IsTrue(obj.get())) == 1};
  raise_wrong_type(where, "bool", obj);
}

}  // namespace tervox::python::binding
