#pragma once
// The creation functions: filled tensors (zeros, ones, full, empty and their _like forms),
// ranges and identity matrices. Every result is a dense row-major tensor with one owned,
// 64-byte aligned host buffer; a device argument only labels it.

#include "python/binding/binding.hpp"

namespace tervox::python {

// Registration step: zeros, ones, full, empty, zeros_like, ones_like, full_like, empty_like,
// arange, linspace, eye, asarray, from_dlpack.
void register_creation(binding::Borrowed module);

// Registration step: sparse_coo.
void register_sparse(binding::Borrowed module);

}  // namespace tervox::python
