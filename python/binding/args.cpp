/*
 * Parses one call's positional and keyword arguments into a slot array indexed by parameter, so a
 * body can read each argument by its table index. Positional arguments fill the first slots, and
 * any beyond the positional parameters are left for varargs. Each keyword is then matched to a
 * still-empty slot, first by pointer against the interned names from intern_names, then by text.
 * Refusals come in a fixed order: too many arguments, too many positional, a missing required
 * argument, an argument given both by name and by position, then an unknown or non-string keyword.
 */
#include "python/binding/args.hpp"

#include <memory>

namespace tervox::python::binding::detail {
namespace {

// The keyword arguments of a call as (name, value) pairs, read once.
struct Keyword {
  // Borrowed from the kwnames tuple or the kwargs dict, like `value`.
  PyObject* name;
  PyObject* value;
  // Set once the keyword has filled a slot; unused keywords are what the final refusals report.
  bool used;
};

// The function name as messages show it, e.g. "from_tag()".
std::string fname(const ParamTable& t) { return str_cat(t.function, "()"); }
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Interned names compare by pointer first; names made at run time by text.
bool same_name(PyObject* given, PyObject* interned) {
  if (given == interned) return true;
  if (!PyUnicode_Check(given)) return false;
  int r = PyUnicode_Compare(given, interned);
  // On failure PyUnicode_Compare returns -1 and sets an error; the error is cleared so a failed
  // compare counts as "not equal".
  if (r == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  return r == 0;
}

}  // namespace

// The array has one slot more than `params`, and that last slot stays null. Ownership passes to
// the caller (keywords_of keeps it for the process).
PyObject** intern_names(std::span<const Param> params) {
  auto names = std::make_unique<PyObject*[]>(params.size() + 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string name(params[i].name);
    names[i] = PyUnicode_InternFromString(name.c_str());
    if (names[i] == nullptr) {
      // On a failed intern, the names made so far are released, and the unique_ptr frees the array
      // as throw_pending unwinds.
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(names[j]);
      throw_pending();
    }
  }
  return names.release();
}

std::size_t parse_arguments(const ParamTable& t, PyObject* const* positional, Py_ssize_t npositional,
                            const KeywordSource& source, PyObject** out) {
  // The varargs parameter takes no slot of its own in this count.
  const std::size_t max_args = t.params.size() - (t.varargs ? 1 : 0);
  const std::size_t max_pos = t.positional;
  const auto given_positional = static_cast<std::size_t>(npositional);

  // Read the keywords once; calls pass few, so a small vector is cheap.
  Keyword small[8];
  std::unique_ptr<Keyword[]> large;
  Keyword* kws = small;
  std::size_t nkw = 0;
  // Only one source is used: parse passes a kwnames tuple, and parse_tuple passes a dict.
  if (source.kwnames != nullptr) {
    Py_ssize_t n = PyTuple_Size(source.kwnames);
    if (n < 0) throw_pending();
    nkw = static_cast<std::size_t>(n);
    // More than 8 keywords move the array to the heap.
    if (nkw > std::size(small)) {
      large = std::make_unique<Keyword[]>(nkw);
      kws = large.get();
    }
    for (std::size_t j = 0; j < nkw; ++j) {
      kws[j] = {PyTuple_GetItem(source.kwnames, static_cast<Py_ssize_t>(j)), source.kwvalues[j], false};
    }
  } else if (source.kwargs != nullptr) {
    Py_ssize_t n = PyDict_Size(source.kwargs);
    if (n < 0) throw_pending();
    if (static_cast<std::size_t>(n) > std::size(small)) {
      large = std::make_unique<Keyword[]>(static_cast<std::size_t>(n));
      kws = large.get();
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Bounded by the size read above, so `kws` is never written past its length.
    while (nkw < static_cast<std::size_t>(n) && PyDict_Next(source.kwargs, &pos, &key, &value)) {
      kws[nkw++] = {key, value, false};
    }
  }

  // Positional arguments beyond the positional parameters go to varargs, if there is one.
  const std::size_t extra = t.varargs && given_positional > max_pos ? given_positional - max_pos : 0;
  const std::size_t nargs = given_positional - extra;
  // With 3 parameters, 2 positional arguments and 2 keywords, 4 > 3 gives "f() takes at most 3
  // arguments (4 given)"; with no positional arguments the text says "keyword arguments".
  if (!t.varargs && nargs + nkw > max_args) {
    raise_type_error(str_cat(fname(t), " takes at most ", max_args, " ", nargs == 0 ? "keyword " : "",
                             "argument", plural(max_args), " (", nargs + nkw, " given)"));
  }
  // With varargs, nargs never exceeds max_pos, so this refusal only fires without varargs.
  if (nargs > max_pos) {
    if (max_pos == 0) raise_type_error(str_cat(fname(t), " takes no positional arguments"));
    std::size_t min_pos = 0;
    // The wording is "exactly" only when every positional parameter is required.
    for (std::size_t i = 0; i < max_pos; ++i) min_pos += t.params[i].required ? 1 : 0;
    raise_type_error(str_cat(fname(t), " takes ", min_pos < max_pos ? "at most" : "exactly", " ", max_pos,
                             " positional argument", plural(max_pos), " (", nargs, " given)"));
  }
  // `out` arrives zeroed, so an empty slot later means "not given".
  for (std::size_t i = 0; i < nargs; ++i) out[i] = positional[i];

  // Each keyword finds its parameter: by pointer first (callers' names are almost always the
  // interned ones), by text only when that fails. Parameters filled by position take none.
  std::size_t remaining = nkw;
  auto find_param = [&](PyObject* name, bool by_text) -> std::size_t {
    for (std::size_t i = nargs; i < t.params.size(); ++i) {
      // The search starts at nargs, so a keyword naming a parameter already filled by position
      // finds no slot and stays unused.
      if (t.params[i].kind == ParamKind::VarPositional || out[i] != nullptr) continue;
      if (by_text ? same_name(name, t.keywords[i]) : name == t.keywords[i]) return i;
    }
    return t.params.size();
  };
  for (std::size_t j = 0; j < nkw; ++j) {
    std::size_t i = find_param(kws[j].name, false);
    if (i == t.params.size()) i = find_param(kws[j].name, true);
    // An unmatched keyword is left for the refusals below.
    if (i == t.params.size()) continue;
    out[i] = kws[j].value;
    kws[j].used = true;
    --remaining;
  }
  // The position in the message counts from 1.
  for (std::size_t i = nargs; i < t.params.size(); ++i) {
    if (out[i] == nullptr && t.params[i].required) {
      raise_type_error(str_cat(fname(t), " missing required argument '", t.params[i].name, "' (pos ", i + 1,
                               ")"));
    }
  }

  if (remaining > 0) {
    // The clash check runs before the unknown-keyword check, so a name matching a positional
    // parameter gets the "by name and position" text.
    for (std::size_t i = 0; i < nargs; ++i) {
      for (std::size_t j = 0; j < nkw; ++j) {
        if (!kws[j].used && same_name(kws[j].name, t.keywords[i])) {
          raise_type_error(str_cat("argument for ", fname(t), " given by name ('", t.params[i].name,
                                   "') and position (", i + 1, ")"));
        }
      }
    }
    for (std::size_t j = 0; j < nkw; ++j) {
      if (kws[j].used) continue;
      // Only a dict source can hold a non-string key.
      if (!PyUnicode_Check(kws[j].name)) raise_type_error("keywords must be strings");
      std::string_view name = from_py<std::string_view>(kws[j].name);
      raise_type_error(str_cat("'", name, "' is an invalid keyword argument for ", fname(t)));
    }
  }
  // The caller hands this count to Args::set_extra.
  return extra;
}

}  // namespace tervox::python::binding::detail
