#pragma once
// Reading one NumPy array (or any object with the same attributes: `flags`,
// `__array_interface__`, `nbytes`) into a tensor store. Every import that takes an array's
// memory comes through here, so that all of them refuse and convert the same things:
//
//   if (!is_c_contiguous(array)) ...refuse with the caller's own text...
//   NumpyBuffer buf = extract_numpy_buffer(array, "values"); // type, shape, address, length
//   if (!buf.strides_c_order) ...refuse as not contiguous...
//   BufferStore store = ingest_numpy_buffer(buf, Ref::borrow(array), copy, "values");
//   // store.len() is the buffer entry's byte size (a packed bool array is shorter than nbytes)
//
// extract_numpy_buffer raises, in order: the attribute and conversion errors unchanged;
// tervox.UnsupportedError "NumPy dtype '{typestr}' has no Tervox equivalent";
// tervox.InvalidDescriptorError "invalid shape: ..." above 64 dimensions; tervox.BufferError
// when `nbytes` is not shape x item size (a duck array's attributes are not trusted).
// ingest_numpy_buffer never adopts bytes the format reads differently: a big-endian array is
// byte-swapped and a NumPy bool array (one byte an element) packed into bits, least significant
// first, each into a new owned block; with copy=False both raise tervox.CopyRequiredError naming
// `what` (an empty array needs neither). Otherwise the ingest rule applies, and a store borrowed from read-only memory carries
// the read-only mark.

#include <cstdint>
#include <optional>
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
[[nodiscard]] std::string shape_text(const std::vector<std::uint64_t>& shape);

// array.flags["C_CONTIGUOUS"] through the bool conversion; read errors propagate unchanged.
[[nodiscard]] bool is_c_contiguous(binding::Borrowed array);

struct NumpyBuffer {
  core::ElementType element_type = core::ElementKind::Uint8;
  std::string typestr;                // whole, byte-order mark included, for messages
  std::vector<std::uint64_t> shape;
  std::byte* data = nullptr;
  std::uint64_t nbytes = 0;
  std::uint32_t item_size = 0;        // bytes per element in the array (1 for a NumPy bool)
  bool read_only = false;             // the interface's data[1]
  bool big_endian = false;            // multi-byte elements stored most significant byte first
  bool strides_c_order = true;        // the interface's strides (if any) are C order
};

// The same facts for an exact numpy.ndarray that is C-contiguous, read through the buffer
// protocol (far cheaper than the interface dictionary); nullopt for anything else, which the
// attributes then decide. extract_numpy_buffer tries it first.
[[nodiscard]] std::optional<NumpyBuffer> read_contiguous_ndarray(binding::Borrowed array);

// `what` names the array in the size refusal ("array", "matrix.data", "values").
[[nodiscard]] NumpyBuffer extract_numpy_buffer(binding::Borrowed array, std::string_view what);

[[nodiscard]] BufferStore ingest_numpy_buffer(const NumpyBuffer& buffer, binding::Ref owner, binding::Copy copy,
                                              std::string_view what);

}  // namespace tervox::python::interop
