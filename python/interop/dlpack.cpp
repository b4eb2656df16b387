#include "python/interop/dlpack.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "python/interop/reach.hpp"
#include "python/values/device.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::interop {
namespace {

using binding::Borrowed;
using binding::Ref;
using core::LayoutKind;
using dlpack::DLManagedTensorVersioned;

constexpr char kNoEquivalent[] = " memory has no DLPack equivalent; use __tervox__ instead";

// The manager context: everything the managed record points at. The capsule and the record each
// hold it, and the last of the two to let go frees it, so the capsule destructor never reads a
// record that is gone: a consumer may call the deleter and leave the capsule unrenamed (PyTorch
// does on its failure path). What it holds is released once, by whichever release comes first.
struct Export {
  DLManagedTensorVersioned managed{};
  // A strong reference to the tensor; null for a copy and once released (the walk to an
  // exporting tensor reads it under the interpreter lock while a deleter may run elsewhere).
  std::atomic<PyObject*> owner{nullptr};
  // The shape, then the strides when there are any: inline up to rank 8, else on the heap.
  std::int64_t inline_dims[16];
  std::unique_ptr<std::int64_t[]> heap_dims;
  BufferStore copy;                // the owned bytes of an IS_COPIED export
  std::atomic<int> holders{2};     // the capsule and the record
  std::atomic<bool> released{false};
};

// Releases what an export holds, the first time only. A consumer may call the deleter on any
// thread: without the interpreter lock the owner reference is dropped taking the lock (deferred
// only while the interpreter shuts down), so releases never pile up behind a busy thread. A
// thread the interpreter ends meanwhile unwinds out of here (what is left is leaked).
void release_contents(Export* e) {
  if (e->released.exchange(true)) return;
  binding::release_taking_gil(e->owner.exchange(nullptr));
  e->heap_dims.reset();
  e->copy = BufferStore{};
}

// Drops `count` of the export's holders, freeing it with the last.
void let_go(Export* e, int count) noexcept {
  if (e->holders.fetch_sub(count) == count) delete e;
}

void dlpack_deleter(DLManagedTensorVersioned* self) {
  if (self == nullptr) return;
  auto* e = static_cast<Export*>(self->manager_ctx);
  release_contents(e);
  let_go(e, 1);
}

// Runs while the interpreter frees the capsule (the lock is held); the capsule is always one
// this file made, over an Export. Unconsumed (its name unchanged and no deleter called), nobody
// else will ever release the record, so both holds go. A consumer that renamed it owns the
// record and calls the deleter, whose hold stays.
void capsule_destructor(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  auto* managed = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, name));
  if (managed == nullptr) {
    PyErr_Clear();
    return;
  }
  auto* e = static_cast<Export*>(managed->manager_ctx);
  const bool unconsumed = name != nullptr && std::strcmp(name, dlpack::kCapsuleName) == 0;
  if (unconsumed && !e->released.load()) {
    release_contents(e);
    let_go(e, 2);
    return;
  }
  let_go(e, 1);
}

[[noreturn]] void raise_builtin_buffer(std::string_view message) { binding::raise(PyExc_BufferError, message); }

// The fourteen element types DLPack 1.0 can carry, lanes always 1.
std::optional<dlpack::DLDataType> dlpack_dtype(core::ElementType type) {
  using K = core::ElementKind;
  using dlpack::TypeCode;
  auto of = [](TypeCode code, std::uint8_t bits) { return dlpack::DLDataType{code, bits, 1}; };
  switch (type.kind()) {
    case K::Float16: return of(dlpack::kFloat, 16);
    case K::BFloat16: return of(dlpack::kBfloat, 16);
    case K::Float32: return of(dlpack::kFloat, 32);
    case K::Float64: return of(dlpack::kFloat, 64);
    case K::Int8: return of(dlpack::kInt, 8);
    case K::Int16: return of(dlpack::kInt, 16);
    case K::Int32: return of(dlpack::kInt, 32);
    case K::Int64: return of(dlpack::kInt, 64);
    case K::Uint8: return of(dlpack::kUint, 8);
    case K::Uint16: return of(dlpack::kUint, 16);
    case K::Uint32: return of(dlpack::kUint, 32);
    case K::Uint64: return of(dlpack::kUint, 64);
    case K::Complex64: return of(dlpack::kComplex, 64);
    case K::Complex128: return of(dlpack::kComplex, 128);
    default: return std::nullopt;
  }
}

// Refuses, before any capsule exists, a compact layout whose implied strides a consumer's signed
// 64-bit fields cannot hold: an empty tensor's extents are not bounded by its buffer.
void require_implied_strides_in_range(std::span<const std::uint64_t> shape, bool row_major) {
  std::uint64_t stride = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (stride > kMaxExtent) {
      errors::raise_buffer(binding::str_cat("cannot export through DLPack: a ", row_major ? "row" : "column",
                                            "-major stride exceeds 2^63 - 1"));
    }
    stride = core::saturate(core::checked_mul(stride, shape[row_major ? shape.size() - 1 - k : k]));
  }
}

// Strides in elements, or nullopt for row-major (DLPack's null strides), once the layout is known
// to have them and the implied ones are known to be in range.
std::optional<std::vector<std::int64_t>> dlpack_strides(const core::TensorDescriptor& d) {
  const auto& shape = d.shape();
  switch (d.layout().kind()) {
    case LayoutKind::RowMajor: return std::nullopt;
    case LayoutKind::ColMajor: {
      if (shape.empty()) return std::nullopt;  // a scalar is row-major too
      std::vector<std::int64_t> strides(shape.size());
      std::uint64_t stride = 1;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        strides[i] = static_cast<std::int64_t>(stride);
        stride = core::saturate(core::checked_mul(stride, shape[i]));
      }
      return strides;
    }
    case LayoutKind::Strided: return d.layout().get_if<core::StridedLayout>()->strides;
    default: return std::vector<std::int64_t>{};  // tiled, Morton or Hilbert of rank 0
  }
}

// Whether the data field of this device type is an address, so the byte offset can be added to
// it. Consumers of addresses (PyTorch among them) refuse a non-zero byte_offset; on the other
// types the data field is an opaque handle and only byte_offset can carry the offset.
bool addressable(std::int32_t device_type) {
  switch (device_type) {
    case dlpack::kCpu:
    case dlpack::kCuda:
    case dlpack::kCudaHost:
    case dlpack::kCudaManaged:
    case dlpack::kRocm:
    case dlpack::kRocmHost:
    case dlpack::kOneApi: return true;
    default: return false;
  }
}

// An address `offset` bytes on, by integer arithmetic: an empty tensor's offset may lie past its
// buffer, where no element is ever read.
void* at_offset(std::byte* data, std::uint64_t offset) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(data) + offset);
}

// Wraps a complete export in its capsule; when that fails, the export is freed.
Ref wrap_in_capsule(std::unique_ptr<Export> e) {
  PyObject* capsule = PyCapsule_New(&e->managed, dlpack::kCapsuleName, &capsule_destructor);
  if (capsule == nullptr) {
    PyErr_Clear();
    release_contents(e.get());
    binding::raise(PyExc_MemoryError, "failed to create DLPack capsule");
  }
  e.release();  // the capsule owns it now
  return Ref::steal(capsule);
}

}  // namespace

Ref exporting_tensor(Borrowed capsule) {
  if (!PyCapsule_CheckExact(capsule.get())) return {};
  const char* name = PyCapsule_GetName(capsule.get());
  if (name == nullptr) {
    PyErr_Clear();
    return {};
  }
  // Only a versioned record's capsule ("dltensor_versioned", or a consumer's name ending in it)
  // may be read as one; its deleter then tells whether the record is ours.
  const std::string_view text(name);
  const std::string_view suffix(dlpack::kCapsuleName);
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) return {};
  // A consumed capsule's record belongs to its consumer, which may have freed it already; only
  // ours keep theirs until the capsule goes.
  if (text == dlpack::kUsedCapsuleName && PyCapsule_GetDestructor(capsule.get()) != &capsule_destructor) return {};
  auto* managed = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.get(), name));
  if (managed == nullptr) {
    PyErr_Clear();
    return {};
  }
  if (managed->deleter != &dlpack_deleter) return {};
  // A record whose deleter ran has released what it held: nothing of it is read.
  const Export* e = static_cast<const Export*>(managed->manager_ctx);
  if (e->released.load()) return {};
  // Its own reference, taken under the lock: dropping the capsule may release the record's.
  // A deleter racing on another thread drops the record's reference only under the lock too.
  PyObject* owner = e->owner.load();
  return owner != nullptr && TensorType::is_instance(Borrowed(owner)) ? Ref::borrow(owner) : Ref();
}

std::int32_t device_to_dlpack(core::DeviceTag device_tag, core::MemoryClass memory_class) {
  using core::DeviceKind;
  using core::MemoryKind;
  const MemoryKind memory = memory_class.kind();
  switch (device_tag.kind()) {
    case DeviceKind::Cpu: return dlpack::kCpu;
    case DeviceKind::Cuda:
      if (memory == MemoryKind::Standard) return dlpack::kCuda;
      if (memory == MemoryKind::HostPinned) return dlpack::kCudaHost;
      if (memory == MemoryKind::Unified) return dlpack::kCudaManaged;
      errors::raise_unsupported(binding::str_cat("CUDA PEER/Private", kNoEquivalent));
    case DeviceKind::Rocm:
      if (memory == MemoryKind::Standard) return dlpack::kRocm;
      if (memory == MemoryKind::HostPinned) return dlpack::kRocmHost;
      errors::raise_unsupported(binding::str_cat("ROCm UNIFIED/PEER/Private", kNoEquivalent));
    case DeviceKind::Metal: return dlpack::kMetal;
    case DeviceKind::Vulkan:
      if (memory == MemoryKind::Peer) errors::raise_unsupported(binding::str_cat("Vulkan PEER", kNoEquivalent));
      return dlpack::kVulkan;
    case DeviceKind::WebGpu: return dlpack::kWebGpu;
    case DeviceKind::Hexagon: return dlpack::kHexagon;
    case DeviceKind::LevelZero:
      if (memory == MemoryKind::Peer) errors::raise_unsupported(binding::str_cat("Level Zero PEER", kNoEquivalent));
      return dlpack::kOneApi;
    case DeviceKind::OpenCl: return dlpack::kOpenCl;
    case DeviceKind::Private: break;
  }
  errors::raise_unsupported("private device tags have no DLPack mapping; use __tervox__ instead");
}

Ref export_capsule(Borrowed self, const Tensor& tensor, const ExportRequest& request) {
  const core::TensorDescriptor& d = tensor.descriptor;
  const auto& buffers = d.buffers();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i].sync_mode == core::SyncMode::ProducerSynced) continue;
    raise_builtin_buffer(binding::str_cat("buffer ", i, " declares sync_mode '", core::display(buffers[i].sync_mode),
                                          "'; a consumer must wait on the producer's device event first, and this "
                                          "binding cannot"));
  }
  if (!d.layout().is_dense()) {
    raise_builtin_buffer(binding::str_cat("cannot export a ", d.layout().name(),
                                          " tensor via DLPack; it has no single dense buffer \xE2\x80\x94 use "
                                          "__tervox__, or export the component views individually"));
  }
  const DeviceValue device = tensor.device_value();
  const dlpack::DLDevice own_device{device_to_dlpack(device.device_tag, device.memory_class), device.device_id};
  // Host memory is host memory: a CPU consumer names no particular CPU device number.
  const bool same_device =
      request.device && request.device->device_type == own_device.device_type &&
      (request.device->device_id == own_device.device_id || own_device.device_type == dlpack::kCpu);
  if (request.device && !same_device) {
    raise_builtin_buffer(binding::str_cat("dl_device (", request.device->device_type, ", ", request.device->device_id,
                                          ") is not this tensor's device (", own_device.device_type, ", ",
                                          own_device.device_id, "); the export cannot move it to another device"));
  }
  const BufferStore& store = tensor.primary_store;
  if (own_device.device_type == dlpack::kCpu) require_host_readable(tensor, 0, "a CPU DLPack export");

  // The element type, the strides, the bytes they reach, then the record.
  const core::ElementType type = d.element_type();
  const std::optional<dlpack::DLDataType> dtype = dlpack_dtype(type);
  if (!dtype) {
    raise_builtin_buffer(binding::str_cat("element type '", type.name(),
                                          "' cannot be represented in DLPack v1.0; bool is 1-bit packed in Tervox but "
                                          "1-byte in DLPack \xE2\x80\x94 use __tervox__ instead"));
  }
  const auto& shape = d.shape();
  const LayoutKind kind = d.layout().kind();
  if ((kind == LayoutKind::Tiled || kind == LayoutKind::Morton || kind == LayoutKind::Hilbert) && !shape.empty()) {
    errors::raise_unsupported(
        "tensor layout cannot be expressed as DLPack strides (e.g. tiled, Morton); use __tervox__ instead");
  }
  // Row-major and column-major tensors are compact: they reach what their element count does.
  std::optional<std::span<const std::int64_t>> given_strides;
  if (const auto* strided = d.layout().get_if<core::StridedLayout>()) given_strides = std::span(strided->strides);
  const ByteReach reach = require_inside_buffer("cannot export through DLPack", shape, given_strides,
                                                type.element_bytes(), d.byte_offset(), store.len(), 0);
  if (kind == LayoutKind::RowMajor || kind == LayoutKind::ColMajor) {
    require_implied_strides_in_range(shape, kind == LayoutKind::RowMajor);
  }
  const std::optional<std::vector<std::int64_t>> strides = dlpack_strides(d);

  auto e = std::make_unique<Export>();
  const std::size_t rank = shape.size();
  std::int64_t* dims = e->inline_dims;
  if (2 * rank > std::size(e->inline_dims)) {
    e->heap_dims = std::make_unique<std::int64_t[]>(2 * rank);
    dims = e->heap_dims.get();
  }
  for (std::size_t i = 0; i < rank; ++i) dims[i] = static_cast<std::int64_t>(shape[i]);  // each below 2^63 by now
  if (strides) std::copy(strides->begin(), strides->end(), dims + rank);

  DLManagedTensorVersioned& m = e->managed;
  m.version = {dlpack::kMajorVersion, dlpack::kMinorVersion};
  m.manager_ctx = e.get();
  m.deleter = &dlpack_deleter;
  m.dl_tensor.device = own_device;
  m.dl_tensor.ndim = static_cast<std::int32_t>(shape.size());
  m.dl_tensor.dtype = *dtype;
  m.dl_tensor.shape = dims;
  m.dl_tensor.strides = strides ? dims + rank : nullptr;
  if (request.copy == binding::Copy::Always) {
    if (own_device.device_type != dlpack::kCpu) {
      raise_builtin_buffer("copy=True needs a CPU tensor; this export does not copy device memory");
    }
    // Only the bytes the elements reach are copied; the offset is kept relative to them.
    const std::uint64_t length = reach.end - reach.first;
    e->copy = BufferStore::from_slice(length == 0 ? std::span<const std::byte>{}
                                                  : store.bytes().subspan(reach.first, length));
    m.dl_tensor.data = at_offset(e->copy.data(), d.byte_offset() - reach.first);
    m.dl_tensor.byte_offset = 0;
    m.flags = dlpack::kFlagIsCopied;
  } else if (addressable(own_device.device_type)) {
    m.dl_tensor.data = at_offset(store.data(), d.byte_offset());
    m.dl_tensor.byte_offset = 0;
  } else {
    m.dl_tensor.data = store.data();
    m.dl_tensor.byte_offset = d.byte_offset();
  }
  if (request.copy != binding::Copy::Always) {
    m.flags = store.read_only_host_memory() ? dlpack::kFlagReadOnly : 0;
    e->owner.store(Ref::borrow(self).release());
  }
  return wrap_in_capsule(std::move(e));
}

namespace {

constexpr char kDlpackDoc[] = R"(A DLPack v1.0 capsule ("dltensor_versioned") over the tensor's data buffer.

Zero-copy: the capsule holds a strong reference to the tensor, and a consumer such as
`numpy.from_dlpack` or `torch.from_dlpack` shares its memory. `stream` is accepted for
compatibility and ignored; `max_version` is accepted and a 1.0 capsule is always returned.
`dl_device` must name the tensor's own device (`__dlpack_device__()`), else BufferError.
`copy=True` hands out an owned copy flagged IS_COPIED (CPU tensors only); a tensor adopted
from read-only memory is flagged READ_ONLY.

Raises the built-in BufferError for a buffer that is not producer-synced, a layout without a
single dense buffer, or an element type DLPack lacks (bool, the float8/6/4 types, int4, ...);
tervox.UnsupportedError for a device DLPack cannot name or a tiled, Morton or Hilbert layout of
rank 1 or more; tervox.BufferError when the shape, strides and byte offset reach outside the
buffer.

```python
import numpy as np
a = np.from_dlpack(t)   # shares t's memory
```)";
constexpr auto kDlpackSig = binding::method_sig("__dlpack__", kDlpackDoc, binding::kwarg("stream"),
                                                binding::kwarg("max_version"), binding::kwarg("dl_device"),
                                                binding::kwarg("copy"));

// A consumer's dl_device: a (device_type, device_id) pair of integers.
std::optional<dlpack::DLDevice> requested_device(const binding::Args<4>& a) {
  constexpr auto dl_device = kDlpackSig["dl_device"];
  if (!a.object(dl_device)) return std::nullopt;
  const auto pair = a.get<binding::AtMost<std::int32_t, 2>>(dl_device);
  if (pair.items.size() != 2) binding::raise_type_error("dl_device must be a (device_type, device_id) pair");
  return dlpack::DLDevice{pair.items[0], pair.items[1]};
}

Ref dlpack_method(binding::Self<const Tensor> self, const binding::Args<4>& a) {
  ExportRequest request;
  request.device = requested_device(a);
  request.copy = a.get<binding::Copy>(kDlpackSig["copy"]);
  return export_capsule(self.object, self.value, request);
}

constexpr char kDeviceDoc[] = R"(The DLPack device of the tensor: (device_type, device_id).

device_type follows the DLPack numbering (1 CPU, 2 CUDA, 3 CUDA host, 13 CUDA managed, 10 ROCm,
...); device_id is the tensor's `device.device_id`. Raises tervox.UnsupportedError for a device
or memory class DLPack cannot name.

```python
t.__dlpack_device__()  # (1, 0)
```)";
constexpr auto kDeviceSig = binding::method_sig("__dlpack_device__", kDeviceDoc);

Ref dlpack_device_method(const Tensor& t) {
  const DeviceValue device = t.device_value();
  const std::int32_t type = device_to_dlpack(device.device_tag, device.memory_class);
  return binding::check(Py_BuildValue("(ii)", type, device.device_id));
}

}  // namespace

std::span<const PyMethodDef> dlpack_tensor_methods() {
  static const PyMethodDef methods[] = {
      binding::method<kDlpackSig, &dlpack_method>(),
      binding::method<kDeviceSig, &dlpack_device_method>(),
  };
  return methods;
}

}  // namespace tervox::python::interop
