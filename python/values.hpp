#pragma once

// Small conversions shared by the layout, quantization and metadata classes.

#include <cstdint>
#include <span>

#include "python/binding/binding.hpp"

namespace tervox::python {

// A flag argument: True or False, or a NumPy bool scalar. Integers and None are refused.
struct FlagArg {
  bool value = false;
};

// A new tuple of Python ints.
template <typename T>
binding::Ref int_tuple(std::span<const T> items) {
  binding::Ref tuple = binding::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SetItem takes over the item's reference, even on failure.
    binding::check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), binding::to_py(items[i]).release()));
  }
  return tuple;
}

}  // namespace tervox::python

namespace tervox::python::binding {

template <>
struct Convert<FlagArg> {
  static FlagArg from(Borrowed obj, const Where& where);
};

}  // namespace tervox::python::binding
