#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "python/binding/ref.hpp"

namespace tervox::python {

// A descriptor shape as Python sees it: a tuple of ints, None for a dynamic dimension.
[[nodiscard]] binding::Ref shape_tuple(std::span<const std::uint64_t> shape);

// The element count (1 for rank 0); nullopt when a dimension is dynamic or the product
// does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> shape_size(std::span<const std::uint64_t> shape);

}  // namespace tervox::python
