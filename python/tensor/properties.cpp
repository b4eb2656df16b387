// What a tervox.Tensor shows of itself: properties, component views, buffer(index), and its
// text forms. Everything here only reads the record.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "python/tensor/buffer_handle.hpp"
#include "python/tensor/descriptor.hpp"
#include "python/tensor/members.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/layout.hpp"
#include "python/values/print_options.hpp"
#include "python/values/shape_tuple.hpp"

namespace tervox::python {

using binding::Borrowed;
using binding::Ref;
using core::LayoutKind;

void require_producer_synced(std::span<const core::BufferHandle> buffers, std::string_view what) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i].sync_mode == core::SyncMode::ProducerSynced) continue;
    errors::raise_unsupported(binding::str_cat(
        what, " cannot hand out the bytes of buffer ", i, ": it declares sync_mode '", core::display(buffers[i].sync_mode),
        "', so a consumer must wait on the producer's device event first, and this binding cannot. Relay the tensor "
        "instead \xE2\x80\x94 __tervox__ and StreamWriter.write pass it on unchanged."));
  }
}


MemoryRights lent_memory_rights(const core::BufferHandle& entry) {
  const core::MemoryKind m = entry.memory_class.kind();
  const bool host = entry.device_tag.kind() == core::DeviceKind::Cpu || m == core::MemoryKind::HostPinned ||
                    m == core::MemoryKind::Unified;
  return MemoryRights{host, host};
}

void require_host_readable(const Tensor& t, std::size_t index, std::string_view what) {
  const auto& entries = t.descriptor.buffers();
  const BufferStore* store = t.store(index);
  if (index >= entries.size() || store == nullptr || store->host_readable()) return;
  errors::raise_unsupported(binding::str_cat(what, " cannot read buffer ", index, ": it is not in host memory (device ",
                                             entries[index].device_tag.debug(), ", memory class ",
                                             entries[index].memory_class.debug(), ")"));
}

void no_such_attribute(std::string_view attribute, std::string_view layout_name) {
  binding::raise_attribute_error(
      binding::str_cat("'Tensor' object has no attribute '", attribute, "'; this is a ", layout_name, " tensor"));
}

Ref Tensor::component_view(Borrowed self, std::size_t index, std::vector<std::uint64_t> shape,
                           core::ElementType element_type) {
  const Tensor& parent = TensorType::value(self);
  require_producer_synced(parent.descriptor.buffers(), "a component view");
  const BufferStore* store = parent.store(index);
  if (store == nullptr) {
    errors::raise_invalid_descriptor(
        binding::str_cat("tensor has no buffer at index ", index, "; it has ", parent.store_count()));
  }
  require_host_readable(parent, index, "a component view");
  const DeviceValue device = parent.device_value();
  auto handle = core::BufferHandle::create(store->len(), BufferStore::alignment(store->data(), store->len()),
                                           device.device_tag, core::SyncMode::ProducerSynced);
  if (!handle) errors::raise_buffer("invalid buffer parameters: " + handle.error().display());
  handle->memory_class = device.memory_class;
  // A tensor read from bytes has buffer sizes checked only against its table, so a view's
  // shape may claim more than the buffer holds; such a view would read past it.
  std::optional<std::uint64_t> count = core::checked_product(shape);
  std::optional<std::uint64_t> need = count ? core::buffer_size_bytes(element_type, *count).value_or(UINT64_MAX)
                                            : std::optional<std::uint64_t>(UINT64_MAX);
  const bool sized = !element_type.is_extension();
  auto descriptor = core::TensorDescriptor::create(core::kDescriptorMajor, core::kDescriptorMinor, element_type,
                                                   std::move(shape), 0, core::LayoutDescriptor{}, {*handle},
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor) errors::raise_invalid_descriptor("invalid tensor descriptor: " + descriptor.error().display());
  if (sized && *need > store->len()) {
    errors::raise_buffer(binding::str_cat("buffer ", index, " holds ", store->len(), " bytes, but this view needs ",
                                          *need));
  }
  // A view keeps alive what keeps the bytes valid (the parent's root owner, or the parent when it
  // owns the block), so a view of a view of ... holds the root and freeing any chain is flat.
  BufferStore borrowed = store->borrow_same(Ref::borrow(self));
  return wrap_tensor(Tensor{std::move(*descriptor), {}, std::move(borrowed)});
}

namespace {

const core::TensorDescriptor& desc(const Tensor& t) { return t.descriptor; }
std::string_view layout_name(const Tensor& t) { return t.descriptor.layout().name(); }

Ref get_dtype(const Tensor& t) { return Ref::borrow(t.dtype_object()); }
Ref get_shape(const Tensor& t) { return shape_tuple(desc(t).shape()); }
Ref get_ndim(const Tensor& t) { return binding::to_py(desc(t).shape().size()); }
Ref get_size(const Tensor& t) { return descriptor_parts::size(desc(t)); }
Ref get_device(const Tensor& t) { return Ref::borrow(t.device_object()); }
Ref get_buffer_count(const Tensor& t) { return binding::to_py(t.store_count()); }
Ref get_buffer_handles(const Tensor& t) { return buffer_handles_tuple(desc(t).buffers(), t.device_object()); }
Ref get_layout(const Tensor& t) { return layout_to_py(desc(t).layout()); }
Ref get_descriptor(const Tensor& t) { return descriptor_to_py(desc(t)); }

Ref get_quantization(const Tensor& t) { return descriptor_parts::quantization(desc(t)); }
Ref get_statistics(const Tensor& t) { return descriptor_parts::statistics(desc(t)); }
Ref get_shard(const Tensor& t) { return descriptor_parts::shard(desc(t)); }
Ref get_extension_type(const Tensor& t) { return descriptor_parts::extension_type(desc(t)); }
Ref get_t(const Tensor&) { binding::raise_not_implemented("Tensor.T is not yet implemented"); }

// The nnz of a COO, CSR or CSC layout; nullopt for the others.
std::optional<std::uint64_t> sparse_nnz(const core::LayoutDescriptor& layout) {
  if (const auto* l = layout.get_if<core::CooLayout>()) return l->nnz;
  if (const auto* l = layout.get_if<core::CsrLayout>()) return l->nnz;
  if (const auto* l = layout.get_if<core::CscLayout>()) return l->nnz;
  return std::nullopt;
}

Ref get_nnz(const Tensor& t) {
  auto nnz = sparse_nnz(desc(t).layout());
  if (!nnz) no_such_attribute("nnz", layout_name(t));
  return binding::to_py(*nnz);
}

// A named component: the layouts that have it, its buffer and how its shape is made.
struct Component {
  const char* name;
  LayoutKind first, second, third;  // the layouts that have it (repeated when fewer)
  std::size_t buffer;
  bool element_typed;  // the tensor's element type, else uint64
};

// The extent + 1 entries of a pointer buffer along `axis`.
std::uint64_t pointer_length(const Tensor& t, std::size_t axis, const char* refusal) {
  const auto& shape = desc(t).shape();
  if (shape.size() <= axis) errors::raise_invalid_descriptor(refusal);
  if (shape[axis] == core::kDynamic) {
    errors::raise_invalid_descriptor(
        binding::str_cat(axis == 0 ? "row_ptr" : "col_ptr", " has no length: dimension ", axis, " is dynamic"));
  }
  return shape[axis] + 1;
}

template <const Component& C>
Ref get_component(Borrowed self) {
  const Tensor& t = TensorType::value(self);
  const LayoutKind kind = desc(t).layout().kind();
  if (kind != C.first && kind != C.second && kind != C.third) no_such_attribute(C.name, layout_name(t));
  const std::uint64_t nnz = *sparse_nnz(desc(t).layout());
  std::vector<std::uint64_t> shape{nnz};
  const std::string_view name = C.name;
  if (name == "indices") {
    shape.push_back(desc(t).shape().size());
  } else if (name == "row_ptr") {
    shape = {pointer_length(t, 0, "CSR tensor shape must have at least 1 dimension")};
  } else if (name == "col_ptr") {
    shape = {pointer_length(t, 1, "CSC tensor shape must have at least 2 dimensions")};
  }
  const core::ElementType type = C.element_typed ? desc(t).element_type() : core::ElementKind::Uint64;
  return Tensor::component_view(self, C.buffer, std::move(shape), type);
}

constexpr Component kValues{"values", LayoutKind::Coo, LayoutKind::Csr, LayoutKind::Csc, 0, true};
constexpr Component kIndices{"indices", LayoutKind::Coo, LayoutKind::Coo, LayoutKind::Coo, 1, false};
constexpr Component kColIndices{"col_indices", LayoutKind::Csr, LayoutKind::Csr, LayoutKind::Csr, 1, false};
constexpr Component kRowPtr{"row_ptr", LayoutKind::Csr, LayoutKind::Csr, LayoutKind::Csr, 2, false};
constexpr Component kRowIndices{"row_indices", LayoutKind::Csc, LayoutKind::Csc, LayoutKind::Csc, 1, false};
constexpr Component kColPtr{"col_ptr", LayoutKind::Csc, LayoutKind::Csc, LayoutKind::Csc, 2, false};

constexpr char kBufferDoc[] = R"(Buffer `index` as a 1-D uint8 tensor view.

Reaches any buffer, including those without a named accessor, covering exactly the buffer's
declared byte size. The view shares the tensor's memory and keeps it alive. An index without
a buffer raises IndexError.)";
constexpr auto kBufferSig = binding::method_sig("buffer", kBufferDoc, binding::arg("index"));

Ref buffer(Borrowed self, const binding::Args<1>& a) {
  const std::uint64_t index = a.get<std::uint64_t>(kBufferSig["index"]);
  const Tensor& t = TensorType::value(self);
  require_producer_synced(desc(t).buffers(), "buffer()");
  if (index >= t.store_count()) {
    binding::raise_index_error(binding::str_cat("no buffer at index ", index, "; this tensor has ", t.store_count()));
  }
  const std::uint64_t size = desc(t).buffers()[index].byte_size;
  return Tensor::component_view(self, index, {size}, core::ElementKind::Uint8);
}

// ---- Text forms -------------------------------------------------------------------------

bool has_dynamic(const Tensor& t) {
  for (std::uint64_t d : desc(t).shape()) {
    if (d == core::kDynamic) return true;
  }
  return false;
}

// Tier 1, complex64 or complex128.
bool displayable_type(core::ElementType type) {
  return type.tier() == 1 || type.kind() == core::ElementKind::Complex64 ||
         type.kind() == core::ElementKind::Complex128;
}

bool on_cpu(const Tensor& t) { return t.device_value().device_tag.kind() == core::DeviceKind::Cpu; }

// The element strides of the logical array in its buffer: row-major, or column-major.
std::vector<std::uint64_t> element_strides(std::span<const std::uint64_t> shape, bool column_major) {
  std::vector<std::uint64_t> strides(shape.size());
  std::uint64_t step = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::size_t axis = column_major ? k : shape.size() - 1 - k;
    strides[axis] = step;
    step *= shape[axis];  // cannot wrap: the product of the whole shape is known to fit
  }
  return strides;
}

// The array-interface type of a byte-addressed element type NumPy has ("<f4", "|u1"): made here,
// so that the element size NumPy reads by is the one the bounds below were checked with.
std::string interface_typestr(core::ElementType type) {
  const std::uint32_t item = type.element_bytes();
  const bool complex = type.kind() == core::ElementKind::Complex64 || type.kind() == core::ElementKind::Complex128;
  const char kind = complex ? 'c' : type.is_float() ? 'f' : type.is_signed() ? 'i' : 'u';
  return binding::str_cat(item == 1 ? '|' : '<', kind, item);
}

// A read-only NumPy array over the data buffer itself, shaped like the tensor. Its base, a small
// namespace holding the tensor, keeps the memory valid for as long as the array lives.
Ref viewed_array(Borrowed self, const Tensor& t, Borrowed numpy, bool column_major) {
  const std::span<const std::uint64_t> shape = desc(t).shape();
  Ref typestr = binding::to_py(interface_typestr(desc(t).element_type()));
  const std::optional<std::uint64_t> count = core::checked_product(shape);
  const std::uint64_t item = desc(t).element_type().element_bytes();
  if (!count || *count > t.primary_store.len() / item || *count * item != t.primary_store.len()) {
    binding::raise_value_error("the data buffer does not hold exactly the shape's elements");
  }
  Ref dims = binding::check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  Ref strides = binding::check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  const std::vector<std::uint64_t> steps = element_strides(shape, column_major);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(i), binding::to_py(shape[i]).release());
    PyTuple_SetItem(strides.get(), static_cast<Py_ssize_t>(i), binding::to_py(steps[i] * item).release());
  }
  // An empty store may stand at a placeholder address; NumPy reads nothing of it either way.
  Ref address = binding::to_py(reinterpret_cast<std::uintptr_t>(t.primary_store.data()));
  Ref interface = binding::check(Py_BuildValue("{s:i,s:O,s:O,s:O,s:(OO)}", "version", 3, "typestr", typestr.get(),
                                               "shape", dims.get(), "strides", strides.get(), "data", address.get(),
                                               Py_True));
  Ref types = binding::import("types");
  Ref make_holder = binding::check(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
  Ref no_args = binding::check(PyTuple_New(0));
  Ref fields = binding::check(Py_BuildValue("{s:O,s:O}", "__array_interface__", interface.get(), "tensor", self.get()));
  Ref holder = binding::check(PyObject_Call(make_holder.get(), no_args.get(), fields.get()));
  return binding::check(PyObject_CallMethod(numpy.get(), "asarray", "O", holder.get()));
}

// A bool tensor's elements are bits, which NumPy cannot view. Past NumPy's threshold its text
// shows only the first and last `edgeitems` along each axis longer than twice that; an array of
// those (with one more element between them, which the text never shows) along each such axis
// prints the same when it is summarised too. So only what the text can show is unpacked.
struct BoolText {
  Ref array;
  bool summarised;
};

BoolText unpacked_bool_array(const Tensor& t, Borrowed numpy, bool column_major) {
  const std::span<const std::uint64_t> shape = desc(t).shape();
  // A decoded tensor's data buffer is sized by its table only; unpacking bits it lacks would
  // show made-up False elements.
  const std::optional<std::uint64_t> count = core::checked_product(shape);
  if (!count || *count / 8 + (*count % 8 != 0) > t.primary_store.len()) {
    binding::raise_value_error("the data buffer holds fewer bits than the shape has elements");
  }
  Ref options = binding::check(PyObject_CallMethod(numpy.get(), "get_printoptions", nullptr));
  Ref threshold = binding::check(PyObject_GetItem(options.get(), binding::to_py("threshold").get()));
  Ref edge_obj = binding::check(PyObject_GetItem(options.get(), binding::to_py("edgeitems").get()));
  const auto edge = binding::from_py<std::int64_t>(edge_obj);
  const bool summarised =
      edge >= 0 && binding::check_status(PyObject_RichCompareBool(binding::to_py(*count).get(), threshold.get(), Py_GT));
  // Per axis, the positions kept: all of them, or the first `edge`, then the last edge + 1.
  const auto kept = static_cast<std::uint64_t>(std::min<std::int64_t>(edge, INT64_MAX / 2)) * 2 + 1;
  std::vector<std::uint64_t> extent(shape.size());
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    extent[i] = summarised && shape[i] >= kept ? kept : shape[i];
    total *= extent[i];  // at most the element count
  }
  auto position = [&](std::size_t axis, std::uint64_t j) {
    const auto e = static_cast<std::uint64_t>(edge);
    return extent[axis] == shape[axis] || j < e ? j : shape[axis] - kept + j;
  };
  const std::vector<std::uint64_t> steps = element_strides(shape, column_major);
  const std::span<const std::byte> bits = t.primary_store.bytes();
  // Written in place: a new bytes object is nobody else's until it is returned.
  Ref bytes = binding::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* unpacked = PyBytes_AsString(bytes.get());
  if (unpacked == nullptr) binding::throw_pending();
  std::vector<std::uint64_t> index(shape.size(), 0);
  for (std::uint64_t k = 0; k < total; ++k) {
    std::uint64_t flat = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) flat += position(i, index[i]) * steps[i];
    unpacked[k] = static_cast<char>((std::to_integer<unsigned>(bits[flat / 8]) >> (flat % 8)) & 1U);
    for (std::size_t i = shape.size(); i-- > 0;) {  // the next index in row-major order
      if (++index[i] < extent[i]) break;
      index[i] = 0;
    }
  }
  Ref flat = binding::check(PyObject_CallMethod(numpy.get(), "frombuffer", "Os", bytes.get(), "bool"));
  Ref dims = binding::check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(i), binding::to_py(extent[i]).release());
  }
  return {binding::check(PyObject_CallMethod(flat.get(), "reshape", "(O)", dims.get())), summarised};
}

// The contents as NumPy prints them, read in place (bool: the bits the text shows, unpacked).
// Only a row-major or column-major tensor from byte offset 0 is read, through its own element
// order; other layouts raise ValueError so the caller falls back.
std::string numpy_data_string(Borrowed self, const Tensor& t) {
  const core::ElementType type = desc(t).element_type();
  const char* name = numpy_dtype_name(type);
  if (name == nullptr) binding::raise_value_error("no numpy dtype for this element type");
  const LayoutKind kind = desc(t).layout().kind();
  if ((kind != LayoutKind::RowMajor && kind != LayoutKind::ColMajor) || desc(t).byte_offset() != 0) {
    binding::raise_value_error("only row-major and column-major tensors from offset 0 print their contents");
  }
  require_host_readable(t, 0, "repr");
  Ref numpy = binding::import("numpy");
  const bool column_major = kind == LayoutKind::ColMajor;
  Ref text;
  if (type.kind() == core::ElementKind::Bool) {
    BoolText shown = unpacked_bool_array(t, numpy, column_major);
    Ref array2string = binding::check(PyObject_GetAttrString(numpy.get(), "array2string"));
    Ref args = binding::check(PyTuple_Pack(1, shown.array.get()));
    Ref kwargs = shown.summarised ? binding::check(Py_BuildValue("{s:i}", "threshold", 0)) : Ref();
    text = binding::check(PyObject_Call(array2string.get(), args.get(), kwargs.get()));
  } else {
    Ref array = viewed_array(self, t, numpy, column_major);
    text = binding::check(PyObject_CallMethod(numpy.get(), "array2string", "O", array.get()));
  }
  return binding::from_py<std::string>(text);
}

// The data text, or nullopt when it cannot be made. Only ordinary exceptions are swallowed:
// MemoryError, KeyboardInterrupt and internal faults pass through.
std::optional<std::string> try_data_string(Borrowed self, const Tensor& t) {
  try {
    return numpy_data_string(self, t);
  } catch (const binding::PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

std::string shape_repr(const Tensor& t) {
  Ref text = binding::check(PyObject_Repr(shape_tuple(desc(t).shape()).get()));
  return binding::from_py<std::string>(text);
}

// The head of a COO, CSR or CSC tensor's text: layout, shape, nnz and element type.
std::string sparse_head(const Tensor& t) {
  return binding::str_cat("tervox.Tensor(layout='", layout_name(t), "', shape=", shape_repr(t),
                          ", nnz=", *sparse_nnz(desc(t).layout()), ", dtype=", desc(t).element_type().name());
}

// str() of one component view, as text.
std::string component_text(Ref view) {
  Ref text = binding::check(PyObject_Str(view.get()));
  return binding::from_py<std::string>(text);
}

// The components of a sparse tensor with their texts: "indices=..., values=..." (COO),
// "values=..., col_indices=..., row_ptr=..." (CSR), "values=..., row_indices=..., col_ptr=..."
// (CSC), the views taken values first. Raises what a view or its text raises.
std::string sparse_components(Borrowed self, LayoutKind kind) {
  std::string values = component_text(get_component<kValues>(self));
  if (kind == LayoutKind::Coo) {
    return binding::str_cat("indices=", component_text(get_component<kIndices>(self)), ", values=", values);
  }
  if (kind == LayoutKind::Csr) {
    std::string col_indices = component_text(get_component<kColIndices>(self));
    return binding::str_cat("values=", values, ", col_indices=", col_indices,
                            ", row_ptr=", component_text(get_component<kRowPtr>(self)));
  }
  std::string row_indices = component_text(get_component<kRowIndices>(self));
  return binding::str_cat("values=", values, ", row_indices=", row_indices,
                          ", col_ptr=", component_text(get_component<kColPtr>(self)));
}

// The sparse text form: the head alone, or with sparse_display "content" the head and the
// components. A content form that cannot be made (no NumPy, a view refused, a text that raises)
// gives the head alone; only ordinary exceptions are swallowed.
std::string sparse_repr(Borrowed self, const Tensor& t) {
  std::string head = sparse_head(t);
  if (sparse_display_is_content()) {
    try {
      (void)binding::import("numpy");
      return binding::str_cat(head, ", ", sparse_components(self, desc(t).layout().kind()), ")");
    } catch (const binding::PyError&) {
      if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
      PyErr_Clear();
    }
  }
  head += ")";
  return head;
}

std::string repr_text(Borrowed self, const Tensor& t) {
  const core::ElementType type = desc(t).element_type();
  if (sparse_nnz(desc(t).layout())) return sparse_repr(self, t);
  if (on_cpu(t) && displayable_type(type) && !has_dynamic(t)) {
    if (auto data = try_data_string(self, t)) return binding::str_cat("tervox.Tensor(", *data, ", dtype=", type.name(), ")");
  }
  return binding::str_cat("tervox.Tensor(shape=", shape_repr(t), ", dtype=", type.name(),
                          ", device=", device_repr(t.device_value()), ")");
}

std::string str_text(Borrowed self, const Tensor& t) {
  if (desc(t).layout().is_dense() && displayable_type(desc(t).element_type()) && on_cpu(t) && !has_dynamic(t)) {
    if (auto data = try_data_string(self, t)) return *data;
  }
  return repr_text(self, t);
}

// The tensors whose text this thread is making. A formatter that asks for the text of the same
// tensor again (a NumPy formatter calling repr(t)) is answered "..." at once, as NumPy answers a
// recursive repr: otherwise each level would swallow the next one's RecursionError and go on,
// about 3^depth work.
thread_local std::vector<const Tensor*> texts_in_making;

class TextGuard {
 public:
  explicit TextGuard(const Tensor& t) : entered_(std::ranges::find(texts_in_making, &t) != texts_in_making.end()) {
    if (!entered_) texts_in_making.push_back(&t);
  }
  ~TextGuard() {
    if (!entered_) texts_in_making.pop_back();  // guards nest, so this tensor is the last
  }
  TextGuard(const TextGuard&) = delete;
  TextGuard& operator=(const TextGuard&) = delete;
  [[nodiscard]] bool entered_again() const { return entered_; }

 private:
  bool entered_;
};

template <std::string (*Text)(Borrowed, const Tensor&)>
std::string guarded_text(binding::Self<const Tensor> s) {
  TextGuard guard(s.value);
  if (guard.entered_again()) return "...";
  return Text(s.object, s.value);
}

std::string repr_body(binding::Self<const Tensor> s) { return guarded_text<&repr_text>(s); }
std::string str_body(binding::Self<const Tensor> s) { return guarded_text<&str_text>(s); }
std::int64_t hash_body(const Tensor&) { binding::raise_type_error("unhashable type: 'Tensor'"); }

// Short Markdown docstrings, each with an example; `t` is a dense float32 [2, 3] tensor and
// `csr` a 2 x 2 CSR tensor with two stored values.
#define TV_EXAMPLE(code) "\n\n```python\n" code "\n```"
#define TV_MISSING "\n\nRaises AttributeError for every other layout."

PyGetSetDef kGetters[] = {
    binding::getter<&get_dtype>("dtype", "The element type: the tervox.Dtype object given at construction (the same "
                                         "one every time)." TV_EXAMPLE("t.dtype  # tervox.float32")),
    binding::getter<&get_shape>("shape", "A tuple with one int per dimension, None for a dynamic one."
                                         TV_EXAMPLE("tervox.Tensor(bytes(24), tervox.float32, [2, 3]).shape  # (2, 3)")),
    binding::getter<&get_ndim>("ndim", "The number of dimensions." TV_EXAMPLE("t.ndim  # 2")),
    binding::getter<&get_size>("size", "The number of elements (1 for rank 0); None when a dimension is dynamic or "
                                       "the count exceeds 64 bits." TV_EXAMPLE("t.size  # 6")),
    binding::getter<&get_device>("device", "The tervox.Device the buffers live on (the same object every time)."
                                           TV_EXAMPLE("t.device.kind  # 'cpu'")),
    binding::getter<&get_buffer_count>("buffer_count", "The number of buffers: the data buffer and every auxiliary "
                                                       "one." TV_EXAMPLE("csr.buffer_count  # 3")),
    binding::getter<&get_buffer_handles>("buffer_handles",
                                         "A tuple of new tervox.BufferHandle objects, one per buffer in order. A handle "
                                         "holds no reference to the tensor or its bytes."
                                         TV_EXAMPLE("t.buffer_handles[0].byte_size  # 24")),
    binding::getter<&get_layout>("layout", "A new layout object describing how the elements are arranged."
                                           TV_EXAMPLE("t.layout == tervox.RowMajorLayout()  # True")),
    binding::getter<&get_nnz>("nnz", "The number of stored elements of a COO, CSR or CSC tensor." TV_MISSING
                                     TV_EXAMPLE("csr.nnz  # 2")),
    binding::getter<&get_component<kValues>>("values", "The values of a COO, CSR or CSC tensor as a 1-D view."
                                                       TV_MISSING TV_EXAMPLE("csr.values.shape  # (2,)")),
    binding::getter<&get_component<kIndices>>("indices", "The [nnz, rank] uint64 coordinates of a COO tensor."
                                                         TV_MISSING TV_EXAMPLE("coo.indices.shape  # (2, 2)")),
    binding::getter<&get_component<kColIndices>>("col_indices", "The uint64 column indices of a CSR tensor."
                                                                TV_MISSING TV_EXAMPLE("csr.col_indices.shape  # (2,)")),
    binding::getter<&get_component<kRowPtr>>("row_ptr", "The uint64 row pointers (rows + 1) of a CSR tensor."
                                                        TV_MISSING TV_EXAMPLE("csr.row_ptr.shape  # (3,)")),
    binding::getter<&get_component<kRowIndices>>("row_indices", "The uint64 row indices of a CSC tensor."
                                                                TV_MISSING TV_EXAMPLE("csc.row_indices.shape  # (2,)")),
    binding::getter<&get_component<kColPtr>>("col_ptr", "The uint64 column pointers (columns + 1) of a CSC tensor."
                                                        TV_MISSING TV_EXAMPLE("csc.col_ptr.shape  # (3,)")),
    binding::getter<&get_quantization>("quantization", "None, or a new object of the tensor's quantization scheme."
                                                       TV_EXAMPLE("t.quantization  # None")),
    binding::getter<&get_descriptor>("descriptor", "A new tervox.Descriptor holding a copy of the descriptor."
                                                   TV_EXAMPLE("tervox.Descriptor.decode(t.descriptor.encode()) == "
                                                              "t.descriptor  # True")),
    binding::getter<&get_statistics>("statistics", "None, or a new tervox.Statistics."
                                                   TV_EXAMPLE("t.statistics  # None")),
    binding::getter<&get_shard>("shard", "None, or a new tervox.Shard." TV_EXAMPLE("t.shard  # None")),
    binding::getter<&get_extension_type>("extension_type", "None, or a new tervox.ExtensionType."
                                                           TV_EXAMPLE("t.extension_type  # None")),
    binding::getter<&get_t>("T", "The transpose view; not yet implemented (raises NotImplementedError)."
                                 TV_EXAMPLE("t.T  # NotImplementedError")),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef TV_MISSING
#undef TV_EXAMPLE

}  // namespace

namespace tensor_members {

PyGetSetDef* getters() { return kGetters; }

PyMethodDef buffer_method() { return binding::method<kBufferSig, &buffer>(); }

PyObject* repr(PyObject* self) { return binding::unary_slot<&repr_body>(self); }
PyObject* str(PyObject* self) { return binding::unary_slot<&str_body>(self); }
Py_hash_t hash(PyObject* self) { return binding::hash_slot<&hash_body>(self); }

}  // namespace tensor_members

}  // namespace tervox::python
