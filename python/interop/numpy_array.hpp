#pragma once
// Reading one NumPy array (or any object with the same attributes: `flags`,
// `__array_interface__`, `nbytes`) into a tensor store. Every import that takes an array's
// memory comes through here, so that all of them refuse and convert the same things:
//
//   NumpyBuffer buf = read_numpy_buffer(array);            // the one reading of its facts
//   require_c_contiguous(buf, refusal);                     // the one contiguity refusal
//   check_numpy_buffer(buf, "values");                      // type, rank, size, address
//   BufferStore store = ingest_numpy_buffer(buf, Ref::borrow(array), copy, "values");
//   // store.len() is the buffer entry's byte size (a packed bool array is shorter than nbytes)
//
// ingest_numpy_buffer never adopts bytes the format reads differently: a big-endian array is
// byte-swapped and a NumPy bool array (one byte an element) packed into bits, least significant
// first, each into a new owned block; with copy=False both raise tervox.CopyRequiredError naming
// `what` (an empty array needs neither). Otherwise the ingest rule applies, and a store borrowed
// from read-only memory is adopted as not host writable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/element_type.hpp"
#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"

namespace tervox::python::interop {

// The element type of a NumPy type string ("<f4", "|b1", ">i8", ...): kind and size only; the
// byte-order mark is the caller's to look at. None for anything without an equivalent.
[[nodiscard]] std::optional<core::ElementType> numpy_typestr_to_element_type(std::string_view typestr);

// A shape as messages print it: "[2, 3]".
[[nodiscard]] std::string shape_text(std::span<const std::uint64_t> shape);

struct NumpyBuffer {
  std::optional<core::ElementType> element_type;  // none: the type string has no equivalent
  std::string typestr;                // whole, byte-order mark included, for messages
  std::vector<std::uint64_t> shape;   // negative extents read as 0
  std::byte* data = nullptr;
  std::uint64_t nbytes = 0;
  std::uint32_t item_size = 0;        // bytes per element in the array (1 for a NumPy bool)
  bool read_only = false;             // the interface's data[1], or the buffer's own flag
  bool big_endian = false;            // multi-byte elements stored most significant byte first
  bool c_contiguous = true;           // the flags say so and the interface's strides agree
  // What keeps the memory valid when the interface lends it as a buffer object rather than an
  // address (a memoryview holding that buffer's export); null when the array itself does.
  binding::Ref memory_owner;

  core::ElementType type() const { return *element_type; }  // once check_numpy_buffer passed
};

// The one reading of an array's facts: an exact, C-contiguous numpy.ndarray through the buffer
// protocol (far cheaper than the interface dictionary); anything else through `flags`, then one
// reading of `__array_interface__`, then `nbytes`. The interface's `data` is an (address,
// read-only) pair whose address is an integer, or a buffer object (None: the array itself),
// read through the buffer protocol from its `offset`; anything else raises tervox.BufferError.
// Attribute and conversion errors propagate unchanged.
[[nodiscard]] NumpyBuffer read_numpy_buffer(binding::Borrowed array);

// The one contiguity refusal of the imports: tervox.UnsupportedError `refusal` unless the array
// is one C-ordered block.
void require_c_contiguous(const NumpyBuffer& buffer, std::string_view refusal);
// The text the component imports refuse with: "{name} must be C-contiguous; call
// numpy.ascontiguousarray({name}) first".
[[nodiscard]] std::string contiguity_refusal(std::string_view name);

// The refusals of every import, in order: tervox.UnsupportedError "NumPy dtype '{typestr}' has
// no Tervox equivalent"; tervox.InvalidDescriptorError "invalid shape: ..." above 64 dimensions;
// tervox.BufferError when `nbytes` is not shape x item size (a duck array's attributes are not
// trusted), or when a non-empty buffer has a null address. `what` names the array ("array",
// "matrix.data", "values").
void check_numpy_buffer(const NumpyBuffer& buffer, std::string_view what);

// read_numpy_buffer, then check_numpy_buffer.
[[nodiscard]] NumpyBuffer extract_numpy_buffer(binding::Borrowed array, std::string_view what);

[[nodiscard]] BufferStore ingest_numpy_buffer(const NumpyBuffer& buffer, binding::Ref owner, binding::Copy copy,
                                              std::string_view what);

}  // namespace tervox::python::interop
