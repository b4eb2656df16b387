#include "python/interop/numpy_import.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/descriptor.hpp"
#include "python/interop/numpy_array.hpp"
#include "python/values/args.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;
using b::Borrowed;
using b::Ref;

namespace interop {

namespace {

constexpr char kNotContiguous[] =
    "from_numpy requires a C-contiguous array; call numpy.ascontiguousarray(arr) first";

}  // namespace

Tensor from_numpy_record(Borrowed array, b::Copy copy, std::optional<Retyped> retyped) {
  NumpyBuffer buffer = read_numpy_buffer(array);
  require_c_contiguous(buffer, kNotContiguous);
  check_numpy_buffer(buffer, "array");
  if (retyped) {
    // A tensor subclass may view itself otherwise; its bytes are then not the type's.
    if (buffer.type() != retyped->view || buffer.big_endian) {
      errors::raise_unsupported(b::str_cat("a ", retyped->type.name(), " tensor viewed as ", retyped->view.name(),
                                           " came as a NumPy ", buffer.big_endian ? "big-endian " : "",
                                           buffer.type().name(), " array"));
    }
    buffer.element_type = retyped->type;
  }
  BufferStore store = ingest_numpy_buffer(buffer, Ref::borrow(array), copy, "array");
  auto handle = core::BufferHandle::create(store.len(), BufferStore::alignment(store.data(), store.len()),
                                           core::DeviceKind::Cpu, core::SyncMode::ProducerSynced);
  if (!handle) errors::raise_buffer("invalid buffer parameters: " + handle.error().display());
  auto descriptor = core::TensorDescriptor::create(core::kDescriptorMajor, core::kDescriptorMinor, buffer.type(),
                                                   std::move(buffer.shape), 0, core::LayoutDescriptor{}, {*handle},
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor) errors::raise_invalid_descriptor("invalid descriptor: " + descriptor.error().display());
  return Tensor{std::move(*descriptor), {}, std::move(store)};
}

namespace {

constinit b::LazyObject kTorchName{[] { return b::check(PyUnicode_InternFromString("torch")); }};
constinit b::LazyObject kTorchTensor{[] {
  Ref torch = b::import("torch");
  return b::check(PyObject_GetAttrString(torch.get(), "Tensor"));
}};

// Whether `obj` is a torch.Tensor; PyTorch is not imported for the question.
bool is_torch_tensor(Borrowed obj) {
  if (!kTorchTensor.peek()) {
    Ref torch = Ref::steal(PyImport_GetModule(kTorchName.get().get()));
    if (!torch) {
      if (PyErr_Occurred() != nullptr) b::throw_pending();
      return false;
    }
  }
  return b::check_status(PyObject_IsInstance(obj.get(), kTorchTensor.get().get())) == 1;
}

bool torch_bit(Borrowed tensor, const char* method) {
  Ref set = b::check(PyObject_CallMethod(tensor.get(), method, nullptr));
  return b::from_py<bool>(set);
}

// A torch.Tensor whose negative or conjugate bit is set shares memory that holds other values
// than it shows, and DLPack carries neither bit: resolved by a copy where copying is allowed.
Ref resolved_torch_tensor(Borrowed obj, b::Copy copy) {
  if (!is_torch_tensor(obj)) return Ref::borrow(obj);
  Ref tensor = Ref::borrow(obj);
  for (const auto& [query, resolve, what] : {std::array<const char*, 3>{"is_neg", "resolve_neg", "negative"},
                                             std::array<const char*, 3>{"is_conj", "resolve_conj", "conjugate"}}) {
    if (!torch_bit(tensor, query)) continue;
    if (copy == b::Copy::Never) {
      errors::raise_copy_required(b::str_cat("the torch.Tensor has its ", what, " bit set, so its memory holds other "
                                             "values than it shows; call ", resolve, "() first, or pass copy=None "
                                             "(the default) to resolve it into a new allocation"));
    }
    tensor = b::check(PyObject_CallMethod(tensor.get(), resolve, nullptr));
  }
  return tensor;
}

// PyTorch element types that NumPy's DLPack import lacks but tervox has: such a tensor is
// viewed as the integer type of its width (the same memory) and its element type set again.
// The "fnuz" float8 types encode their values otherwise and stay refused.
struct TorchReinterpret {
  const char* torch_type;
  const char* view_as;
  Retyped retyped;
};
constexpr std::array<TorchReinterpret, 4> kTorchReinterpret{{
    {"bfloat16", "int16", {core::ElementKind::Int16, core::ElementKind::BFloat16}},
    {"float8_e4m3fn", "uint8", {core::ElementKind::Uint8, core::ElementKind::Float8E4M3}},
    {"float8_e5m2", "uint8", {core::ElementKind::Uint8, core::ElementKind::Float8E5M2}},
    {"float8_e8m0fnu", "uint8", {core::ElementKind::Uint8, core::ElementKind::Float8E8M0}},
}};

// The PyTorch dtype objects of kTorchReinterpret, in its order (None where this PyTorch lacks
// one): made once, so a tensor's type is matched by identity.
constinit b::LazyObject kTorchReinterpretTypes{[] {
  Ref torch = b::import("torch");
  Ref types = b::check(PyTuple_New(kTorchReinterpret.size()));
  for (std::size_t i = 0; i < kTorchReinterpret.size(); ++i) {
    Ref type = Ref::steal(PyObject_GetAttrString(torch.get(), kTorchReinterpret[i].torch_type));
    if (!type) {
      PyErr_Clear();  // an older PyTorch without this type
      type = Ref::none();
    }
    PyTuple_SetItem(types.get(), static_cast<Py_ssize_t>(i), type.release());
  }
  return types;
}};

constinit b::LazyObject kDtypeName{[] { return b::check(PyUnicode_InternFromString("dtype")); }};

// The entry of a torch.Tensor's element type, or null for every other type.
const TorchReinterpret* torch_reinterpret_entry(Borrowed tensor) {
  Ref dtype = b::check(PyObject_GetAttr(tensor.get(), kDtypeName.get().get()));
  Borrowed types = kTorchReinterpretTypes.get();
  for (std::size_t i = 0; i < kTorchReinterpret.size(); ++i) {
    if (PyTuple_GetItem(types.get(), static_cast<Py_ssize_t>(i)) == dtype.get()) return &kTorchReinterpret[i];
  }
  return nullptr;
}

struct Reinterpreted {
  Ref producer;
  std::optional<Retyped> retyped;
};

// The producer to hand NumPy and the element type to set on what it gives. A tensor that
// requires grad, or that PyTorch cannot view, goes on as it is and meets the export's own refusal.
Reinterpreted reinterpreted(Ref tensor, const TorchReinterpret* entry) {
  if (entry == nullptr) return {std::move(tensor), std::nullopt};
  Ref requires_grad = b::check(PyObject_GetAttrString(tensor.get(), "requires_grad"));
  if (b::from_py<bool>(requires_grad)) return {std::move(tensor), std::nullopt};
  Ref view_as = b::check(PyObject_GetAttrString(b::import("torch").get(), entry->view_as));
  Ref view = Ref::steal(PyObject_CallMethod(tensor.get(), "view", "O", view_as.get()));
  if (!view) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) b::throw_pending();
    PyErr_Clear();
    return {std::move(tensor), std::nullopt};
  }
  return {std::move(view), entry->retyped};
}

Reinterpreted reinterpreted_torch_tensor(Ref tensor) {
  if (!is_torch_tensor(tensor)) return {std::move(tensor), std::nullopt};
  const TorchReinterpret* entry = torch_reinterpret_entry(tensor);
  return reinterpreted(std::move(tensor), entry);
}

}  // namespace

Tensor from_dlpack_record(Borrowed obj, b::Copy copy) {
  auto [producer, retyped] = reinterpreted_torch_tensor(resolved_torch_tensor(obj, copy));
  Ref numpy = b::import("numpy");
  Ref from_dlpack = b::check(PyObject_GetAttrString(numpy.get(), "from_dlpack"));
  Ref array = b::check(PyObject_CallFunctionObjArgs(from_dlpack.get(), producer.get(), nullptr));
  try {
    return from_numpy_record(array, copy, retyped);
  } catch (const b::PyError&) {
    // Dropping the array runs the producer's deleter, which may run Python code; the refusal
    // being raised must survive it.
    b::KeepPendingError keep;
    array.reset();
    throw;
  }
}

}  // namespace interop

namespace {

constexpr char kFromNumpyDoc[] = R"(Wrap a NumPy array as a `tervox.Tensor`, sharing its memory.

When the array's data address is a multiple of 64 bytes (or the array is empty) the tensor
borrows the array's buffer without a copy and keeps the array alive; writes through either
side show in the other. `copy` chooses what happens otherwise:

| `copy` | aligned (or empty) | not aligned |
|---|---|---|
| `None` (default) | shared | copied into a 64-byte aligned block |
| `False` | shared | `tervox.CopyRequiredError` |
| `True` | copied | copied |

Requirements: a C-contiguous array (call `numpy.ascontiguousarray` first otherwise) of an
element type with a tervox equivalent, in CPU memory. Arrays NumPy allocates inside
`with tervox.aligned_allocator():` are always aligned. Big-endian arrays are converted and bool
arrays packed into bits (one bit per element), both by a copy; with `copy=False` they raise
`tervox.CopyRequiredError`. A read-only array gives a tensor whose exports are read-only.

Example:

```python
import numpy as np, tervox
with tervox.aligned_allocator():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
t = tervox.from_numpy(a, copy=False)
assert t.shape == (2, 3) and t.dtype == tervox.float32
```)";

constexpr char kFromTorchDoc[] = R"(Wrap a PyTorch CPU tensor as a `tervox.Tensor`, sharing its memory.

The tensor is read through DLPack (NumPy's importer), so any DLPack producer is accepted. The
memory is shared without a copy when its address is a multiple of 64 bytes; `copy` works as in
`tervox.from_numpy`: `None` copies only a misaligned buffer, `False` raises
`tervox.CopyRequiredError` instead, `True` always copies. Requirements: a contiguous tensor of
an element type with a tervox equivalent, in CPU memory, not requiring grad. A tensor whose
negative or conjugate bit is set is resolved into new memory (`copy=False` refuses it with
`tervox.CopyRequiredError`). Raises ImportError when PyTorch is not installed.

Example:

```python
import torch, tervox
t = tervox.from_torch(torch.arange(6, dtype=torch.float32).reshape(2, 3))
assert t.shape == (2, 3)
```)";

constexpr char kFromDlpackDoc[] = R"(Wrap any DLPack producer as a `tervox.Tensor`, sharing its memory.

The producer is read through NumPy's DLPack importer. The memory is shared without a copy when
its address is a multiple of 64 bytes; `copy=None` copies only a misaligned buffer,
`copy=False` raises `tervox.CopyRequiredError` instead, `copy=True` always copies.
Requirements: a C-contiguous producer of an element type with a tervox equivalent, in CPU
memory. `device` is accepted for signature compatibility with the array API; only CPU is
supported. Memory a producer marks read-only gives a tensor whose exports are read-only. A
torch.Tensor whose negative or conjugate bit is set is resolved into new memory (`copy=False`
refuses it with `tervox.CopyRequiredError`).

Example:

```python
import numpy as np, tervox
t = tervox.from_dlpack(np.zeros(4, dtype=np.int16))
assert t.dtype == tervox.int16
```)";

constexpr char kAsarrayDoc[] = R"(Convert `obj` to a `tervox.Tensor`.

Accepts tensors, NumPy arrays, DLPack producers, nested sequences and scalars. A tensor (with
`dtype` omitted or its own) is re-wrapped over the same memory; anything else goes through
`numpy.asarray(obj, dtype)` and shares the resulting array's memory when its address is a
multiple of 64 bytes. `copy=None` copies only a misaligned buffer, `copy=False` raises
`tervox.CopyRequiredError` instead, and `copy=True` always gives new memory. Requirements: a
C-contiguous result, an element type with a tervox equivalent, CPU memory; bfloat16 is refused
(NumPy has none).
`device` is accepted for signature compatibility; only CPU is supported.

Example:

```python
import tervox
t = tervox.asarray([[1, 2], [3, 4]], dtype=tervox.float32)
assert t.shape == (2, 2) and t.dtype == tervox.float32
```)";

constexpr auto kFromNumpy = b::function_sig("from_numpy", kFromNumpyDoc, b::arg("array"), b::kwarg("copy"));
constexpr auto kFromTorch = b::function_sig("from_torch", kFromTorchDoc, b::arg("tensor"), b::kwarg("copy"));
constexpr auto kFromDlpack =
    b::function_sig("from_dlpack", kFromDlpackDoc, b::arg("x"), b::kwarg("device"), b::kwarg("copy"));
constexpr auto kAsarray = b::function_sig("asarray", kAsarrayDoc, b::arg("obj"), b::kwarg("dtype"), b::kwarg("device"),
                                          b::kwarg("copy"));

Ref from_numpy(const b::Args<2>& a) {
  const auto copy = a.get<b::Copy>(kFromNumpy["copy"]);
  return wrap_tensor(interop::from_numpy_record(a.raw(kFromNumpy["array"]), copy));
}

Ref from_torch(const b::Args<2>& a) {
  const auto copy = a.get<b::Copy>(kFromTorch["copy"]);
  Borrowed tensor = a.raw(kFromTorch["tensor"]);
  (void)b::import_optional("torch", "torch is not installed; install it with: pip install torch");
  // A plain torch.Tensor's own numpy() gives an array over the same memory several times faster
  // than the DLPack protocol's Python-level checks. Whatever numpy() refuses (grad, conjugate or
  // negative bits, another device, a type NumPy lacks) goes the DLPack way and fails there with
  // that path's own error.
  if (Py_IS_TYPE(tensor.get(), reinterpret_cast<PyTypeObject*>(interop::kTorchTensor.get().get()))) {
    Ref array = Ref::steal(PyObject_CallMethod(tensor.get(), "numpy", nullptr));
    if (array) return wrap_tensor(interop::from_numpy_record(array, copy));
    if (!PyErr_ExceptionMatches(PyExc_Exception)) b::throw_pending();
    PyErr_Clear();
    // A type NumPy lacks (bfloat16, float8) takes the same way as its integer view. Asked only
    // now, so that the common types pay nothing for it.
    if (const auto* entry = interop::torch_reinterpret_entry(tensor)) {
      auto [view, retyped] = interop::reinterpreted(Ref::borrow(tensor), entry);
      array = Ref::steal(PyObject_CallMethod(view.get(), "numpy", nullptr));
      if (array) return wrap_tensor(interop::from_numpy_record(array, copy, retyped));
      if (!PyErr_ExceptionMatches(PyExc_Exception)) b::throw_pending();
      PyErr_Clear();
    }
  }
  return wrap_tensor(interop::from_dlpack_record(tensor, copy));
}

Ref from_dlpack(const b::Args<3>& a) {
  const auto copy = a.get<b::Copy>(kFromDlpack["copy"]);
  return wrap_tensor(interop::from_dlpack_record(a.raw(kFromDlpack["x"]), copy));
}

Ref asarray(const b::Args<4>& a) {
  const auto copy = a.get<b::Copy>(kAsarray["copy"]);
  Borrowed obj = a.raw(kAsarray["obj"]);
  Borrowed dtype_arg = a.object(kAsarray["dtype"]);
  std::optional<core::ElementType> type;
  if (dtype_arg) {
    type = resolve_dtype(dtype_arg);
    check_tier1(*type);
    if (type->kind() == core::ElementKind::BFloat16) {
      errors::raise_unsupported(
          "asarray does not support bfloat16: NumPy has no native bfloat16 dtype. Use tervox.from_numpy on a "
          "pre-converted array, or tervox.from_torch.");
    }
  }
  if (const Tensor* t = TensorType::value_if(obj);
      t != nullptr && copy != b::Copy::Always && (!type || *type == t->descriptor.element_type())) {
    return wrap_tensor(interop::from_dlpack_record(obj, copy));
  }
  Ref numpy = b::import("numpy");
  Ref numpy_asarray = b::check(PyObject_GetAttrString(numpy.get(), "asarray"));
  Ref array;
  if (type) {
    Ref name = b::to_py(numpy_dtype_name(*type));
    array = b::check(PyObject_CallFunctionObjArgs(numpy_asarray.get(), obj.get(), name.get(), nullptr));
  } else {
    array = b::check(PyObject_CallFunctionObjArgs(numpy_asarray.get(), obj.get(), nullptr));
  }
  // copy=True gives new memory here too: the array NumPy returns may be the caller's own.
  return wrap_tensor(interop::from_numpy_record(array, copy));
}

}  // namespace

void register_from_numpy(Borrowed module) { b::add_function<kFromNumpy, from_numpy>(module); }
void register_from_torch(Borrowed module) { b::add_function<kFromTorch, from_torch>(module); }
void register_asarray(Borrowed module) { b::add_function<kAsarray, asarray>(module); }
void register_from_dlpack(Borrowed module) { b::add_function<kFromDlpack, from_dlpack>(module); }

}  // namespace tervox::python
