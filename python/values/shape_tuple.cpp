/*
 * Converts descriptor shapes for Python. shape_tuple maps each kDynamic dimension to None and
 * every other dimension to an int. shape_size multiplies the dimensions, and yields nullopt when
 * any of them is dynamic.
 */
#include "python/values/shape_tuple.hpp"

#include "core/checked.hpp"
#include "core/layout.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

binding::Ref shape_tuple(std::span<const std::uint64_t> shape) {
  binding::Ref tuple = binding::check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    binding::Ref item = shape[i] == core::kDynamic ? binding::Ref::none() : binding::to_py(shape[i]);
    // PyTuple_SetItem takes over the item's reference.
    binding::check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release()));
  }
  return tuple;
}

std::optional<std::uint64_t> shape_size(std::span<const std::uint64_t> shape) {
  for (std::uint64_t d : shape) {
    // Returning before the product keeps kDynamic out of the multiplication.
    if (d == core::kDynamic) return std::nullopt;
  }
  return core::checked_product(shape);
}

}  // namespace tervox::python
