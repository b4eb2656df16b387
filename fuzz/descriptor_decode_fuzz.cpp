// TensorDescriptor::decode either fails with an error or yields a descriptor that encodes, and
// whose encoding decodes to an equal descriptor and encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/descriptor.hpp"

namespace {

// Statistics compare by IEEE rules, so a NaN statistic makes a descriptor unequal to itself;
// the byte comparison still covers such descriptors.
bool has_nan_statistic(const tervox::core::TensorDescriptor& d) {
  const auto& s = d.statistics();
  if (!s) return false;
  for (double v : {s->sparsity_ratio, s->value_min, s->value_max, s->value_abs_max, s->value_mean, s->value_stddev})
    if (v != v) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervox::core::TensorDescriptor;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto first = TensorDescriptor::decode(in);
  if (!first) {
    (void)first.error().display();
    return 0;
  }
  auto bytes = first->encode();
  if (!bytes) std::abort();
  auto second = TensorDescriptor::decode(*bytes);
  if (!second) std::abort();
  if (!has_nan_statistic(*first) && !(*second == *first)) std::abort();
  auto again = second->encode();
  if (!again || *again != *bytes) std::abort();
  return 0;
}
