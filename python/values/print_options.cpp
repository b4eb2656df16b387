/*
 * Keeps the sparse_display print option in a contextvars.ContextVar, so each thread and asyncio
 * task sees its own value, and exposes it to Python through set/get functions and a
 * context-manager class. The variable is made lazily on first use; every read or write goes
 * through it. Values are validated once, when set_print_options or a PrintOptionsCtx is built, and
 * then stored as str. The context manager stacks the ContextVar tokens from each entry so that
 * exits reset in reverse order. sparse_display_is_content is the read path for the sparse text
 * form and swallows every error.
 */
#include "python/values/print_options.hpp"

#include <vector>

#include "core/format.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Args;
using b::Borrowed;
using b::Ref;

// The context variable, made on first use; a failed make is retried by the next use.
Ref make_sparse_display_var() {
  // Equivalent to contextvars.ContextVar("tervox.print_options.sparse_display",
  // default="metadata"). Each step is checked, so a failure raises instead of returning a
  // half-made variable.
  Ref contextvars = b::import("contextvars");
  Ref cls = b::check(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
  Ref args = b::check(Py_BuildValue("(s)", "tervox.print_options.sparse_display"));
  Ref kwargs = b::check(Py_BuildValue("{s:s}", "default", "metadata"));
  return b::check(PyObject_Call(cls.get(), args.get(), kwargs.get()));
}
// constinit makes the holder itself constant-initialized; the ContextVar is only created by the
// first get().
constinit b::LazyObject g_sparse_display_var{&make_sparse_display_var};

// Calls var.<method>(arg) and returns the result. It is used for set, which returns a token, and
// reset, which takes that token back.
Ref call_var(const char* method, Borrowed arg) {
  Borrowed var = g_sparse_display_var.get();
  Ref name = b::check(PyUnicode_FromString(method));
  return b::check(PyObject_CallMethodObjArgs(var.get(), name.get(), arg.get(), nullptr));
}

// Only the two exact texts pass; the compare is case-sensitive, so 'Content' raises ValueError
// with the value quoted.
void validate_sparse_display(std::string_view value) {
  if (value == "metadata" || value == "content") return;
  b::raise_value_error(
      b::str_cat("invalid sparse_display value ", core::quote(value), "; expected 'metadata' or 'content'"));
}

// The checked sparse_display argument as a new exact str, or null when omitted or None.
Ref sparse_display_arg(const Args<1>& a, Args<1>::Index sparse_display) {
  // An empty Ref tells callers to leave the option untouched.
  if (!a.object(sparse_display)) return {};
  auto value = a.get<std::string_view>(sparse_display);  // TypeError naming sparse_display
  validate_sparse_display(value);
  return b::to_py(value);
}

// ---- module functions ----

constexpr auto kSet = b::function_sig(
    "set_print_options",
    "Set print options for the current task or thread context; options left as None stay\n"
    "unchanged. Other threads and tasks keep their own settings.\n\n"
    "``sparse_display`` decides the text form of sparse tensors (COO, CSR, CSC):\n\n"
    "- ``\"metadata\"`` (default): metadata only,\n"
    "  ``tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)``\n"
    "- ``\"content\"``: the component arrays too,\n"
    "  ``tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32, indices=..., values=...)``\n\n"
    "Any other text raises :exc:`ValueError`; a value that is not a str raises :exc:`TypeError`.",
    b::kwarg("sparse_display"));
// With no argument or None, this changes nothing and returns None.
Ref set_print_options(const Args<1>& a) {
  Ref value = sparse_display_arg(a, kSet["sparse_display"]);
  // The token is dropped: the setting stays until changed again.
  if (value) call_var("set", value);
  return Ref::none();
}

constexpr auto kGet = b::function_sig(
    "get_print_options",
    "Return the current print options as a new dict, e.g. ``{'sparse_display': 'metadata'}``.\n"
    "Every value is a str.");
Ref get_print_options() {
  // Each call builds a fresh dict from the current context's value.
  Ref options = b::check(PyDict_New());
  Borrowed var = g_sparse_display_var.get();
  Ref value = b::check(PyObject_CallMethod(var.get(), "get", nullptr));
  // str() of the current value keeps every dict value a str.
  Ref text = b::check(PyObject_Str(value.get()));
  b::check_status(PyDict_SetItemString(options.get(), "sparse_display", text.get()));
  return options;
}

// ---- the context manager ----

struct PrintOptionsCtxValue {
  // The validated value to set on entry, or null.
  Ref sparse_display;
  // One entry per active `with`, innermost last: the token to reset on exit, null for an entry
  // that set nothing. A stack, so that the same object entered twice restores both levels.
  std::vector<Ref> tokens;

  static constexpr b::Policy kPolicy = b::Policy::Borrowed;

  explicit PrintOptionsCtxValue(Ref value) : sparse_display(std::move(value)) {}

  // Visits the held value and every stacked token for the cycle collector, returning the first
  // non-zero visit result as the GC protocol requires.
  int traverse(visitproc visit, void* arg) const {
    if (int r = b::visit_ref(sparse_display, visit, arg)) return r;
    for (const Ref& t : tokens) {
      if (int r = b::visit_ref(t, visit, arg)) return r;
    }
    return 0;
  }
  // Drops every reference. An object cleared while entered loses its tokens, so later exits find
  // an empty stack and return False without resetting.
  void clear() {
    sparse_display.reset();
    tokens.clear();
  }
  static b::ClassDef class_def();
};
using PrintOptionsCtxType = b::NativeType<PrintOptionsCtxValue>;

constexpr const char* kCtxDoc =
    "Context manager that sets print options on entry and restores the earlier ones on exit.\n\n"
    "Exception-safe and nestable; an object may be entered again after (or while) it is active.\n"
    "Options left as None are not touched.\n\n"
    "    >>> with tervox.print_options(sparse_display=\"content\"):\n"
    "    ...     print(csr)\n"
    "    tervox.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32, values=[5. 7.], col_indices=[0 1], "
    "row_ptr=[0 1 2])\n"
    "    >>> print(csr)\n"
    "    tervox.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32)";
constexpr auto kCtxNew = b::class_sig("PrintOptionsCtx", kCtxDoc, b::kwarg("sparse_display"));
// Validation happens at construction, so a bad value fails before any with block is entered.
Ref ctx_new(Borrowed cls, const Args<1>& a) {
  return PrintOptionsCtxType::create_in(cls, sparse_display_arg(a, kCtxNew["sparse_display"]));
}

constexpr auto kPrintOptions = b::function_sig(
    "print_options",
    "Return a context manager (:class:`PrintOptionsCtx`) that sets the given print options for\n"
    "the duration of a ``with`` block, the same as ``PrintOptionsCtx(sparse_display=...)``.\n"
    "Blocks nest; each restores the options it found on entry.",
    b::kwarg("sparse_display"));
Ref print_options(const Args<1>& a) {
  // Same arguments and checks as PrintOptionsCtx(...), but built through create rather than
  // create_in with a caller's class.
  return PrintOptionsCtxType::create(sparse_display_arg(a, kPrintOptions["sparse_display"]));
}

constexpr auto kEnter = b::method_sig("__enter__", "Set the options; returns None.");
Ref ctx_enter(PrintOptionsCtxValue& self) {
  // A null token is pushed even when nothing is set, keeping exactly one stack entry per entry so
  // each exit pops its own.
  Ref token;
  if (self.sparse_display) token = call_var("set", self.sparse_display);
  self.tokens.push_back(std::move(token));
  return Ref::none();
}

constexpr auto kExit = b::method_sig("__exit__", "Restore the options found on entry; returns False.",
                                     b::arg("_exc_type"), b::arg("_exc_val"), b::arg("_exc_tb"));
Ref ctx_exit(PrintOptionsCtxValue& self, const Args<3>&) {
  // An exit with no matching entry does nothing.
  if (self.tokens.empty()) return Ref::boolean(false);
  // Pops the innermost token. If the same object is nested twice, entries push t1 then t2, and
  // exits reset t2 then t1, restoring the value each level found.
  Ref token = std::move(self.tokens.back());
  self.tokens.pop_back();
  // A token made in another context is refused by reset; that error propagates.
  if (token) call_var("reset", token);
  // Returning False lets any exception from the with body propagate.
  return Ref::boolean(false);
}

// The empty entry ends the method table, as the C API requires.
PyMethodDef ctx_methods[] = {
    b::method<kEnter, ctx_enter>(),
    b::method<kExit, ctx_exit>(),
    {},
};
// tp_new is the only slot; construction always goes through ctx_new and its validation.
const PyType_Slot ctx_slots[] = {b::slot<b::new_slot<kCtxNew, ctx_new>>(Py_tp_new)};

}  // namespace

b::ClassDef PrintOptionsCtxValue::class_def() {
  return {"PrintOptionsCtx", b::doc_of<kCtxNew>(), ctx_methods, nullptr, ctx_slots};
}

// Reads with get() on each call, so the result follows the caller's current context. A value that
// is not a str reads as metadata.
bool sparse_display_is_content() noexcept {
  try {
    Borrowed var = g_sparse_display_var.get();
    Ref value = b::check(PyObject_CallMethod(var.get(), "get", nullptr));
    if (!PyUnicode_Check(value.get())) return false;
    return PyUnicode_CompareWithASCIIString(value.get(), "content") == 0;
  } catch (...) {
    PyErr_Clear();  // any failure reads as the default
    return false;
  }
}

// Registers the functions and the class; the ContextVar is not made here but on its first use.
void register_print_options(Borrowed module) {
  b::add_function<kSet, set_print_options>(module);
  b::add_function<kGet, get_print_options>(module);
  b::add_function<kPrintOptions, print_options>(module);
  b::add(module, "PrintOptionsCtx", PrintOptionsCtxType::type());
}

}  // namespace tervox::python
