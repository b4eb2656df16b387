#pragma once

#include "python/binding/ref.hpp"

namespace tervox::python::numpy_allocator {

// Installs `handler` (a "mem_handler" capsule) as NumPy's data-memory handler for the current
// thread and context and returns the one installed before. Raises ImportError without NumPy,
// tervox.UnsupportedError for NumPy older than 1.22 or without the handler-setting function.
[[nodiscard]] binding::Ref set_handler(binding::Borrowed handler);

}  // namespace tervox::python::numpy_allocator

namespace tervox::python {

// Registration step: adds aligned_allocator, then AlignedAllocatorCtx.
void register_numpy_allocator(binding::Borrowed module);

}  // namespace tervox::python
