#pragma once

// The five quantization classes (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP),
// each an immutable value holding one core scheme, and tervox.decode_quantization. The tensor
// and descriptor classes convert through quantization_to_py and extract_quantization.

#include "core/error.hpp"
#include "core/quantization.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// The value inside a quantization object of scheme S.
template <class S>
struct QuantizationValue {
  S scheme;

  static binding::ClassDef class_def();
};

// A new object of the scheme's class holding the same fields.
[[nodiscard]] binding::Ref quantization_to_py(const core::QuantizationDescriptor& scheme);

// The scheme of a quantization object. Raises tervox.InvalidDescriptorError "expected a
// quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, or MXFP),
// got {}" with the type's name for anything else.
[[nodiscard]] core::QuantizationDescriptor extract_quantization(binding::Borrowed obj);

// Raises tervox.InvalidDescriptorError with the core error's display text.
[[noreturn]] void quant_err(const core::Error& error);

// Registration step: decode_quantization, then the five classes.
void register_quantization(binding::Borrowed module);

}  // namespace tervox::python
