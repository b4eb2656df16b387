#pragma once
// Argument tables: one constexpr table per function gives both its keyword parser and its
// text signature (the "name(sig)\n--\n\n" head of the docstring), so the two cannot drift.
//
//   constexpr auto kBuffer = binding::method_sig("buffer", "Return buffer `index`.", binding::arg("index"));
//   // docstring: "buffer($self, index)\n--\n\nReturn buffer `index`."
//
//   constexpr auto kTensor = binding::class_sig("Tensor", kTensorDoc,
//       arg("buffer"), arg("dtype"), arg("shape"), arg("device", "None"),
//       kwarg("aux_buffers"), kwarg("layout"));
//   // "Tensor(buffer, dtype, shape, device=None, *, aux_buffers=None, layout=None)"
//
// Parameters: `arg(name)` required positional-or-keyword; `arg(name, default_text)` optional
// positional-or-keyword; `kwarg(name, default_text = "None")` optional keyword-only;
// `kwarg_required(name)` required keyword-only; `varargs(name)` takes any further positional
// arguments ("*name"; read them with `Args::extra()`). Order: positional parameters (required before
// optional), then at most one varargs, then keyword-only ones. The default text is only shown; an
// omitted argument reaches the body as absent. A body reads an argument by its name in the table:
// `a.object(kTensor["device"])`, the index found at compile time.
//
// Refusals (CPython 3.11's texts for argument clinic functions), all TypeError and all before
// any conversion: too many arguments, too many positional, an argument given by position and
// by name, a missing required argument, an unknown keyword.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "python/binding/convert.hpp"

namespace tervox::python::binding {

enum class ParamKind : std::uint8_t { Positional, VarPositional, KeywordOnly };

struct Param {
  std::string_view name;
  ParamKind kind = ParamKind::Positional;
  bool required = true;
  std::string_view default_text = {};
};

constexpr Param arg(std::string_view name) { return {name, ParamKind::Positional, true, {}}; }
constexpr Param arg(std::string_view name, std::string_view default_text) {
  return {name, ParamKind::Positional, false, default_text};
}
constexpr Param kwarg(std::string_view name, std::string_view default_text = "None") {
  return {name, ParamKind::KeywordOnly, false, default_text};
}
constexpr Param kwarg_required(std::string_view name) {
  return {name, ParamKind::KeywordOnly, true, {}};
}
constexpr Param varargs(std::string_view name) { return {name, ParamKind::VarPositional, false, {}}; }

// What the text signature puts first: nothing (module functions, constructors), "$self" or "$cls".
enum class Receiver : std::uint8_t { None, Self, Cls };

template <std::size_t N>
struct Signature;

// A parameter of an N-parameter table, named at compile time: `kSave["path"]`. Only a table makes
// one, so a body's reads of `Args<N>` by name stay within the N slots.
template <std::size_t N>
class ArgIndex {
 public:
  constexpr std::size_t value() const { return index_; }

 private:
  friend struct Signature<N>;
  constexpr explicit ArgIndex(std::size_t index) : index_(index) {}
  std::size_t index_;
};

namespace detail {
// Not constexpr: a lookup that reaches one fails to compile, naming the fault.
inline void no_parameter_of_this_name() {}
inline void two_parameters_of_this_name() {}
inline void varargs_are_read_with_extra() {}
}  // namespace detail

template <std::size_t N>
struct Signature {
  std::string_view name;  // shown in the signature and in messages ("from_tag()")
  Receiver receiver;
  std::string_view doc;  // the docstring after the signature head
  std::array<Param, N> params;

  constexpr std::size_t positional_count() const {
    std::size_t n = 0;
    for (const Param& p : params) n += p.kind == ParamKind::Positional ? 1 : 0;
    return n;
  }
  constexpr bool has_varargs() const {
    for (const Param& p : params) {
      if (p.kind == ParamKind::VarPositional) return true;
    }
    return false;
  }
  // The parameter called `name`, for the body's reads: `a.get<bool>(kSave["copy"])`. Evaluated
  // at compile time: a name the table lacks or holds twice, or the varargs parameter's (read
  // with `Args::extra()`), stops the build.
  consteval ArgIndex<N> operator[](std::string_view name) const {
    std::size_t found = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (params[i].name != name) continue;
      if (found != N) detail::two_parameters_of_this_name();
      if (params[i].kind == ParamKind::VarPositional) detail::varargs_are_read_with_extra();
      found = i;
    }
    if (found == N) detail::no_parameter_of_this_name();
    return ArgIndex<N>(found);
  }

  // Parameters in a valid order: positionals (required before optional), one varargs at most,
  // then keyword-only ones.
  constexpr bool well_formed() const {
    int stage = 0;  // 0 positionals, 1 after varargs, 2 keyword-only
    bool seen_optional = false;
    for (const Param& p : params) {
      if (p.kind == ParamKind::KeywordOnly) {
        stage = 2;
      } else if (p.kind == ParamKind::VarPositional) {
        if (stage != 0) return false;
        stage = 1;
      } else {
        if (stage != 0 || (seen_optional && p.required)) return false;
        seen_optional = seen_optional || !p.required;
      }
    }
    return true;
  }
};

namespace detail {
template <class... P>
constexpr auto make_sig(std::string_view name, Receiver r, std::string_view doc, P... params) {
  Signature<sizeof...(P)> s{name, r, doc, {params...}};
  return s;
}
}  // namespace detail

template <class... P>
constexpr auto function_sig(std::string_view name, std::string_view doc, P... params) {
  return detail::make_sig(name, Receiver::None, doc, params...);
}
template <class... P>
constexpr auto method_sig(std::string_view name, std::string_view doc, P... params) {
  return detail::make_sig(name, Receiver::Self, doc, params...);
}
template <class... P>
constexpr auto classmethod_sig(std::string_view name, std::string_view doc, P... params) {
  return detail::make_sig(name, Receiver::Cls, doc, params...);
}
// Static methods show no receiver, like module functions.
template <class... P>
constexpr auto staticmethod_sig(std::string_view name, std::string_view doc, P... params) {
  return detail::make_sig(name, Receiver::None, doc, params...);
}
// A class constructor: `name` is the class name; the table is the class docstring.
template <class... P>
constexpr auto class_sig(std::string_view name, std::string_view doc, P... params) {
  return detail::make_sig(name, Receiver::None, doc, params...);
}

namespace detail {

struct CountWriter {
  std::size_t n = 0;
  constexpr void put(std::string_view s) { n += s.size(); }
};
struct CharWriter {
  char* p;
  constexpr void put(std::string_view s) {
    for (char c : s) *p++ = c;
  }
};

template <class W, std::size_t N>
constexpr void write_doc(W& w, const Signature<N>& s) {
  w.put(s.name);
  w.put("(");
  bool first = true;
  auto sep = [&] {
    if (!first) w.put(", ");
    first = false;
  };
  if (s.receiver == Receiver::Self) {
    sep();
    w.put("$self");
  } else if (s.receiver == Receiver::Cls) {
    sep();
    w.put("$cls");
  }
  bool star = false;
  for (const Param& p : s.params) {
    if (p.kind == ParamKind::KeywordOnly && !star) {
      sep();
      w.put("*");
      star = true;
    }
    sep();
    if (p.kind == ParamKind::VarPositional) {
      w.put("*");
      star = true;
    }
    w.put(p.name);
    if (!p.required && p.kind != ParamKind::VarPositional) {
      w.put("=");
      w.put(p.default_text);
    }
  }
  w.put(")\n--\n\n");
  w.put(s.doc);
}

template <const auto& S>
constexpr auto build_doc() {
  constexpr std::size_t n = [] {
    CountWriter c;
    write_doc(c, S);
    return c.n;
  }();
  std::array<char, n + 1> out{};
  CharWriter w{out.data()};
  write_doc(w, S);
  out[n] = '\0';
  return out;
}

template <const auto& S>
inline constexpr auto doc_storage = build_doc<S>();

}  // namespace detail

// The docstring (signature head + doc) of a table, NUL-terminated, made at compile time.
template <const auto& S>
constexpr const char* doc_of() {
  return detail::doc_storage<S>.data();
}

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// The parsed arguments of one call: borrowed objects, null for an omitted argument. Bodies name
// each argument through their table (`a.get<bool>(kSave["copy"])`), never by position.
template <std::size_t N>
class Args {
 public:
  using Index = ArgIndex<N>;

  Args(std::string_view function, std::span<const Param, N> params) : function_(function), params_(params) {}

  Borrowed raw(Index p) const { return raw(p.value()); }
  bool given(Index p) const { return given(p.value()); }
  Borrowed object(Index p) const { return object(p.value()); }
  template <class T>
  T get(Index p) const {
    return get<T>(p.value());
  }
  template <class T>
  T get_or(Index p, T fallback) const {
    return get_or<T>(p.value(), std::move(fallback));
  }
  Where where(Index p) const { return where(p.value()); }
  std::string_view function() const { return function_; }

  // The positional arguments taken by a varargs parameter (valid during the call).
  std::span<PyObject* const> extra() const { return extra_; }

  // For the parsers: the slots they fill.
  PyObject** slots() { return values_.data(); }
  void set_extra(std::span<PyObject* const> extra) { extra_ = extra; }

 private:
  // The object as given, null when omitted (None stays None).
  Borrowed raw(std::size_t i) const { return values_[i]; }
  // Given at all (even as None).
  bool given(std::size_t i) const { return values_[i] != nullptr; }
  // The object, null when omitted or None (an explicit None is the same as omitting it).
  Borrowed object(std::size_t i) const {
    PyObject* v = values_[i];
    return (v == nullptr || v == Py_None) ? nullptr : v;
  }
  // Converts argument i. For std::optional<T>, omitted and None give nullopt; a T whose
  // Convert has `absent()` (Copy) gives that when omitted; any other T must be given.
  template <class T>
  T get(std::size_t i) const {
    if constexpr (detail::is_optional<T>) {
      Borrowed v = object(i);
      if (!v) return std::nullopt;
      return from_py<typename T::value_type>(v, where(i));
    } else {
      if (values_[i] == nullptr) {
        if constexpr (requires { Convert<T>::absent(); }) return Convert<T>::absent();
        fault("an omitted optional argument was read without a default");
      }
      return from_py<T>(values_[i], where(i));
    }
  }
  // Converts argument i, or gives `fallback` when it is omitted or None.
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    Borrowed v = object(i);
    if (!v) return fallback;
    return from_py<T>(v, where(i));
  }
  Where where(std::size_t i) const { return {function_, params_[i].name, -1}; }

  std::array<PyObject*, N> values_{};
  std::span<PyObject* const> extra_;
  std::string_view function_;
  std::span<const Param, N> params_;
};

namespace detail {

// The argument table as the parser sees it; `keywords` are the interned parameter names.
struct ParamTable {
  std::string_view function;
  std::span<const Param> params;
  PyObject* const* keywords;
  std::size_t positional;  // parameters that take positional arguments (varargs excluded)
  bool varargs;
};

// Where the keyword arguments of a call come from: a vectorcall kwnames tuple (values after the
// positional ones) or a dict.
struct KeywordSource {
  PyObject* kwnames = nullptr;              // tuple, or null
  PyObject* const* kwvalues = nullptr;      // with kwnames
  PyObject* kwargs = nullptr;               // dict, or null
};

// Fills `out` (size = params.size(), zeroed) or throws PyError with the texts above. Returns the
// number of positional arguments beyond the positional parameters (taken by varargs).
std::size_t parse_arguments(const ParamTable& table, PyObject* const* positional, Py_ssize_t npositional,
                            const KeywordSource& keywords, PyObject** out);

// Interned parameter names, made once per table.
PyObject** intern_names(std::span<const Param> params);

template <const auto& S>
PyObject* const* keywords_of() {
  static PyObject* const* names = intern_names(S.params);  // kept for the process
  return names;
}

}  // namespace detail

// Parses a METH_FASTCALL | METH_KEYWORDS call against table S.
template <const auto& S>
Args<S.params.size()> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(S.well_formed(), "positional parameters first, required before optional");
  Args<S.params.size()> out(S.name, std::span<const Param, S.params.size()>(S.params));
  constexpr std::size_t npos = S.positional_count();
  detail::ParamTable table{S.name, S.params, detail::keywords_of<S>(), npos, S.has_varargs()};
  detail::KeywordSource kw{kwnames, args + nargs, nullptr};
  std::size_t extra = detail::parse_arguments(table, args, nargs, kw, out.slots());
  if (extra > 0) out.set_extra({args + npos, extra});
  return out;
}

// Parses a tuple-and-dict call (tp_new) against table S.
template <const auto& S>
Args<S.params.size()> parse_tuple(PyObject* tuple, PyObject* kwargs) {
  static_assert(S.well_formed(), "positional parameters first, required before optional");
  constexpr std::size_t n = S.params.size();
  Args<n> out(S.name, std::span<const Param, n>(S.params));
  static_assert(!S.has_varargs(), "constructors take no varargs");
  Py_ssize_t nargs = tuple == nullptr ? 0 : PyTuple_Size(tuple);
  if (nargs < 0) throw_pending();
  // More than n positionals are refused before any is read, so n slots suffice.
  std::array<PyObject*, n + 1> positional{};
  for (Py_ssize_t i = 0; i < nargs && static_cast<std::size_t>(i) < n; ++i) {
    positional[static_cast<std::size_t>(i)] = PyTuple_GetItem(tuple, i);
  }
  detail::ParamTable table{S.name, S.params, detail::keywords_of<S>(), S.positional_count(), false};
  detail::KeywordSource kw{nullptr, nullptr, kwargs};
  detail::parse_arguments(table, positional.data(), nargs, kw, out.slots());
  return out;
}

}  // namespace tervox::python::binding
