#pragma once
// The entry wrapper: every function that Python calls runs its body through one of these, so
// that no C++ exception unwinds into the interpreter. A PyError returns the error already set;
// any other exception becomes the internal-fault exception (error.hpp).

#include <type_traits>
#include <utility>

#include "python/binding/convert.hpp"

namespace tervox::python::binding {

// Body returns Ref (or a value to_py converts); the entry returns a new reference or null.
template <class F>
PyObject* entry(F&& body) noexcept {
  try {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_same_v<R, Ref>) {
      Ref r = std::forward<F>(body)();
      if (!r && PyErr_Occurred() == nullptr) fault("an entry returned no object and no error");
      return r.release();
    } else {
      return to_py(std::forward<F>(body)()).release();
    }
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Body returns void; the entry returns 0 or -1 (exec steps, setters, tp_clear).
template <class F>
int entry_status(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Body returns a hash; -1 is reserved for errors, so it becomes -2.
template <class F>
Py_hash_t entry_hash(F&& body) noexcept {
  try {
    Py_hash_t h = static_cast<Py_hash_t>(std::forward<F>(body)());
    return h == -1 ? -2 : h;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// For destructors: a fault (or Python error) is reported through the unraisable hook with
// `context` (the type, never the dying object), and any exception pending before is kept.
template <class F>
void entry_unraisable(Borrowed context, F&& body) noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  bool failed = false;
  try {
    std::forward<F>(body)();
  } catch (...) {
    set_error_from_current_exception();
    failed = true;
  }
  // Outside the handler: the hook may run Python code, and a thread the interpreter ends there
  // can park only where no exception is being handled.
  if (failed) write_unraisable(context);
  PyErr_Restore(type, value, traceback);
}

}  // namespace tervox::python::binding
