#pragma once

#include "python/binding/binding.hpp"

namespace tervox::python {

// Rich comparison of a value class: `==` is False for a foreign object and `equal(mine, theirs)`
// otherwise; `!=` negates `==` as the interpreter evaluates it; ordering gives NotImplemented,
// so the interpreter raises TypeError.
template <class V, bool (*Equal)(const V&, const V&)>
binding::Ref compare_by_value(binding::Borrowed self, binding::Borrowed other, int op) {
  using binding::Ref;
  if (op != Py_EQ && op != Py_NE) return Ref::not_implemented();
  if (op == Py_NE) {
    // Not RichCompareBool: its identity shortcut would make `d != d` False where `d == d` is
    // False too (NaN statistics compare unequal).
    Ref eq = binding::check(PyObject_RichCompare(self.get(), other.get(), Py_EQ));
    return Ref::boolean(binding::check_status(PyObject_IsTrue(eq.get())) == 0);
  }
  const V* theirs = binding::NativeType<V>::value_if(other);
  return Ref::boolean(theirs != nullptr && Equal(binding::NativeType<V>::value(self), *theirs));
}

}  // namespace tervox::python
