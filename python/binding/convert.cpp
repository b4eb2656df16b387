/*
 * Implements the non-template conversions and the messages they raise, with every refusal thrown
 * as PyError. describe turns a Where into the subject of a message. read_integer reduces any
 * __index__ object to a WideInt, which the templated integer Convert checks against its target's
 * range. Byte strings are either copied whole from a bytes or bytearray buffer, or fetched item by
 * item through fetch_items and stopped at a limit. BufferView holds one PyBUF_SIMPLE view and
 * releases it once.
 */
#include "python/binding/convert.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tervox::python::binding {
// For example, {"f", "x", 2} gives "f() argument 'x' item 2", and {"", "", 3} gives "item 3".
std::string describe(const Where& where) {
  std::string out;
  if (!where.function.empty()) out = str_cat(where.function, "() ");
  if (!where.argument.empty()) {
    out += str_cat("argument '", where.argument, "'");
    if (where.item >= 0) out += str_cat(" item ", where.item);
  } else if (where.item >= 0) {
    out += str_cat("item ", where.item);
  }
  return out;
}

std::string type_name(Borrowed obj) {
  // PyType_GetName returns a new reference; check throws when it is null.
  Ref name = check(PyType_GetName(Py_TYPE(obj.get())));
  return std::string(Convert<std::string_view>::from(name, {}));
}

void raise_wrong_type(const Where& where, std::string_view expected, Borrowed got) {
  std::string subject = describe(where);
  std::string got_name = type_name(got);
  // With no context, the text becomes "expected int, not str".
  if (subject.empty()) raise_type_error(str_cat("expected ", expected, ", not ", got_name));
  raise_type_error(str_cat(subject, " must be ", expected, ", not ", got_name));
}

namespace detail {

// For std::int8_t this gives "-128 to 127".
std::string range_text(long long lo, unsigned long long hi) { return str_cat(lo, " to ", hi); }

void raise_out_of_range(const Where& where, std::string_view range) {
  std::string subject = describe(where);
  // With no context, the text reads e.g. "integer is out of range (must be 0 to 255)".
  if (subject.empty()) subject = "integer";
  raise_overflow_error(str_cat(subject, " is out of range (must be ", range, ")"));
}

WideInt read_integer(Borrowed obj, const Where& where) {
  // __index__ rather than __int__: floats and Decimal are refused, NumPy integers accepted.
  Ref index = Ref::steal(PyNumber_Index(obj.get()));
  if (!index) {
    // Errors other than TypeError raised inside __index__ propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
    PyErr_Clear();
    raise_wrong_type(where, "int", obj);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is a valid result, so the error state is checked only then.
  if (v == -1) check_no_error();
  // Below int64 minimum: no target type reaches that low, so too_large is set. For example,
  // -2**63-1 lands here, and -5 gives {true, 0, -5, false}.
  if (overflow < 0) return {true, 0, 0, true};
  if (overflow == 0) {
    if (v < 0) return {true, 0, v, false};
    return {false, static_cast<std::uint64_t>(v), 0, false};
  }
  // Above int64 maximum, the unsigned read is tried: 2**63 fits in the magnitude, while 2**64
  // overflows and is marked too_large.
  unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_pending();
    PyErr_Clear();
    return {false, 0, 0, true};
  }
  return {false, u, 0, false};
}

}  // namespace detail

bool is_numpy_bool(Borrowed obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.get()));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  // A missing or non-text __module__ means "not NumPy", and any lookup error is cleared.
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = check(PyType_GetName(Py_TYPE(obj.get())));
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

bool Convert<bool>::from(Borrowed obj, const Where& where) {
  // Only the True and False singletons pass here; ints such as 0 or 1 are refused below.
  if (obj.get() == Py_True) return true;
  if (obj.get() == Py_False) return false;
  // check_status throws when PyObject_IsTrue fails (-1).
  if (is_numpy_bool(obj)) return check_status(PyObject_IsTrue(obj.get())) != 0;
  raise_wrong_type(where, "bool", obj);
}

double Convert<double>::from(Borrowed obj, const Where& where) {
  if (!PyFloat_Check(obj.get()) && !PyLong_Check(obj.get())) {
    // Objects with __float__ or __index__ (NumPy scalars) still count as numbers; texts and
    // byte strings do not, although PyNumber_Float would parse them.
    PyTypeObject* type = Py_TYPE(obj.get());
    if (PyType_GetSlot(type, Py_nb_float) == nullptr && PyType_GetSlot(type, Py_nb_index) == nullptr) {
      raise_wrong_type(where, "float", obj);
    }
    Ref f = Ref::steal(PyNumber_Float(obj.get()));
    if (!f) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
      PyErr_Clear();
      raise_wrong_type(where, "float", obj);
    }
    double v = PyFloat_AsDouble(f.get());
    // -1.0 is a valid value, so the error state is checked only then.
    if (v == -1.0) check_no_error();
    return v;
  }
  double v = PyFloat_AsDouble(obj.get());
  if (v == -1.0) check_no_error();
  return v;
}

std::string_view Convert<std::string_view>::from(Borrowed obj, const Where& where) {
  if (!PyUnicode_Check(obj.get())) raise_wrong_type(where, "str", obj);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.get(), &size);
  // The returned pointer is owned by the str object.
  if (data == nullptr) throw_pending();  // a lone surrogate: UnicodeEncodeError
  return {data, static_cast<std::size_t>(size)};
}

Copy Convert<Copy>::from(Borrowed obj, const Where& where) {
  // Omitted and None both give IfNeeded, matching Convert<Copy>::absent.
  if (!obj || obj.is_none()) return Copy::IfNeeded;
  if (obj.get() == Py_False) return Copy::Never;
  if (obj.get() == Py_True) return Copy::Always;
  if (is_numpy_bool(obj)) return check_status(PyObject_IsTrue(obj.get())) != 0 ? Copy::Always : Copy::Never;
  raise_wrong_type(where, "bool or None", obj);
}

std::size_t sequence_length(Borrowed obj, const Where& where) {
  // str is refused although it is a sequence.
  if (PyUnicode_Check(obj.get()) || !PySequence_Check(obj.get())) {
    raise_wrong_type(where, "a sequence", obj);
  }
  const Py_ssize_t n = PySequence_Size(obj.get());
  if (n >= 0) return static_cast<std::size_t>(n);
  // A length beyond Py_ssize_t (range(2**64)) is too long for any list argument.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_pending();
  PyErr_Clear();
  // kNoLimit exceeds every finite limit, so too_long() refuses the argument without reading it.
  return kNoLimit;
}

std::span<const std::byte> bytes_of(Borrowed obj, const Where& where) {
  if (!PyBytes_Check(obj.get())) raise_wrong_type(where, "bytes", obj);
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(obj.get(), &data, &size));
  return {reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size)};
}

ByteString read_byte_string(Borrowed obj, const Where& where, std::size_t limit) {
  ByteString out;
  out.limit = limit;
  // bytes and bytearray are copied in one pass through their buffer rather than item by item.
  if (PyBytes_Check(obj.get()) || PyByteArray_Check(obj.get())) {
    std::optional<BufferView> view = BufferView::of(obj);
    if (!view) fault("a bytes object exports no buffer");
    std::span<const std::byte> b = view->bytes();
    out.length = b.size();
    // When too long, `bytes` stays empty and only `length` is kept for the message.
    if (!out.too_long()) out.bytes.assign(b.begin(), b.end());
    return out;
  }
  out.length = sequence_length(obj, where);
  // A sequence over the limit returns before any item is fetched.
  if (out.too_long()) return out;
  out.bytes.reserve(detail::reservation(out.length, limit));
  detail::fetch_items(obj, where, out.length, limit, [&](Ref item, const Where& at) {
    // Each item converts as std::uint8_t, so 256 raises OverflowError naming the item's index.
    out.bytes.push_back(static_cast<std::byte>(from_py<std::uint8_t>(item, at)));
    return true;
  });
  return out;
}

std::vector<std::byte> byte_string(Borrowed obj, const Where& where) {
  return checked_bytes(read_byte_string(obj, where, kMaxByteString), where);
}

std::vector<std::byte> checked_bytes(ByteString s, const Where& where) {
  if (s.too_long()) {
    // For example, with limit UINT32_MAX and 5000000000 items: "f() argument 'x' holds 5000000000
    // bytes, more than the 4294967295 a byte string may hold".
    const std::string who = describe(where);
    raise(PyExc_ValueError, str_cat(who.empty() ? "a byte string" : who, " holds ", length_text(s.length),
                                    " bytes, more than the ", s.limit, " a byte string may hold"));
  }
  return std::move(s.bytes);
}

std::string length_text(std::size_t length) {
  // kNoLimit is the sentinel that sequence_length uses for a length beyond Py_ssize_t.
  if (length == kNoLimit) return str_cat("more than ", PY_SSIZE_T_MAX);
  return str_cat(length);
}

std::optional<BufferView> BufferView::of(Borrowed obj) {
  // A non-exporter gives nullopt with no error set.
  if (!PyObject_CheckBuffer(obj.get())) return std::nullopt;
  BufferView v;
  // PyBUF_SIMPLE asks for one contiguous block of bytes; exporters that cannot give one fail.
  check_status(PyObject_GetBuffer(obj.get(), v.view_.get(), PyBUF_SIMPLE));
  // held_ is set only after a successful export, so the destructor releases only a view that was
  // acquired.
  v.held_ = true;
  return v;
}

BufferView::BufferView() : view_(std::make_unique<Py_buffer>()) {}

BufferView::BufferView(BufferView&& other) noexcept
    : view_(std::move(other.view_)), held_(std::exchange(other.held_, false)) {}

BufferView::~BufferView() {
  if (held_ && !lock_lost()) PyBuffer_Release(view_.get());
}

std::span<const std::byte> BufferView::bytes() const {
  return {static_cast<const std::byte*>(view_->buf), static_cast<std::size_t>(view_->len)};
}

Ref to_py(bool v) { return Ref::boolean(v); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py(std::string_view v) {
  return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
// The bytes are copied into a new object; the span need not outlive the call.
Ref bytes_to_py(std::span<const std::byte> bytes) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace tervox::python::binding
