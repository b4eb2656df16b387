/*
 * Builds the module's seven exception classes on demand. Each ErrorClass constant pairs a dotted
 * class name, a docstring and the address of a built-in base class, and a constinit LazyObject
 * calls make_error the first time its get() runs. The errors:: accessors return borrowed
 * references to those cached classes, the raise_* helpers pass them with a message to
 * binding::raise, and register_errors binds each one into the module under its short name. An
 * accessor used before registration therefore creates the same object the module later exposes.
 */
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;
using binding::LazyObject;
using binding::Ref;

// base holds the address of a PyExc_* variable rather than its value: those globals are not
// constant expressions, but their addresses are, which lets the tables below be constexpr while
// the base object is read only when make_error runs.
struct ErrorClass {
  const char* qualified_name;
  const char* doc;
  PyObject* const* base;
};

// Creating a class fails only inside the interpreter (out of memory): an internal fault.
Ref make_error(const ErrorClass& c) {
  // The dotted name sets the new class's __module__ to "tervox" and its __name__ to the part after
  // the dot; no extra class dictionary is passed, and the returned new reference is taken over by
  // Ref::steal below.
  PyObject* made = PyErr_NewExceptionWithDoc(c.qualified_name, c.doc, *c.base, nullptr);
  if (made == nullptr) {
    // The interpreter's pending error is cleared first, so the only failure reported is the fault
    // raised next.
    PyErr_Clear();
    binding::fault(binding::str_cat("could not create the exception class ", c.qualified_name));
  }
  return Ref::steal(made);
}

constexpr ErrorClass kInvalidDescriptor{
    "tervox.InvalidDescriptorError",
    "Raised when a tensor descriptor fails validation. Subclass of :exc:`ValueError`.\n\n"
    "Also raised for invalid element types, devices, shapes, layouts, quantization schemes and\n"
    "descriptor sections given as arguments.",
    &PyExc_ValueError};
constexpr ErrorClass kBuffer{
    "tervox.BufferError",
    "Raised for buffer size or alignment errors. Subclass of :exc:`ValueError`.\n\n"
    ".. note::\n   This is distinct from the built-in :exc:`BufferError`, which the DLPack protocol\n"
    "   uses for element types it cannot represent.",
    &PyExc_ValueError};
constexpr ErrorClass kCopyRequired{
    "tervox.CopyRequiredError",
    "Raised when ``copy=False`` is passed to ``__array__`` but a copy is required (for example a\n"
    "dtype cast), following the NumPy 2.0 ``__array__`` convention. Subclass of :exc:`ValueError`.",
    &PyExc_ValueError};
constexpr ErrorClass kUnsupported{
    "tervox.UnsupportedError",
    "Raised when an element type, memory layout, device combination or platform capability is\n"
    "not supported by the current version. Subclass of :exc:`NotImplementedError`.",
    &PyExc_NotImplementedError};
constexpr ErrorClass kInternal{
    "tervox.InternalError",
    "Raised when an unexpected internal fault is caught by the binding layer.\n"
    "Subclass of :exc:`RuntimeError`.\n\n"
    "This indicates a bug in tervox; please file a bug report with the steps that led to it.",
    &PyExc_RuntimeError};
constexpr ErrorClass kFile{
    "tervox.FileError",
    "Raised by :func:`tervox.load` and :func:`tervox.save` for file-level errors: file not found,\n"
    "permission denied, a corrupt container file, unexpected end of file.\n"
    "Subclass of :exc:`OSError`.",
    &PyExc_OSError};
constexpr ErrorClass kStream{
    "tervox.StreamError",
    "Raised by the streaming reader and writer for framing errors: frame corruption mid-stream,\n"
    "unexpected stream termination. Subclass of :exc:`OSError`.",
    &PyExc_OSError};

// The lambdas capture nothing, so each LazyObject is constant-initialized and no class exists
// until that object's first get().
constinit LazyObject invalid_descriptor_class{[] { return make_error(kInvalidDescriptor); }};
constinit LazyObject buffer_class{[] { return make_error(kBuffer); }};
constinit LazyObject copy_required_class{[] { return make_error(kCopyRequired); }};
constinit LazyObject unsupported_class{[] { return make_error(kUnsupported); }};
constinit LazyObject internal_class{[] { return make_error(kInternal); }};
constinit LazyObject file_class{[] { return make_error(kFile); }};
constinit LazyObject stream_class{[] { return make_error(kStream); }};

}  // namespace

namespace errors {

// Each accessor returns a borrowed reference; the LazyObject keeps ownership of the class for the
// life of the process.
Borrowed invalid_descriptor() { return invalid_descriptor_class.get(); }
Borrowed buffer() { return buffer_class.get(); }
Borrowed copy_required() { return copy_required_class.get(); }
Borrowed unsupported() { return unsupported_class.get(); }
Borrowed internal() { return internal_class.get(); }
Borrowed file() { return file_class.get(); }
Borrowed stream() { return stream_class.get(); }

// Each helper raises an instance of its class carrying the message; per the header they throw
// binding::PyError and never return.
void raise_invalid_descriptor(std::string_view m) { binding::raise(invalid_descriptor(), m); }
void raise_buffer(std::string_view m) { binding::raise(buffer(), m); }
void raise_copy_required(std::string_view m) { binding::raise(copy_required(), m); }
void raise_unsupported(std::string_view m) { binding::raise(unsupported(), m); }
void raise_file(std::string_view m) { binding::raise(file(), m); }
void raise_stream(std::string_view m) { binding::raise(stream(), m); }

}  // namespace errors

// The order of these calls fixes the order in which the names are bound on the module.
void register_errors(Borrowed module) {
  binding::add(module, "InvalidDescriptorError", errors::invalid_descriptor());
  binding::add(module, "BufferError", errors::buffer());
  binding::add(module, "CopyRequiredError", errors::copy_required());
  binding::add(module, "UnsupportedError", errors::unsupported());
  binding::add(module, "InternalError", errors::internal());
  binding::add(module, "FileError", errors::file());
  binding::add(module, "StreamError", errors::stream());
}

}  // namespace tervox::python
