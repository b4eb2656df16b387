#include "python/files/kv_convert.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

// Lists nest through the interpreter's recursion guard, so a list holding itself ends in
// RecursionError rather than overflowing the C stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a kv value") != 0) b::throw_pending();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

io::KvValue list_to_kv(Borrowed list) {
  RecursionGuard guard;
  Py_ssize_t n = PyList_Size(list.get());
  if (n < 0) b::throw_pending();
  if (n == 0) errors::raise_file("KV array must not be empty");
  io::KvArray::Items items;
  items.reserve(static_cast<std::size_t>(n));
  // The length is read again each step: converting an item runs no Python code today, but the
  // list stays the caller's and must not be indexed past its end.
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list.get(), i));
    if (!item) b::throw_pending();
    items.push_back(py_to_kv_value(item));
  }
  return io::KvValue::array(std::move(items));
}

}  // namespace

io::KvValue py_to_kv_value(Borrowed value) {
  PyObject* v = value.get();
  if (Py_IS_TYPE(v, &PyBool_Type)) return io::KvValue::boolean(v == Py_True);
  if (PyLong_Check(v)) return io::KvValue::i64(b::from_py<std::int64_t>(value));
  if (PyFloat_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0) b::check_no_error();
    return io::KvValue::f64(d);
  }
  if (PyUnicode_Check(v)) return io::KvValue::string(b::from_py<std::string>(value));
  if (PyBytes_Check(v)) {
    std::span<const std::byte> bytes = b::bytes_of(value);
    return io::KvValue::bytes(io::KvValue::Bytes(bytes.begin(), bytes.end()));
  }
  if (PyList_Check(v)) return list_to_kv(value);
  errors::raise_file(b::str_cat("unsupported KV value type: ", b::type_name(value),
                                " (expected bool, int, float, str, bytes, or list)"));
}

std::vector<io::KvPair> py_dict_to_kv(Borrowed dict) {
  std::vector<io::KvPair> pairs;
  pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict.get())));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    std::string text = b::from_py<std::string>(k);
    pairs.emplace_back(std::move(text), py_to_kv_value(v));
  }
  return pairs;
}

Ref kv_value_to_py(const io::KvValue& value) {
  const io::KvValue::Variant& v = value.value();
  switch (value.kind()) {
    case io::KvValue::Kind::String:
      return b::to_py(std::get<0>(v));
    case io::KvValue::Kind::I64:
      return b::to_py(std::get<1>(v));
    case io::KvValue::Kind::U64:
      return b::to_py(std::get<2>(v));
    case io::KvValue::Kind::F64:
      return b::to_py(std::get<3>(v));
    case io::KvValue::Kind::Bool:
      return Ref::boolean(std::get<4>(v));
    case io::KvValue::Kind::Bytes:
      return b::bytes_to_py(std::get<5>(v));
    case io::KvValue::Kind::Array: {
      const io::KvArray& items = std::get<6>(v);
      // Arrays read from a file cannot nest (element tags stop at 6), so this recursion is one
      // level deep there; values built in memory are bounded by how they were built.
      Ref list = b::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), kv_value_to_py(items.element(i)).release());
      }
      return list;
    }
  }
  b::fault("unknown KvValue kind");
}

}  // namespace tervox::python
