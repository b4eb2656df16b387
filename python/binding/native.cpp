/*
 * Builds the heap types behind NativeType and raises or reports its errors. make_class copies the
 * definition's slots, appends the docstring, method table, getters and the caller's own slots,
 * then sets flags: immutable, subclassable only on request, collected when gc is set, and not
 * instantiable without a Py_tp_new slot.
 */
#include "python/binding/native.hpp"

#include <string>

namespace tervox::python::binding {

Ref make_class(const ClassDef& def, Py_ssize_t basicsize, bool gc, std::span<const PyType_Slot> own_slots) {
  std::vector<PyType_Slot> slots;
  bool has_new = false;
  // Whether any given slot is Py_tp_new decides below whether Python code may create instances.
  for (const PyType_Slot& s : def.slots) {
    has_new = has_new || s.slot == Py_tp_new;
    slots.push_back(s);
  }
  if (def.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  if (def.getters != nullptr) slots.push_back({Py_tp_getset, def.getters});
  slots.insert(slots.end(), own_slots.begin(), own_slots.end());
  // A zero entry ends the slot list, as PyType_Spec requires.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (gc) flags |= Py_TPFLAGS_HAVE_GC;
  // Without a constructor the interpreter refuses `Cls()` itself ("cannot create ... instances").
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  // The interpreter keeps the name; classes live for the process, so the text does too.
  auto* full_name = new std::string(str_cat("builtins.", def.name));
  // An item size of 0 gives fixed-size instances of basicsize bytes, such as
  // sizeof(NativeType<T>::Object).
  PyType_Spec spec{full_name->c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  return check(PyType_FromSpec(&spec));
}

Ref equality_result(int op, bool equal) {
  if (op == Py_EQ) return Ref::boolean(equal);
  if (op == Py_NE) return Ref::boolean(!equal);
  // Ordering operators get NotImplemented, so the interpreter raises TypeError once both sides
  // decline.
  return Ref::not_implemented();
}

void raise_borrow_conflict(bool wanted_exclusive) {
  raise_runtime_error(wanted_exclusive ? "Already borrowed" : "Already mutably borrowed");
}

void fault_wrong_thread(Borrowed self) {
  fault(str_cat(type_name(self), " is bound to the thread that created it and was used from another thread"));
}

void report_dropped_on_other_thread(Borrowed type, bool released) noexcept {
  std::string name = "object";
  // If the type name cannot be read, the error is cleared and "object" is used, since this
  // function is noexcept.
  try {
    Ref n = check(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.get())));
    name = from_py<std::string>(n);
  } catch (...) {
    PyErr_Clear();
  }
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // Any error already pending is set aside while the report is made and restored afterwards, so it
  // is neither lost nor mixed in.
  PyErr_Fetch(&t, &v, &tb);
  report_unraisable(PyExc_RuntimeError,
                    str_cat(name, " was dropped on a thread other than the one that created it; ",
                            released ? "its resources were released there" : "its resources are leaked"),
                    type);
  PyErr_Restore(t, v, tb);
}

}  // namespace tervox::python::binding
