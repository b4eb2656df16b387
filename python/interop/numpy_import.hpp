#pragma once
// Imports of foreign arrays: tervox.from_numpy, tervox.from_torch, tervox.from_dlpack and
// tervox.asarray. All of them end in from_numpy_record, which shares the array's memory when
// the ingest rule allows it (numpy_array.hpp says what is converted or refused on the way).

#include <optional>

#include "core/element_type.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/tensor.hpp"

namespace tervox::python::interop {

// An element type given to an array's bytes in place of its own: a PyTorch bfloat16 or float8
// tensor comes as a view of the integer type of its width (`view`), and is `type`.
struct Retyped {
  core::ElementType view;
  core::ElementType type;
};

// The tensor record of a C-contiguous array (or an object with NumPy's array attributes). With
// `retyped`, an array of another element type than its view is refused (tervox.UnsupportedError).
[[nodiscard]] Tensor from_numpy_record(binding::Borrowed array, binding::Copy copy,
                                       std::optional<Retyped> retyped = std::nullopt);

// numpy.from_dlpack(obj), then from_numpy_record; the NumPy array keeps the producer's memory
// alive and a borrowed store keeps that array alive.
[[nodiscard]] Tensor from_dlpack_record(binding::Borrowed obj, binding::Copy copy);

}  // namespace tervox::python::interop

namespace tervox::python {

// Registration steps: from_numpy, then from_torch.
void register_from_numpy(binding::Borrowed module);
void register_from_torch(binding::Borrowed module);

// Each adds one function; the creation step adds asarray after eye and from_dlpack last.
void register_asarray(binding::Borrowed module);
void register_from_dlpack(binding::Borrowed module);

}  // namespace tervox::python
