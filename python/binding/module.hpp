#pragma once
// Filling module objects. Every name added goes onto the module's `__all__` (a list made by the
// first addition) in the order added, and then becomes an attribute.

#include "python/binding/native.hpp"

namespace tervox::python::binding {

// Appends `name` to `__all__` and sets the attribute.
void add(Borrowed module, const char* name, Ref value);
void add(Borrowed module, const char* name, Borrowed value);

// A module function for table S (its `__module__` is the module's name).
Ref function_object(PyMethodDef* def, Borrowed module);

template <const auto& S, auto Body>
void add_function(Borrowed module) {
  static PyMethodDef def = method<S, Body>();  // the interpreter keeps a pointer to it
  add(module, def.ml_name, function_object(&def, module));
}

// A new module object named `name` (its `__name__` is exactly `name`).
Ref new_module(const char* name);

// Enters `submodule` into sys.modules under `qualified_name` ("tervox.dtype"), then adds it to
// `parent` under `name` ("dtype").
void add_submodule(Borrowed parent, const char* name, Borrowed submodule, const char* qualified_name);

// Imports a module by its full name; failures propagate.
Ref import(const char* name);

// Sets the entry `full_name` of sys.modules to `module`, so that a submodule made with
// new_module can be imported by its dotted name ("tervox.dtype").
void enter_in_sys_modules(const char* full_name, Borrowed module);

// Imports an optional dependency; a failure is replaced by ImportError `message` whose cause
// is the import's own error, except that one not derived from Exception (KeyboardInterrupt,
// SystemExit) propagates unchanged.
Ref import_optional(const char* name, std::string_view message);

// Classes and canonical objects are made once per process and belong to the interpreter that
// made them, so the module may live in one interpreter only: the main one, since releases from
// native threads take the lock through the thread-state facility, which serves it alone. In a
// sub-interpreter this raises ImportError (the main interpreter may still import it later), and
// so it does in a main interpreter initialised after the one that imported it was finalised;
// importing again in the same interpreter is fine.
void require_main_interpreter(std::string_view module_name);

// Whether the interpreter that imported the module has been finalised: its objects are gone, so
// a reference to one is never dropped again, also once an embedder has initialised a new one.
bool importing_interpreter_finalised() noexcept;

}  // namespace tervox::python::binding
