/*
 * Works out the byte range [first, end) that a view's elements touch inside one buffer, and
 * refuses any view that leaves the buffer or cannot be carried in 64-bit fields. byte_reach
 * measures from the first element's start how far the view reaches forward (ahead) and backward
 * (behind). A compact view reaches forward only. A strided view adds each dimension's full step to
 * one side, chosen by the stride's sign. Every product and sum goes through the checked helpers,
 * so an overflow becomes a refusal instead of a wrapped value.
 */
#include "python/interop/reach.hpp"

#include "core/checked.hpp"
#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::interop {

std::expected<ByteReach, std::string> byte_reach(std::span<const std::uint64_t> shape,
                                                 std::optional<std::span<const std::int64_t>> strides,
                                                 std::uint64_t item_bytes, std::uint64_t byte_offset,
                                                 std::uint64_t buffer_len, std::size_t buffer_index) {
  // A stride count that differs from the rank is refused before any extent is read.
  if (strides && strides->size() != shape.size()) {
    return std::unexpected(binding::str_cat("there are ", strides->size(), " strides for ", shape.size(),
                                            " dimensions"));
  }
  bool empty = false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == core::kDynamic) return std::unexpected(binding::str_cat("dimension ", i, " is dynamic"));
    if (shape[i] > kMaxExtent) {
      return std::unexpected(binding::str_cat("dimension ", i, " has ", shape[i], " elements, above 2^63 - 1"));
    }
    // Every extent is still checked for being dynamic or too large after a zero has been seen.
    empty = empty || shape[i] == 0;
  }
  // With a zero extent no element exists, so strides and buffer length are not measured and the
  // reach is empty at the offset.
  if (empty) return ByteReach{byte_offset, byte_offset};
  const std::string too_far = "the elements reach beyond 2^64 bytes";
  // Bytes from the first element's start to the last byte reached, above and below it.
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  if (!strides) {
    auto count = core::checked_product(shape);
    auto span = count ? core::checked_mul(*count, item_bytes) : std::nullopt;
    if (!span) return std::unexpected(too_far);
    // The last element starts one item before the compact span ends: shape [2, 3] of 4-byte items
    // spans 24 bytes, so ahead is 20.
    ahead = *span - item_bytes;
  } else {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const std::int64_t stride = (*strides)[i];
      // Negating in unsigned arithmetic gives the magnitude even for the most negative stride,
      // whose byte stride may then be one above kMaxExtent.
      const std::uint64_t magnitude = stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride)
                                                 : static_cast<std::uint64_t>(stride);
      // Consumers work in byte strides, which must fit their signed 64-bit fields even where
      // an extent of 1 never takes the step.
      auto byte_stride = core::checked_mul(magnitude, item_bytes);
      if (!byte_stride || *byte_stride > kMaxExtent + (stride < 0 ? 1 : 0)) {
        return std::unexpected(binding::str_cat("stride ", i, " is ", stride, " elements of ", item_bytes,
                                                " bytes, more bytes than a signed 64-bit stride holds"));
      }
      // Extents here are at least 1, so shape[i] - 1 cannot wrap, and an extent of 1 adds nothing.
      // Shape [2, 3] with strides [-3, 1] and 4-byte items gives behind 12 and ahead 8.
      auto step = core::checked_mul(*byte_stride, shape[i] - 1);
      if (!step) return std::unexpected(too_far);
      auto total = core::checked_add(stride < 0 ? behind : ahead, *step);
      if (!total) return std::unexpected(too_far);
      (stride < 0 ? behind : ahead) = *total;
    }
  }
  // The first byte is byte_offset - behind, so behind may not exceed the offset; with offset 12
  // the example above starts at byte 0.
  if (behind > byte_offset) {
    return std::unexpected(binding::str_cat("the elements reach ", behind - byte_offset,
                                            " bytes before the start of buffer ", buffer_index));
  }
  // The end is one past the last element's last byte: 12 + 8 + 4 = 24 in the example above.
  auto end = core::checked_add(byte_offset, ahead).and_then([&](std::uint64_t e) {
    return core::checked_add(e, item_bytes);
  });
  if (!end) return std::unexpected(too_far);
  if (*end > buffer_len) {
    return std::unexpected(binding::str_cat("the elements reach byte ", *end, ", but buffer ", buffer_index, " holds ",
                                            buffer_len, " bytes"));
  }
  return ByteReach{byte_offset - behind, *end};
}

ByteReach require_inside_buffer(std::string_view what, std::span<const std::uint64_t> shape,
                                std::optional<std::span<const std::int64_t>> strides, std::uint64_t item_bytes,
                                std::uint64_t byte_offset, std::uint64_t buffer_len, std::size_t buffer_index) {
  auto reach = byte_reach(shape, strides, item_bytes, byte_offset, buffer_len, buffer_index);
  if (!reach) errors::raise_buffer(binding::str_cat(what, ": ", reach.error()));
  return *reach;
}

}  // namespace tervox::python::interop
