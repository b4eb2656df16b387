#include "python/files/kv_convert.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

// Any value but a list.
io::KvValue scalar_to_kv(Borrowed value) {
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
  errors::raise_file(b::str_cat("unsupported KV value type: ", b::type_name(value),
                                " (expected bool, int, float, str, bytes, or list)"));
}

// A list being converted: the items so far. Each open list holds one level of the
// interpreter's recursion guard, so a list holding itself ends in RecursionError, while the walk
// itself keeps its levels on the heap and costs no C stack however deep the lists go. What it
// builds stays shallow too (see list_to_kv), so releasing it costs no frame a level either.
struct OpenList {
  Ref list;
  Py_ssize_t next = 0;
  io::KvArray::Items items;
};

class OpenLists {
 public:
  OpenLists() = default;
  OpenLists(const OpenLists&) = delete;
  OpenLists& operator=(const OpenLists&) = delete;
  ~OpenLists() {
    if (b::lock_lost()) return;  // the ending interpreter unwinds this thread without the lock
    for (std::size_t i = 0; i < open_.size(); ++i) Py_LeaveRecursiveCall();
  }

  void enter(Ref list) {
    if (Py_EnterRecursiveCall(" while converting a kv value") != 0) b::throw_pending();
    try {
      open_.push_back(OpenList{std::move(list), 0, {}});
    } catch (...) {
      Py_LeaveRecursiveCall();
      throw;
    }
    const Py_ssize_t n = PyList_Size(open_.back().list.get());
    if (n < 0) b::throw_pending();
    if (n == 0) errors::raise_file("KV array must not be empty");
    open_.back().items.reserve(static_cast<std::size_t>(n));
  }
  // The converted innermost list, closed.
  io::KvValue leave() {
    io::KvValue done = io::KvValue::array(std::move(open_.back().items));
    open_.pop_back();
    Py_LeaveRecursiveCall();
    return done;
  }
  [[nodiscard]] bool empty() const { return open_.empty(); }
  [[nodiscard]] std::size_t depth() const { return open_.size(); }
  OpenList& innermost() { return open_.back(); }

 private:
  std::vector<OpenList> open_;
};

io::KvValue list_to_kv(Borrowed list) {
  OpenLists open;
  open.enter(Ref::borrow(list.get()));
  for (;;) {
    OpenList& top = open.innermost();
    // The length is read again each step: converting an item runs no Python code today, but the
    // list stays the caller's and must not be indexed past its end.
    if (top.next < PyList_Size(top.list.get())) {
      Ref item = Ref::borrow(PyList_GetItem(top.list.get(), top.next++));
      if (!item) b::throw_pending();
      if (PyList_Check(item.get())) {
        open.enter(std::move(item));
      } else {
        top.items.push_back(scalar_to_kv(item));
      }
      continue;
    }
    io::KvValue done = open.leave();
    if (open.empty()) return done;
    // A list inside a nested list is checked item by item but kept as an empty array: the writer
    // refuses any array in an array without looking into it, and a value nested a hundred
    // thousand levels (a raised recursion limit allows it) would cost a destructor frame a level.
    open.innermost().items.push_back(open.depth() >= 2 ? io::KvValue::array(io::KvArray::Items{}) : std::move(done));
  }
}

}  // namespace

io::KvValue py_to_kv_value(Borrowed value) {
  if (PyList_Check(value.get())) return list_to_kv(value);
  return scalar_to_kv(value);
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
