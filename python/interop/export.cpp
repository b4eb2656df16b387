// The Tensor methods that hand a tensor to the array libraries: __array__ (NumPy), to_scipy and
// to_torch. All three share the tensor's memory through its DLPack export.
#include "python/interop/export.hpp"

#include <cstring>
#include <optional>

#include "python/interop/dlpack.hpp"
#include "python/values/device.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::interop {
namespace {

using binding::Borrowed;
using binding::Ref;
using core::ElementKind;
using core::LayoutKind;

// Whether `obj == False`; an error of the comparison is dropped and counts as not equal.
bool equals_false(Borrowed obj) {
  // PyObject_RichCompareBool gives -1 on error, 0 or 1, so only an exact 1 counts as equal.
  // Python's equality also makes copy=0 equal to False, so 0 is treated like copy=False.
  const int r = PyObject_RichCompareBool(obj.get(), Py_False, Py_EQ);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// Any kind not listed, Bool among them, gives false. to_numpy refuses Bool earlier with its own
// BufferError, so that branch never reaches here.
bool has_numpy_dtype(core::ElementType type) {
  switch (type.kind()) {
    case ElementKind::Float16:
    case ElementKind::Float32:
    case ElementKind::Float64:
    case ElementKind::Int8:
    case ElementKind::Uint8:
    case ElementKind::Int16:
    case ElementKind::Uint16:
    case ElementKind::Int32:
    case ElementKind::Uint32:
    case ElementKind::Int64:
    case ElementKind::Uint64:
    case ElementKind::Complex64:
    case ElementKind::Complex128: return true;
    default: return false;
  }
}

// numpy.from_dlpack, looked up once: __array__ is on the path of every np.asarray. A failed
// import is not kept, so it is reported again on the next call.
constinit binding::LazyObject numpy_from_dlpack{[] {
  // binding::check turns the null of a failed lookup or import into the pending error instead of a
  // cached value.
  return binding::check(PyObject_GetAttrString(binding::import("numpy").get(), "from_dlpack"));
}};

// __array__ of the tensor `self` (record `t`); `dtype` and `copy` null when omitted or None.
Ref to_numpy(Borrowed self, const Tensor& t, Borrowed dtype, Borrowed copy) {
  const core::TensorDescriptor& d = t.descriptor;
  // The checks run from the general to the specific: sync state, then layout, device, host access
  // and element type. The message a caller sees is the first one that fails.
  require_producer_synced(d.buffers(), "__array__");
  if (!d.layout().is_dense()) {
    errors::raise_unsupported(binding::str_cat(
        "cannot convert a ", d.layout().name(),
        " tensor to a NumPy array; it has no dense element buffer \xE2\x80\x94 use .values / .indices, or "
        ".to_scipy() for a sparse matrix"));
  }
  if (t.device_value().device_tag.kind() != core::DeviceKind::Cpu) {
    errors::raise_unsupported(
        "__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy without a device\xE2\x86\x92"
        "host copy");
  }
  // A tensor whose memory the host cannot read is refused here, before NumPy would read it through
  // the capsule.
  require_host_readable(t, 0, "__array__");
  const core::ElementType type = d.element_type();
  // Bool is checked before the dtype table so it gets the same built-in BufferError that
  // __dlpack__ gives it.
  if (type.kind() == ElementKind::Bool) {
    binding::raise(PyExc_BufferError,
                   "element type 'bool' cannot be represented in DLPack v1.0; use __tervox__ instead");
  }
  if (!has_numpy_dtype(type)) {
    errors::raise_unsupported(
        binding::str_cat("__array__ is not supported for '", type.name(), "'; NumPy has no equivalent dtype"));
  }
  // numpy.from_dlpack calls self.__dlpack__, so export_capsule's checks also apply. The array
  // shares the tensor's memory, and its base is the capsule that keeps `self` alive.
  Ref array = binding::check(PyObject_CallFunctionObjArgs(numpy_from_dlpack.get().get(), self.get(), nullptr));
  if (dtype) {
    Ref current = binding::check(PyObject_GetAttrString(array.get(), "dtype"));
    // A comparison that raises leaves its error pending; throw_pending carries it to Python.
    const int same = PyObject_RichCompareBool(current.get(), dtype.get(), Py_EQ);
    if (same < 0) binding::throw_pending();
    // The dtypes differ, so a cast is unavoidable, and copy=False cannot be honoured.
    if (same == 0) {
      if (copy && equals_false(copy)) {
        errors::raise_copy_required(
            "copy=False was requested but a dtype cast is required; remove copy=False or pass dtype=None to allow "
            "the cast");
      }
      // astype already returns a new array, so this path returns before the copy step below. A
      // cast with copy=True is therefore copied only once.
      return binding::check(PyObject_CallMethod(array.get(), "astype", "O", dtype.get()));
    }
  }
  // Any copy that is given and not equal to False copies, for example copy=True or copy=1. With
  // copy=False or None, the shared array is returned as it is.
  if (copy && !equals_false(copy)) return binding::check(PyObject_CallMethod(array.get(), "copy", nullptr));
  return array;
}

constexpr char kArrayDoc[] = R"(A NumPy array backed by the tensor's data buffer (zero-copy, through DLPack).

For CPU tensors of float16, float32, float64, the eight integer types, complex64 and
complex128; modifying the array modifies the tensor's data. A tensor adopted from read-only
memory gives a read-only array. `dtype` casts (into a new array); `copy=True` returns a copy;
`copy=False` raises tervox.CopyRequiredError when a cast is needed.

Raises tervox.UnsupportedError for a buffer that is not producer-synced, a layout without a
dense element buffer, a non-CPU tensor, or an element type NumPy lacks; the built-in
BufferError for bool; tervox.BufferError when the shape, strides and byte offset reach outside
the buffer.

```python
a = np.asarray(t)   # shares t's memory
```)";
// The argument names declared here are also the keys array_method uses to pick dtype and copy out
// of the parsed arguments.
constexpr auto kArraySig =
    binding::method_sig("__array__", kArrayDoc, binding::arg("dtype", "None"), binding::arg("copy", "None"));

// This adapts the binding's parsed arguments to to_numpy. An omitted or None argument arrives as a
// null Borrowed.
Ref array_method(binding::Self<const Tensor> self, const binding::Args<2>& a) {
  return to_numpy(self.object, self.value, a.object(kArraySig["dtype"]), a.object(kArraySig["copy"]));
}

// The uint64 at position i of a store (host byte order, as the format keeps index buffers).
std::uint64_t index_at(const BufferStore& store, std::uint64_t i) {
  // memcpy reads an index that may be unaligned in the store without breaking alignment rules. For
  // example, i = 3 reads bytes 24 to 31. Nothing is bounds-checked here; the caller must keep i
  // inside the store.
  std::uint64_t v = 0;
  std::memcpy(&v, store.data() + i * 8, 8);
  return v;
}

// A compressed matrix's pointers and indices must stay inside the matrix: SciPy trusts them
// when it reads or writes element positions.
void check_compressed(const Tensor& t, std::uint64_t nnz, std::uint64_t outer, std::uint64_t inner, bool csr) {
  // Store 1 holds the indices and store 2 the pointers, for both CSR and CSC. Only the names in
  // the messages differ.
  const char* pointer_name = csr ? "row_ptr" : "col_ptr";
  const char* index_name = csr ? "col_indices" : "row_indices";
  const BufferStore& indices = *t.store(1);
  const BufferStore& pointers = *t.store(2);
  std::uint64_t previous = 0;
  // There are outer + 1 pointers. For example, a 2x3 CSR with nnz 3 may have row_ptr [0, 2, 3]: it
  // starts at 0, never decreases, and ends at nnz. Every col index must then be below 3.
  for (std::uint64_t i = 0; i <= outer; ++i) {
    const std::uint64_t p = index_at(pointers, i);
    if (i == 0 && p != 0) {
      errors::raise_invalid_descriptor(binding::str_cat("to_scipy: ", pointer_name, "[0] is ", p, ", not 0"));
    }
    if (p < previous) {
      errors::raise_invalid_descriptor(binding::str_cat("to_scipy: ", pointer_name, "[", i, "] is ", p,
                                                        ", below the ", previous, " before it"));
    }
    previous = p;
  }
  // The last pointer must equal nnz exactly. A smaller value would hide values, and a larger one
  // would send SciPy past the indices.
  if (previous != nnz) {
    errors::raise_invalid_descriptor(binding::str_cat("to_scipy: ", pointer_name, "[", outer, "] is ", previous,
                                                      ", but the tensor has nnz ", nnz));
  }
  for (std::uint64_t i = 0; i < nnz; ++i) {
    const std::uint64_t index = index_at(indices, i);
    if (index >= inner) {
      errors::raise_invalid_descriptor(binding::str_cat("to_scipy: ", index_name, "[", i, "] is ", index,
                                                        ", outside the ", inner, csr ? " columns" : " rows"));
    }
  }
}

// The NumPy array of a component view (`values`, `col_indices`, ...) of `tensor`.
Ref view_array(Borrowed tensor, const char* component) {
  Ref view = binding::check(PyObject_GetAttrString(tensor.get(), component));
  // The component view is itself a tervox.Tensor, so it passes every check of __array__ and gives
  // a zero-copy array of its buffer.
  return to_numpy(view, TensorType::value(view), Borrowed(), Borrowed());
}

Ref to_scipy(binding::Self<const Tensor> self) {
  const Tensor& t = self.value;
  const core::TensorDescriptor& d = t.descriptor;
  const core::ElementType type = d.element_type();
  // Only tier-1 types and the two complex kinds pass. This refusal comes before any layout or
  // shape check.
  if (type.tier() != 1 && type.kind() != ElementKind::Complex64 && type.kind() != ElementKind::Complex128) {
    errors::raise_unsupported(
        binding::str_cat("to_scipy is not supported for '", type.name(), "'; SciPy has no equivalent dtype"));
  }
  const LayoutKind kind = d.layout().kind();
  // COO gets its own message, which points to a manual build, before the generic refusal of other
  // layouts.
  if (kind == LayoutKind::Coo) {
    errors::raise_unsupported(
        "to_scipy is not supported for COO tensors; access .values and .indices directly and construct "
        "scipy.sparse.coo_matrix manually");
  }
  if (kind != LayoutKind::Csr && kind != LayoutKind::Csc) {
    errors::raise_unsupported(binding::str_cat("to_scipy is not supported for a ", d.layout().name(),
                                               " tensor; only csr and csc map to scipy.sparse matrix types"));
  }
  const bool csr = kind == LayoutKind::Csr;
  // A decoded descriptor may carry any rank, and dynamic extents size no matrix.
  const auto& shape = d.shape();
  if (shape.size() != 2) {
    errors::raise_invalid_descriptor(binding::str_cat("to_scipy needs a 2-D ", d.layout().name(),
                                                      " tensor; this one has ", shape.size(),
                                                      shape.size() == 1 ? " dimension" : " dimensions"));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (shape[i] == core::kDynamic) {
      errors::raise_invalid_descriptor(binding::str_cat("to_scipy needs every extent; dimension ", i, " is dynamic"));
    }
  }
  // SciPy is imported only after the descriptor checks, so a malformed tensor is reported even
  // where SciPy is missing.
  Ref sparse = binding::import_optional("scipy.sparse", "scipy is not installed; install with: pip install scipy");
  // The layout kind is CSR or CSC by now, so the matching get_if is not null.
  const std::uint64_t nnz = csr ? d.layout().get_if<core::CsrLayout>()->nnz : d.layout().get_if<core::CscLayout>()->nnz;
  // Each view_array goes through to_numpy. A bool values buffer is refused there with the built-in
  // BufferError, before any index is read.
  Ref data = view_array(self.object, "values");
  Ref indices = view_array(self.object, csr ? "col_indices" : "row_indices");
  Ref indptr = view_array(self.object, csr ? "row_ptr" : "col_ptr");
  // The views have checked that each buffer holds what its view shows, so these reads stay inside.
  check_compressed(t, nnz, shape[csr ? 0 : 1], shape[csr ? 1 : 0], csr);
  // SciPy's compressed constructors take the triple (data, indices, indptr) as one positional
  // tuple.
  Ref parts = binding::check(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
  Ref args = binding::check(PyTuple_Pack(1, parts.get()));
  // copy=False asks SciPy to keep the shared arrays where its index types allow. "K" needs
  // unsigned long long, hence the casts of the extents.
  Ref kwargs = binding::check(Py_BuildValue("{s:(KK),s:O}", "shape", static_cast<unsigned long long>(shape[0]),
                                            static_cast<unsigned long long>(shape[1]), "copy", Py_False));
  Ref make = binding::check(PyObject_GetAttrString(sparse.get(), csr ? "csr_matrix" : "csc_matrix"));
  return binding::check(PyObject_Call(make.get(), args.get(), kwargs.get()));
}

constexpr char kScipyDoc[] = R"(The CSR or CSC tensor as a scipy.sparse.csr_matrix or csc_matrix.

Zero-copy where SciPy accepts the uint64 index arrays as they are (SciPy may copy them into its
own index type); the values are shared. Raises ImportError when SciPy is not installed;
tervox.UnsupportedError for an element type SciPy lacks or a layout other than csr and csc;
tervox.InvalidDescriptorError for a tensor that is not 2-D, has a dynamic extent, or whose
pointers or indices leave the matrix; the built-in BufferError for bool values. For COO, build scipy.sparse.coo_matrix from `.values` and `.indices`.

```python
m = csr.to_scipy()
m.shape  # (2, 2)
```)";
constexpr auto kScipySig = binding::method_sig("to_scipy", kScipyDoc);

// Whether PyTorch makes a tensor of this DLPack device type; of the others it refuses some, and
// on some it fails inside its own checks.
bool torch_imports(std::int32_t device_type) {
  switch (device_type) {
    case dlpack::kCpu:
    case dlpack::kCuda:
    case dlpack::kRocm:
    case dlpack::kMetal:
    case dlpack::kOneApi: return true;
    default: return false;
  }
}

Ref to_torch(binding::Self<const Tensor> self) {
  // The result is dropped. The import only makes a missing PyTorch report its ImportError before
  // any other check.
  binding::import_optional("torch", "torch is not installed; install it with: pip install torch");
  const Tensor& t = self.value;
  const DeviceValue device = t.device_value();
  // device_to_dlpack raises UnsupportedError for memory DLPack has no type for, ahead of the
  // PyTorch-specific refusal below.
  const std::int32_t device_type = device_to_dlpack(device.device_tag, device.memory_class);
  if (!torch_imports(device_type)) {
    errors::raise_unsupported(binding::str_cat(
        "to_torch cannot share memory of DLPack device type ", device_type,
        "; PyTorch imports cpu, cuda, rocm, metal and level_zero standard memory only"));
  }
  // PyTorch ignores DLPack's read-only flag, so memory adopted read-only goes over as a copy.
  ExportRequest request;
  // Copy::Always makes the export an owned copy flagged IS_COPIED, so writes through the
  // torch.Tensor cannot reach the read-only memory.
  if (t.primary_store.read_only_host_memory()) request.copy = binding::Copy::Always;
  // The export runs before the stride check, so the refusals of __dlpack__ come first. The capsule
  // Ref is released if the stride check throws.
  Ref capsule = export_capsule(self.object, t, request);
  // PyTorch cannot make a tensor with a negative stride from DLPack and ends the process trying.
  if (const auto* strided = t.descriptor.layout().get_if<core::StridedLayout>()) {
    for (std::int64_t stride : strided->strides) {
      if (stride < 0) {
        errors::raise_unsupported("to_torch cannot share a tensor with negative strides; PyTorch tensors cannot "
                                  "have them");
      }
    }
  }
  Ref dlpack = binding::import("torch.utils.dlpack");
  // The capsule goes to PyTorch directly, not `self`, so the copy request above takes effect.
  return binding::check(PyObject_CallMethod(dlpack.get(), "from_dlpack", "O", capsule.get()));
}

constexpr char kTorchDoc[] = R"(A torch.Tensor sharing the tensor's data buffer through DLPack.

PyTorch is imported at call time, so importing tervox does not need it. A tensor adopted from
read-only memory is copied instead, since a torch.Tensor cannot be made read-only. Raises
tervox.UnsupportedError for memory PyTorch does not import (host pinned or managed memory of a
device, OpenCL, Vulkan, WebGPU, Hexagon) and for negative strides, as well as the refusals of
`__dlpack__`.

```python
x = t.to_torch()
```)";
constexpr auto kTorchSig = binding::method_sig("to_torch", kTorchDoc);

}  // namespace

std::span<const PyMethodDef> export_tensor_methods() {
  // The function-local static array outlives every caller, so the returned span stays valid. Its
  // order matches the class's member order stated in the header.
  static const PyMethodDef methods[] = {
      binding::method<kScipySig, &to_scipy>(),
      binding::method<kArraySig, &array_method>(),
      binding::method<kTorchSig, &to_torch>(),
  };
  return methods;
}

}  // namespace tervox::python::interop
