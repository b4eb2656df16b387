#include "python/interop/numpy_array.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "core/checked.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::interop {

namespace b = binding;
using b::Borrowed;
using b::Ref;
using core::ElementKind;

namespace {

// The element type of a NumPy kind letter and item size.
std::optional<core::ElementType> element_type_of(char kind, std::uint64_t size) {
  switch (kind) {
    case 'b':
      if (size == 1) return ElementKind::Bool;
      break;
    case 'f':
      if (size == 2) return ElementKind::Float16;
      if (size == 4) return ElementKind::Float32;
      if (size == 8) return ElementKind::Float64;
      break;
    case 'i':
      if (size == 1) return ElementKind::Int8;
      if (size == 2) return ElementKind::Int16;
      if (size == 4) return ElementKind::Int32;
      if (size == 8) return ElementKind::Int64;
      break;
    case 'u':
      if (size == 1) return ElementKind::Uint8;
      if (size == 2) return ElementKind::Uint16;
      if (size == 4) return ElementKind::Uint32;
      if (size == 8) return ElementKind::Uint64;
      break;
    case 'c':
      if (size == 8) return ElementKind::Complex64;
      if (size == 16) return ElementKind::Complex128;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::optional<core::ElementType> numpy_typestr_to_element_type(std::string_view typestr) {
  if (typestr.size() < 3) return std::nullopt;
  const char kind = typestr[1];
  std::string_view digits = typestr.substr(2);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (size > (UINT64_MAX - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return element_type_of(kind, size);
}

bool is_c_contiguous(Borrowed array) {
  Ref flags = b::check(PyObject_GetAttrString(array.get(), "flags"));
  Ref flag = b::check(PyObject_GetItem(flags.get(), b::to_py("C_CONTIGUOUS").get()));
  return b::from_py<bool>(flag);
}

namespace {

// interface[key], or null when the key is absent.
Ref optional_item(Borrowed mapping, const char* key) {
  Ref name = b::to_py(key);
  PyObject* item = PyObject_GetItem(mapping.get(), name.get());
  if (item == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    return {};
  }
  return b::check(item);
}

// Whether `strides` (bytes) are those of a C-ordered array; extents of 1 may have any stride
// and an empty array has no elements to misplace.
bool strides_are_c_order(Borrowed strides_obj, const std::vector<std::uint64_t>& shape, std::uint32_t item_size) {
  if (!strides_obj || strides_obj.is_none()) return true;
  for (std::uint64_t d : shape) {
    if (d == 0) return true;
  }
  auto strides = b::from_py<std::vector<std::int64_t>>(strides_obj);
  if (strides.size() != shape.size()) return false;
  std::uint64_t expected = item_size;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && (strides[i] < 0 || static_cast<std::uint64_t>(strides[i]) != expected)) return false;
    auto next = core::checked_mul(expected, shape[i]);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

// Swaps every `unit`-byte group of `n` bytes from `src` into `dst`.
void swap_units(const std::byte* src, std::byte* dst, std::uint64_t n, std::uint32_t unit) {
  for (std::uint64_t i = 0; i < n; i += unit) {
    for (std::uint32_t k = 0; k < unit; ++k) dst[i + k] = src[i + unit - 1 - k];
  }
}

// Packs `count` one-byte bools (any non-zero byte is true) into bits, least significant first.
void pack_bools(const std::byte* src, std::byte* dst, std::uint64_t count) {
  const std::uint64_t whole = count / 8;
  for (std::uint64_t i = 0; i < whole; ++i) {
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; ++k) bits |= (src[i * 8 + k] != std::byte{0} ? 1u : 0u) << k;
    dst[i] = static_cast<std::byte>(bits);
  }
  if (count % 8 != 0) {
    unsigned bits = 0;
    for (unsigned k = 0; k < count % 8; ++k) bits |= (src[whole * 8 + k] != std::byte{0} ? 1u : 0u) << k;
    dst[whole] = static_cast<std::byte>(bits);
  }
}

// NumPy's own arrays: the same facts through the buffer protocol, which costs a fraction of
// building the __array_interface__ dictionary (most of an import's time otherwise).
constinit b::LazyObject kNumpyName{[] { return b::check(PyUnicode_InternFromString("numpy")); }};
constinit b::LazyObject kNdarrayType{[] {
  Ref numpy = b::import("numpy");
  return b::check(PyObject_GetAttrString(numpy.get(), "ndarray"));
}};

// numpy.ndarray once NumPy is loaded; null before (a duck array never makes this import NumPy).
Borrowed ndarray_type() {
  if (Borrowed type = kNdarrayType.peek()) return type;
  Ref numpy = Ref::steal(PyImport_GetModule(kNumpyName.get().get()));
  if (!numpy) {
    if (PyErr_Occurred() != nullptr) b::throw_pending();
    return {};
  }
  return kNdarrayType.get();
}

// The element type of a buffer-protocol format of one item ("f", "<i", ">d", "Zf", "?") and
// its NumPy kind letter; nullopt for anything else.
struct FormatType {
  core::ElementType type;
  char kind;
  bool big_endian;
};
std::optional<FormatType> format_type(std::string_view format, Py_ssize_t item_size) {
  bool big = std::endian::native == std::endian::big;
  if (!format.empty() && (format.front() == '<' || format.front() == '>' || format.front() == '!' ||
                          format.front() == '=' || format.front() == '@')) {
    if (format.front() == '<') big = false;
    if (format.front() == '>' || format.front() == '!') big = true;
    format.remove_prefix(1);
  }
  char kind;
  if (format == "?") {
    kind = 'b';
  } else if (format == "b" || format == "h" || format == "i" || format == "l" || format == "q") {
    kind = 'i';
  } else if (format == "B" || format == "H" || format == "I" || format == "L" || format == "Q") {
    kind = 'u';
  } else if (format == "e" || format == "f" || format == "d") {
    kind = 'f';
  } else if (format == "Zf" || format == "Zd") {
    kind = 'c';
  } else {
    return std::nullopt;
  }
  auto type = element_type_of(kind, static_cast<std::uint64_t>(item_size));
  if (!type) return std::nullopt;
  return FormatType{*type, kind, big};
}

[[noreturn]] void refuse_conversion(std::string_view what, std::string_view reason, std::string_view action) {
  errors::raise_copy_required(b::str_cat(what, " ", reason,
                                         ", so it cannot be shared as it is; pass copy=None (the default) to ", action,
                                         " into a new allocation"));
}

}  // namespace

std::optional<NumpyBuffer> read_contiguous_ndarray(Borrowed array) {
  Borrowed ndarray = ndarray_type();
  if (!ndarray || !Py_IS_TYPE(array.get(), reinterpret_cast<PyTypeObject*>(ndarray.get()))) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    // Not C-contiguous, or a type the protocol cannot show: the attribute reading decides.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) b::throw_pending();
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<NumpyBuffer> out;
  std::optional<FormatType> format =
      view.format != nullptr ? format_type(view.format, view.itemsize) : std::nullopt;
  if (format && view.ndim >= 0 && static_cast<std::uint64_t>(view.ndim) <= core::kMaxRank) {
    out.emplace();
    out->element_type = format->type;
    out->item_size = static_cast<std::uint32_t>(view.itemsize);
    out->big_endian = format->big_endian && view.itemsize > 1;
    // Only messages show it, and only a big-endian array's reaches one.
    if (out->big_endian) out->typestr = b::str_cat('>', format->kind, view.itemsize);
    out->shape.reserve(static_cast<std::size_t>(view.ndim));
    for (int i = 0; i < view.ndim; ++i) out->shape.push_back(static_cast<std::uint64_t>(view.shape[i]));
    out->data = static_cast<std::byte*>(view.buf);
    out->nbytes = static_cast<std::uint64_t>(view.len);
    out->read_only = view.readonly != 0;
  }
  // The array itself keeps the memory valid; the view is not needed past here.
  PyBuffer_Release(&view);
  return out;
}

NumpyBuffer extract_numpy_buffer(Borrowed array, std::string_view what) {
  if (std::optional<NumpyBuffer> fast = read_contiguous_ndarray(array)) return std::move(*fast);
  NumpyBuffer out;
  Ref interface = b::check(PyObject_GetAttrString(array.get(), "__array_interface__"));
  Ref typestr = b::check(PyObject_GetItem(interface.get(), b::to_py("typestr").get()));
  out.typestr = b::from_py<std::string>(typestr);
  std::optional<core::ElementType> type = numpy_typestr_to_element_type(out.typestr);
  if (!type) errors::raise_unsupported(b::str_cat("NumPy dtype '", out.typestr, "' has no Tervox equivalent"));
  out.element_type = *type;
  out.item_size = type->kind() == ElementKind::Bool ? 1 : type->element_bytes();
  const char order = out.typestr.front();
  const bool native_big = std::endian::native == std::endian::big;
  out.big_endian = out.item_size > 1 && (order == '>' || (order == '=' && native_big));

  Ref shape = b::check(PyObject_GetItem(interface.get(), b::to_py("shape").get()));
  auto dims = b::from_py<std::vector<std::int64_t>>(shape);
  if (dims.size() > core::kMaxRank) {
    auto rank = static_cast<std::uint32_t>(std::min<std::size_t>(dims.size(), UINT32_MAX));
    errors::raise_invalid_descriptor(
        b::str_cat("invalid shape: ", core::Error::rank_exceeds_maximum(rank, core::kMaxRank).display()));
  }
  out.shape.reserve(dims.size());
  // A negative extent becomes a huge one, which the size check below refuses.
  for (std::int64_t d : dims) out.shape.push_back(static_cast<std::uint64_t>(d));

  Ref data = b::check(PyObject_GetItem(interface.get(), b::to_py("data").get()));
  Ref address = b::check(PySequence_GetItem(data.get(), 0));
  out.data = reinterpret_cast<std::byte*>(b::from_py<std::uintptr_t>(address));
  Ref read_only = b::check(PySequence_GetItem(data.get(), 1));
  const int flag = PyObject_IsTrue(read_only.get());
  if (flag < 0) b::throw_pending();
  out.read_only = flag != 0;

  Ref nbytes = b::check(PyObject_GetAttrString(array.get(), "nbytes"));
  out.nbytes = b::from_py<std::uint64_t>(nbytes);

  // The element count comes from the shape: a store of any other length would let a view read
  // past the memory the array owns, or drop part of it.
  std::optional<std::uint64_t> count = core::checked_product(out.shape);
  std::optional<std::uint64_t> need = count ? core::checked_mul(*count, std::uint64_t{out.item_size}) : std::nullopt;
  if (!need || *need != out.nbytes) {
    errors::raise_buffer(b::str_cat(what, " reports nbytes ", out.nbytes, ", but its shape ", shape_text(out.shape),
                                    " of ", out.item_size, "-byte items holds ",
                                    need ? std::to_string(*need) : std::string("more than 2^64 - 1"), " bytes"));
  }
  Ref strides = optional_item(interface, "strides");
  out.strides_c_order = strides_are_c_order(strides, out.shape, out.item_size);
  return out;
}

BufferStore ingest_numpy_buffer(const NumpyBuffer& buffer, Ref owner, b::Copy copy, std::string_view what) {
  const bool converted = buffer.element_type.kind() == ElementKind::Bool || buffer.big_endian;
  // No elements, nothing to convert: an empty store of the module's own, whatever `copy` says.
  if (converted && buffer.nbytes == 0) return BufferStore{};
  if (buffer.element_type.kind() == ElementKind::Bool) {
    if (copy == b::Copy::Never) {
      refuse_conversion(what,
                        "holds NumPy bools, one byte per element, while the format packs bool one bit per element",
                        "pack it");
    }
    const std::uint64_t count = buffer.nbytes;
    BufferStore store = BufferStore::allocate((count + 7) / 8);
    pack_bools(buffer.data, store.data(), count);
    return store;
  }
  if (buffer.big_endian) {
    if (copy == b::Copy::Never) {
      refuse_conversion(what,
                        b::str_cat("is big-endian ('", buffer.typestr, "'), while the format holds little-endian data"),
                        "convert it");
    }
    // A complex number is two floats, each swapped on its own.
    const std::uint32_t unit =
        buffer.element_type.kind() == ElementKind::Complex64 || buffer.element_type.kind() == ElementKind::Complex128
            ? buffer.item_size / 2
            : buffer.item_size;
    BufferStore store = BufferStore::allocate(buffer.nbytes);
    swap_units(buffer.data, store.data(), buffer.nbytes, unit);
    return store;
  }
  BufferStore store = ingest(buffer.data, buffer.nbytes, std::move(owner), copy, what);
  // A borrowed store still has its owner; a copy is the module's own and writable.
  if (buffer.read_only && store.owner()) store.mark_read_only();
  return store;
}

}  // namespace tervox::python::interop
