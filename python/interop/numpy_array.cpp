#include "python/interop/numpy_array.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "core/checked.hpp"
#include "core/descriptor.hpp"
#include "python/interop/dlpack.hpp"
#include "python/values/args.hpp"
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

std::string shape_text(std::span<const std::uint64_t> shape) {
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

// array.flags["C_CONTIGUOUS"] through the bool conversion; read errors propagate unchanged.
bool flags_say_c_contiguous(Borrowed array) {
  Ref flags = b::check(PyObject_GetAttrString(array.get(), "flags"));
  Ref flag = b::check(PyObject_GetItem(flags.get(), b::to_py("C_CONTIGUOUS").get()));
  return b::from_py<bool>(flag);
}

// Whether `strides` (bytes) are those of a C-ordered array; extents of 1 may have any stride
// and an empty array has no elements to misplace.
bool strides_are_c_order(Borrowed strides_obj, const std::vector<std::uint64_t>& shape, std::uint32_t item_size) {
  if (!strides_obj || strides_obj.is_none()) return true;
  for (std::uint64_t d : shape) {
    if (d == 0) return true;
  }
  const std::vector<std::int64_t> strides = b::read_list<std::int64_t>(strides_obj, {}, shape.size()).items;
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

// An exact numpy.ndarray that is C-contiguous, through the buffer protocol; nullopt for anything
// else, which the attributes then decide.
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

[[noreturn]] void refuse_data(std::string_view reason) {
  errors::raise_buffer(b::str_cat("__array_interface__ data ", reason));
}

// The interface's `data` given as a buffer object (None: the array itself): read through the
// buffer protocol from the interface's `offset`; a memoryview keeps the export for the store.
void read_data_buffer(Borrowed interface, Borrowed exporter, NumpyBuffer& out) {
  Ref view_object = Ref::steal(PyMemoryView_FromObject(exporter.get()));
  if (!view_object) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) b::throw_pending();
    PyErr_Clear();
    refuse_data("must be an (address, read-only) pair of an integer and a flag, or a buffer object");
  }
  Py_buffer view;
  b::check_status(PyObject_GetBuffer(view_object.get(), &view, PyBUF_SIMPLE));
  auto* start = static_cast<std::byte*>(view.buf);
  const auto length = static_cast<std::uint64_t>(view.len);
  out.read_only = view.readonly != 0;
  PyBuffer_Release(&view);  // the memoryview keeps its own export
  std::uint64_t offset = 0;
  if (Ref offset_obj = optional_item(interface, "offset"); offset_obj && !offset_obj.borrowed().is_none()) {
    offset = b::from_py<std::uint64_t>(offset_obj);
  }
  if (offset > length || length - offset < out.nbytes) {
    refuse_data(b::str_cat("is a buffer of ", length, " bytes, too short for ", out.nbytes, " bytes from offset ",
                           offset));
  }
  out.data = start + offset;
  out.memory_owner = std::move(view_object);
}

// The interface's `data`: an (address, read-only) pair, whose address must be an integer, or a
// buffer object. nbytes is known by now (a buffer must hold that much).
void read_data(Borrowed interface, Borrowed array, NumpyBuffer& out) {
  Ref data = b::check(PyObject_GetItem(interface.get(), b::to_py("data").get()));
  if (data.borrowed().is_none()) return read_data_buffer(interface, array, out);
  if (!PyTuple_Check(data.get())) return read_data_buffer(interface, data, out);
  if (PyTuple_Size(data.get()) != 2) refuse_data("must be an (address, read-only) pair");
  Borrowed address = PyTuple_GetItem(data.get(), 0);
  if (!PyLong_Check(address.get())) refuse_data("address must be an integer");
  out.data = reinterpret_cast<std::byte*>(b::from_py<std::uintptr_t>(address));
  const int flag = PyObject_IsTrue(PyTuple_GetItem(data.get(), 1));
  if (flag < 0) b::throw_pending();
  out.read_only = flag != 0;
}

// The tervox.Tensor whose DLPack export holds the memory `keeper` keeps valid: an array holds
// its base and a memoryview the object it views, and such a chain ends at the capsule NumPy made
// over the export. Null when no export is found within a few links. Every link is held while it
// is read (a subclass's `base` may hand out a fresh object), and so is the result.
constinit b::LazyObject kBaseName{[] { return b::check(PyUnicode_InternFromString("base")); }};
constinit b::LazyObject kObjName{[] { return b::check(PyUnicode_InternFromString("obj")); }};

Ref exporting_tensor_behind(Borrowed keeper) {
  constexpr int kMaxLinks = 8;
  Borrowed ndarray = ndarray_type();
  if (!ndarray) return {};
  Ref at = Ref::borrow(keeper);
  for (int link = 0; link <= kMaxLinks; ++link) {
    if (PyCapsule_CheckExact(at.get())) return exporting_tensor(at);
    Borrowed next;
    if (PyMemoryView_Check(at.get())) {
      next = kObjName.get();
    } else if (PyObject_TypeCheck(at.get(), reinterpret_cast<PyTypeObject*>(ndarray.get()))) {
      next = kBaseName.get();
    } else {
      return {};
    }
    at = Ref::steal(PyObject_GetAttr(at.get(), next.get()));
    if (!at) {
      // A link that cannot be read (a released view) leaves the store as it is.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) b::throw_pending();
      PyErr_Clear();
      return {};
    }
  }
  return {};
}

// A store borrowing memory of one of our own exports takes that tensor's memory record instead
// of holding `keeper`, so re-wraps through NumPy of any length hold the root (freeing them is
// flat) and keep the memory's rights, narrowed when the array lends it read-only.
void root_in_export(BufferStore& store, Borrowed keeper, bool read_only) {
  Ref exporter = exporting_tensor_behind(keeper);
  if (!exporter) return;
  const BufferStore& source = TensorType::value(exporter).primary_store;
  const auto at = reinterpret_cast<std::uintptr_t>(store.data());
  const auto start = reinterpret_cast<std::uintptr_t>(source.data());
  const bool inside =
      store.len() == 0 || (at >= start && store.len() <= source.len() && at - start <= source.len() - store.len());
  if (!inside) return;
  store = source.borrow_same(exporter.new_ref(), store.data(), store.len());
  if (read_only) store.forbid_host_writes();
}

}  // namespace

NumpyBuffer read_numpy_buffer(Borrowed array) {
  if (std::optional<NumpyBuffer> fast = read_contiguous_ndarray(array)) return std::move(*fast);
  NumpyBuffer out;
  out.c_contiguous = flags_say_c_contiguous(array);
  Ref interface = b::check(PyObject_GetAttrString(array.get(), "__array_interface__"));
  Ref typestr = b::check(PyObject_GetItem(interface.get(), b::to_py("typestr").get()));
  out.typestr = b::from_py<std::string>(typestr);
  out.element_type = numpy_typestr_to_element_type(out.typestr);
  if (out.element_type) {
    out.item_size = out.element_type->kind() == ElementKind::Bool ? 1 : out.element_type->element_bytes();
    const char order = out.typestr.front();
    const bool native_big = std::endian::native == std::endian::big;
    out.big_endian = out.item_size > 1 && (order == '>' || (order == '=' && native_big));
  }

  Ref shape = b::check(PyObject_GetItem(interface.get(), b::to_py("shape").get()));
  const auto dims = b::read_list<std::int64_t>(shape, {}, core::kMaxRank);
  // A type with no equivalent is refused first (check_numpy_buffer, which sees the 65 items read).
  if (dims.too_long() && out.element_type) raise_rank_exceeded("shape", dims.length);
  out.shape.reserve(dims.items.size());
  for (std::int64_t d : dims.items) out.shape.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));

  Ref nbytes = b::check(PyObject_GetAttrString(array.get(), "nbytes"));
  out.nbytes = b::from_py<std::uint64_t>(nbytes);
  read_data(interface, array, out);
  Ref strides = optional_item(interface, "strides");
  out.c_contiguous = out.c_contiguous && strides_are_c_order(strides, out.shape, out.item_size);
  return out;
}

std::string contiguity_refusal(std::string_view name) {
  return b::str_cat(name, " must be C-contiguous; call numpy.ascontiguousarray(", name, ") first");
}

void require_c_contiguous(const NumpyBuffer& buffer, std::string_view refusal) {
  if (!buffer.c_contiguous) errors::raise_unsupported(refusal);
}

void check_numpy_buffer(const NumpyBuffer& buffer, std::string_view what) {
  if (!buffer.element_type) {
    errors::raise_unsupported(b::str_cat("NumPy dtype '", buffer.typestr, "' has no Tervox equivalent"));
  }
  if (buffer.shape.size() > core::kMaxRank) raise_rank_exceeded("shape", buffer.shape.size());
  // The element count comes from the shape: a store of any other length would let a view read
  // past the memory the array owns, or drop part of it.
  std::optional<std::uint64_t> count = core::checked_product(buffer.shape);
  std::optional<std::uint64_t> need =
      count ? core::checked_mul(*count, std::uint64_t{buffer.item_size}) : std::nullopt;
  if (!need || *need != buffer.nbytes) {
    errors::raise_buffer(b::str_cat(what, " reports nbytes ", buffer.nbytes, ", but its shape ",
                                    shape_text(buffer.shape), " of ", buffer.item_size, "-byte items holds ",
                                    need ? std::to_string(*need) : std::string("more than 2^64 - 1"), " bytes"));
  }
  // NumPy refuses such an interface too; its bytes would be read from address 0.
  if (buffer.data == nullptr && buffer.nbytes > 0) {
    errors::raise_buffer(b::str_cat(what, " gives a null data address for ", buffer.nbytes, " bytes"));
  }
}

NumpyBuffer extract_numpy_buffer(Borrowed array, std::string_view what) {
  NumpyBuffer buffer = read_numpy_buffer(array);
  check_numpy_buffer(buffer, what);
  return buffer;
}

BufferStore ingest_numpy_buffer(const NumpyBuffer& buffer, Ref owner, b::Copy copy, std::string_view what) {
  const core::ElementType type = buffer.type();
  const bool converted = type.kind() == ElementKind::Bool || buffer.big_endian;
  // No elements, nothing to convert: an empty store of the module's own, whatever `copy` says.
  if (converted && buffer.nbytes == 0) return BufferStore{};
  if (type.kind() == ElementKind::Bool) {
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
    const std::uint32_t unit = type.kind() == ElementKind::Complex64 || type.kind() == ElementKind::Complex128
                                   ? buffer.item_size / 2
                                   : buffer.item_size;
    BufferStore store = BufferStore::allocate(buffer.nbytes);
    swap_units(buffer.data, store.data(), buffer.nbytes, unit);
    return store;
  }
  // A buffer object lent by the interface is kept valid by its own export, not by the array.
  Ref keeper = buffer.memory_owner ? buffer.memory_owner.new_ref() : std::move(owner);
  BufferStore store =
      ingest(buffer.data, buffer.nbytes, keeper.new_ref(), copy, what, MemoryRights{true, !buffer.read_only});
  if (store.owner().is(keeper)) root_in_export(store, keeper, buffer.read_only);
  return store;
}

}  // namespace tervox::python::interop
