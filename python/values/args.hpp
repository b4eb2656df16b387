#pragma once
// Shape, element-type and device arguments: the one path by which every Python entry point
// turns them into descriptor values. Use these instead of reading such arguments by hand, so
// that every function refuses the same things with the same exception and text.
//
// Shapes. A shape argument is any sequence except a text string (list, tuple, range, NumPy
// array), each item None (a dynamic dimension) or an integer in the signed 64-bit range.
//   resolve_shape(obj, where)                  -> the descriptor shape, kDynamic for None
//   resolve_static_shape(obj, where, label)    -> the same, refusing None (callers that allocate)
// Errors, in check order:
//   - not a sequence, a text string, an item that is neither None nor an integer: TypeError
//     naming the argument (binding layer); an item outside the i64 range: OverflowError;
//   - static only: the first None anywhere, tervox.InvalidDescriptorError "{label} cannot take a
//     dynamic dimension (None at index {i}): ...";
//   - the first negative item: tervox.InvalidDescriptorError "shape dimensions must be
//     non-negative, got {v}; use None for a dynamic dimension";
//   - more than 64 dimensions: tervox.InvalidDescriptorError "invalid shape: rank {n} exceeds
//     the maximum permitted rank of 64".
// Labels are the caller's Python name with "()": "tervox.zeros()", "tervox.Composite()", ...
// parse_shape / parse_static_shape take the already converted items (ShapeItems): no more than 65
// are read, however long the sequence claims to be, so the item checks above look at those and
// the rank reported is the claimed length.
//
// Other rank-sized lists: a shard's shape and offset are read by resolve_rank_list, at most 65
// items, refusing more than 64 with tervox.InvalidDescriptorError "invalid {argument}: rank {n}
// exceeds the maximum permitted rank of 64", since a descriptor holds exactly one entry per
// dimension. A layout keeps its lists as given (strides, tile extents, Morton bits, a CSF mode
// order), to be checked against a shape when it meets one: ListBound::Layout only keeps a claimed
// length from being read for ever, refusing more than 65,536 entries with
// tervox.InvalidDescriptorError "invalid {argument}: {n} entries exceed the maximum of 65536".
// A length beyond Py_ssize_t is given as "more than 9223372036854775807".
//
// Element types. resolve_dtype(obj): null (omitted or None) gives float64; a tervox.Dtype its
// element type (an extension type with its raw tag); anything else raises
// tervox.InvalidDescriptorError "dtype must be a tervox.Dtype, got {type name}".
// check_tier1(type) admits the 13 Tier 1 types plus complex64 and complex128 and raises
// tervox.UnsupportedError "dtype '{name}' is a Tier 2 type and is not supported by tensor
// constructors" for the rest. Constructors call resolve_dtype, check_tier1, resolve_device,
// then the shape.
//
// Devices. resolve_device(obj): null gives (cpu, standard); a tervox.Device its kind and memory
// class (private raw bytes kept; the device number is dropped); anything else raises
// tervox.InvalidDescriptorError "device must be a tervox.Device".

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/buffer.hpp"
#include "core/descriptor.hpp"
#include "core/element_type.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

using ShapeItems = binding::AtMost<std::optional<std::int64_t>, core::kMaxRank>;

[[nodiscard]] std::vector<std::uint64_t> parse_shape(const ShapeItems& dims);
[[nodiscard]] std::vector<std::uint64_t> parse_static_shape(const ShapeItems& dims, std::string_view label);

[[nodiscard]] std::vector<std::uint64_t> resolve_shape(binding::Borrowed obj, const binding::Where& where);
[[nodiscard]] std::vector<std::uint64_t> resolve_static_shape(binding::Borrowed obj, const binding::Where& where,
                                                              std::string_view label);

// Raises tervox.InvalidDescriptorError "invalid {what}: rank {rank} exceeds the maximum permitted
// rank of 64".
[[noreturn]] void raise_rank_exceeded(std::string_view what, std::size_t rank);

enum class ListBound : std::uint8_t { Rank, Layout };
inline constexpr std::size_t kMaxLayoutList = 65536;
// Raises the refusal of `bound` for a list of `length` items.
[[noreturn]] void raise_list_too_long(ListBound bound, std::string_view what, std::size_t length);

template <class T>
[[nodiscard]] std::vector<T> resolve_rank_list(binding::Borrowed obj, const binding::Where& where,
                                               ListBound bound = ListBound::Rank) {
  const std::size_t limit = bound == ListBound::Rank ? core::kMaxRank : kMaxLayoutList;
  binding::ListPrefix<T> list = binding::read_list<T>(obj, where, limit);
  if (list.too_long()) raise_list_too_long(bound, where.argument, list.length);
  return std::move(list.items);
}

// The same for an argument of a call, required or optional (omitted or None: nullopt).
template <class T, std::size_t N>
[[nodiscard]] std::vector<T> rank_list_arg(const binding::Args<N>& args, binding::ArgIndex<N> i,
                                           ListBound bound = ListBound::Rank) {
  return resolve_rank_list<T>(args.raw(i), args.where(i), bound);
}
template <class T, std::size_t N>
[[nodiscard]] std::optional<std::vector<T>> optional_rank_list_arg(const binding::Args<N>& args,
                                                                  binding::ArgIndex<N> i,
                                                                  ListBound bound = ListBound::Rank) {
  if (!args.object(i)) return std::nullopt;
  return rank_list_arg<T>(args, i, bound);
}

[[nodiscard]] core::ElementType resolve_dtype(binding::Borrowed obj);
void check_tier1(core::ElementType type);

struct DeviceSelection {
  core::DeviceTag device_tag;
  core::MemoryClass memory_class;
  friend bool operator==(const DeviceSelection&, const DeviceSelection&) = default;
};
[[nodiscard]] DeviceSelection resolve_device(binding::Borrowed obj);

}  // namespace tervox::python
