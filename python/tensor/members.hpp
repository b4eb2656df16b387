#pragma once
// The members of tervox.Tensor defined beside its properties (properties.cpp), for the class
// definition in tensor.cpp.

#include "python/binding/binding.hpp"

namespace tervox::python::tensor_members {

// The getters in class order, null-terminated.
PyGetSetDef* getters();
// The buffer(index) method-table entry.
PyMethodDef buffer_method();

PyObject* repr(PyObject* self);
PyObject* str(PyObject* self);
Py_hash_t hash(PyObject* self);

}  // namespace tervox::python::tensor_members
