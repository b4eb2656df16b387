// QuantizationDescriptor::decode either fails with an error or yields a scheme that encodes to
// bytes decoding to an equal scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/quantization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervox::core::QuantizationDescriptor;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto first = QuantizationDescriptor::decode(in);
  if (!first) {
    (void)first.error().display();
    return 0;
  }
  const auto bytes = first->encode_to_vec();
  if (bytes.size() != first->encoded_size()) std::abort();
  auto second = QuantizationDescriptor::decode(bytes);
  if (!second || !(*second == *first)) std::abort();
  if (second->encode_to_vec() != bytes) std::abort();
  return 0;
}
