#pragma once
// Errors between C++ and Python.
//
// - `PyError`: thrown by code whose Python exception is already set (a failed C API call), so that
//   the exception reaches Python unchanged. `check(...)` turns a failed C API result into one.
// - `raise(type, message)`: sets a Python exception of `type` and throws `PyError`.
// - Any other C++ exception is an internal fault: the entry wrapper (entry.hpp) turns it into
//   the internal-fault exception, a direct subclass of BaseException that is not a module
//   attribute, carrying the fault's message (also written to standard error).

#include <exception>
#include <string>
#include <string_view>

#include "python/binding/ref.hpp"

namespace tervox::python::binding {

// A Python exception is set; unwind to the entry wrapper, which returns the error to Python.
class PyError final : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python exception is set"; }
};

// An internal fault with a message. Any std::exception is one; this type exists for code that
// detects a broken invariant itself.
class Fault final : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The text of an internal fault that carries no message.
inline constexpr const char* kGenericFaultText =
    "tervox hit an internal fault; please report it with the steps that led to it";

[[noreturn]] void throw_pending();
[[noreturn]] void fault(std::string message);

// Sets a Python exception of `type` with `message` (one str argument) and throws PyError.
[[noreturn]] void raise(Borrowed type, std::string_view message);
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }
[[noreturn]] inline void raise_index_error(std::string_view m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_import_error(std::string_view m) { raise(PyExc_ImportError, m); }
[[noreturn]] inline void raise_not_implemented(std::string_view m) {
  raise(PyExc_NotImplementedError, m);
}
[[noreturn]] inline void raise_attribute_error(std::string_view m) {
  raise(PyExc_AttributeError, m);
}

// Result checks for C API calls: a null new reference or a -1 status throws PyError.
inline Ref check(PyObject* new_reference) {
  if (new_reference == nullptr) throw_pending();
  return Ref::steal(new_reference);
}
inline int check_status(int status) {
  if (status < 0) throw_pending();
  return status;
}
// For calls whose -1 may be a value (PyLong_AsLong and friends).
inline void check_no_error() {
  if (PyErr_Occurred() != nullptr) throw_pending();
}

// The internal-fault exception class (made once per process).
Borrowed internal_fault_type();

// Sets the internal-fault exception for `message` (null: the generic text) and writes the
// message to standard error. Never throws.
void set_fault(const char* message) noexcept;

// Inside a catch block: turns the exception being handled into a pending Python exception. The
// forced unwinding by which the interpreter ends a thread at finalisation parks the thread.
void set_error_from_current_exception() noexcept;

// Keeps the pending Python exception (if any) aside for its lifetime and puts it back at the
// end, dropping whatever was raised in between: for releases that may run Python code (a
// producer's deleter, a release callback) while a failed call is unwinding.
class KeepPendingError {
 public:
  KeepPendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~KeepPendingError() {
    if (lock_lost()) return;  // the interpreter is ending this thread by unwinding it
    if (type_ == nullptr) {
      PyErr_Clear();
      return;
    }
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  KeepPendingError(const KeepPendingError&) = delete;
  KeepPendingError& operator=(const KeepPendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Reports the pending Python exception through the unraisable hook (for destructors).
void write_unraisable(Borrowed context) noexcept;
// Reports an exception of `type` with `message` through the unraisable hook.
void report_unraisable(Borrowed type, std::string_view message, Borrowed context) noexcept;

}  // namespace tervox::python::binding
