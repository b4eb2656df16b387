#include "python/binding/error.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <new>

#include "python/binding/lazy.hpp"

namespace tervox::python::binding {
namespace {

constexpr const char* kFaultDoc =
    "An internal fault of tervox: a bug, not a usage error.\n\n"
    "Derives from BaseException directly so that ``except Exception`` does not swallow it.";

constinit LazyObject fault_type{[] {
  return check(PyErr_NewExceptionWithDoc("tervox.InternalFault", kFaultDoc, PyExc_BaseException,
                                         nullptr));
}};

Ref text(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

void throw_pending() {
  if (PyErr_Occurred() == nullptr) fault("an error was reported but no Python exception is set");
  throw PyError();
}

void fault(std::string message) { throw Fault(std::move(message)); }

void raise(Borrowed type, std::string_view message) {
  Ref m = text(message);
  PyErr_SetObject(type.get(), m.get());
  throw PyError();
}

Borrowed internal_fault_type() { return fault_type.get(); }

void set_fault(const char* message) noexcept {
  const char* shown = (message != nullptr && *message != '\0') ? message : kGenericFaultText;
  std::fprintf(stderr, "tervox: internal fault: %s\n", shown);
  std::fflush(stderr);
  PyErr_Clear();
  try {
    Borrowed type = internal_fault_type();
    PyErr_SetString(type.get(), shown);
  } catch (...) {
    // Making the class failed; its Python exception (MemoryError) is left set.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, shown);
  }
}

// The forced unwinding's handler binds a reference to no object, as the C++ runtime's own
// handlers of it do; the undefined-behaviour checker would stop the thread there.
__attribute__((no_sanitize("undefined"))) void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread at finalisation: Python code it ran for us asked for
    // the lock. The unwinding cannot be finished (the entry is noexcept) nor dropped (the C
    // library then stops the process), and no Python object may be touched without the lock.
    park_forever();
  } catch (const PyError&) {
    if (PyErr_Occurred() == nullptr) set_fault("an error was reported but no Python exception is set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault(nullptr);
  }
}

// The hook may run Python code (the default one writes to sys.stderr): as drop_reference, a thread
// the interpreter ends there parks.
__attribute__((no_sanitize("undefined"))) void write_unraisable(Borrowed context) noexcept {
  try {
    PyErr_WriteUnraisable(context.get());
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

void report_unraisable(Borrowed type, std::string_view message, Borrowed context) noexcept {
  try {
    raise(type, message);
  } catch (...) {
    set_error_from_current_exception();
  }
  write_unraisable(context);
}

}  // namespace tervox::python::binding
