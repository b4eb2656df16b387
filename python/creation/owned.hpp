#pragma once
// What every creation function shares: the checked byte count of a result, its owned buffer
// (written in place, never through a second copy) and the dense row-major tensor around it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/element_type.hpp"
#include "python/tensor/buffer.hpp"
#include "python/binding/binding.hpp"
#include "python/values/args.hpp"

namespace tervox::python::creation {

// Elements of `shape`: the product, 1 for rank 0, 0 when a dimension is 0 or dynamic. A product
// beyond 64 bits raises tervox.InvalidDescriptorError naming `label`, before anything is had.
[[nodiscard]] std::uint64_t element_count(std::span<const std::uint64_t> shape, std::string_view label);

// Bytes of `count` elements of a constructor element type (bool packed one bit each). A size
// no buffer can have raises tervox.InvalidDescriptorError naming `label`.
[[nodiscard]] std::size_t byte_count(core::ElementType type, std::uint64_t count, std::string_view label);

// A new dense row-major tensor over `store` (an owned store the caller filled): one buffer
// entry (alignment 64, or 1 when empty; producer-synced; the selected device kind and memory
// class), descriptor version 1.0 with no optional section, a new Dtype and a new Device with
// device number 0. A refused descriptor raises tervox.InvalidDescriptorError
// "invalid tensor descriptor: {}".
[[nodiscard]] binding::Ref make_owned_tensor(BufferStore store, core::ElementType type,
                                             std::vector<std::uint64_t> shape, DeviceSelection device);

}  // namespace tervox::python::creation
