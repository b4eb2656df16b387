/*
 * Turns Python shape, element-type and device arguments into descriptor values, and raises the
 * shared refusals for lists that run too long. A shape takes one path: resolve_static_shape or
 * resolve_shape converts the object into at most 65 optional integers, parse_static_shape checks
 * for None, and parse_shape checks signs and then the rank. Both too-long refusals end in
 * raise_rank_exceeded or the layout-list message, and each of these raises instead of returning.
 */
#include "python/values/args.hpp"

#include "core/descriptor.hpp"
#include "core/format.hpp"
#include "core/layout.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;

void raise_rank_exceeded(std::string_view what, std::size_t rank) {
  if (rank == b::kNoLimit) {
    // A claimed length beyond Py_ssize_t has no number of its own to show.
    errors::raise_invalid_descriptor(b::str_cat("invalid ", what, ": rank ", b::length_text(rank),
                                                " exceeds the maximum permitted rank of ", core::kMaxRank));
  }
  // Any other rank takes core's own error text, so the message matches the descriptor reader's; 65
  // gives "invalid shape: rank 65 exceeds the maximum permitted rank of 64".
  core::Error e = core::Error::rank_exceeds_maximum(rank, core::kMaxRank);
  errors::raise_invalid_descriptor(b::str_cat("invalid ", what, ": ", e.display()));
}

void raise_list_too_long(ListBound bound, std::string_view what, std::size_t length) {
  // raise_rank_exceeded never returns, so the layout message below is reached only for
  // ListBound::Layout.
  if (bound == ListBound::Rank) raise_rank_exceeded(what, length);
  errors::raise_invalid_descriptor(b::str_cat("invalid ", what, ": ", b::length_text(length),
                                              " entries exceed the maximum of ", kMaxLayoutList));
}

// Items are taken in order, and dims.items holds at most kMaxRank + 1 entries even when
// dims.length claims more; for [2, None, 3] the result is {2, kDynamic, 3}.
std::vector<std::uint64_t> parse_shape(const ShapeItems& dims) {
  std::vector<std::uint64_t> shape;
  shape.reserve(dims.items.size());
  for (const std::optional<std::int64_t>& d : dims.items) {
    if (!d) {
      shape.push_back(core::kDynamic);
    } else if (*d < 0) {
      // Reported before the rank: a negative item among those read wins over too many items.
      errors::raise_invalid_descriptor(
          b::str_cat("shape dimensions must be non-negative, got ", *d, "; use None for a dynamic dimension"));
    } else {
      shape.push_back(static_cast<std::uint64_t>(*d));
    }
  }
  // The descriptor reader's own limit, so that no shape is accepted here that a file could not hold.
  if (dims.too_long()) raise_rank_exceeded("shape", dims.length);
  return shape;
}

// Every item read is checked for None before parse_shape sees any sign, so [None, -1] reports the
// None at index 0, not the negative value.
std::vector<std::uint64_t> parse_static_shape(const ShapeItems& dims, std::string_view label) {
  for (std::size_t i = 0; i < dims.items.size(); ++i) {
    if (dims.items[i]) continue;
    errors::raise_invalid_descriptor(b::str_cat(
        label, " cannot take a dynamic dimension (None at index ", i,
        "): it needs a known extent. Build the descriptor with tervox.Tensor(...), which accepts None, and "
        "resolve the shape before allocating."));
  }
  return parse_shape(dims);
}

std::vector<std::uint64_t> resolve_shape(b::Borrowed obj, const b::Where& where) {
  // from_py raises the conversion errors (not a sequence, a text string, a non-integer item,
  // outside i64) before any descriptor check runs.
  return parse_shape(b::from_py<ShapeItems>(obj, where));
}

std::vector<std::uint64_t> resolve_static_shape(b::Borrowed obj, const b::Where& where, std::string_view label) {
  return parse_static_shape(b::from_py<ShapeItems>(obj, where), label);
}

core::ElementType resolve_dtype(b::Borrowed obj) {
  // Omitted and None both fall back to float64; an extension Dtype keeps its raw tag through
  // element_type().
  if (!obj || obj.is_none()) return core::ElementKind::Float64;
  if (const DtypeValue* d = DtypeType::value_if(obj)) return d->element_type();
  errors::raise_invalid_descriptor(b::str_cat("dtype must be a tervox.Dtype, got ", b::type_name(obj)));
}

void check_tier1(core::ElementType type) {
  using K = core::ElementKind;
  // Complex types are Tier 2 but are let through here, so constructors accept them along with the
  // Tier 1 set.
  if (type.tier() == 1 || type.kind() == K::Complex64 || type.kind() == K::Complex128) return;
  errors::raise_unsupported(
      b::str_cat("dtype '", type.name(), "' is a Tier 2 type and is not supported by tensor constructors"));
}

DeviceSelection resolve_device(b::Borrowed obj) {
  // Null and None give a value-initialized selection; a tervox.Device contributes only its kind
  // and memory class, so its device number is dropped.
  if (!obj || obj.is_none()) return {};
  if (const DeviceValue* d = DeviceType::value_if(obj)) return {d->device_tag, d->memory_class};
  errors::raise_invalid_descriptor("device must be a tervox.Device");
}

}  // namespace tervox::python
