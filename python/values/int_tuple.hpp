#pragma once

// Small conversions shared by the layout and metadata classes.

#include <cstdint>
#include <span>

#include "python/binding/binding.hpp"

namespace tervox::python {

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
