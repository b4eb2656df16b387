#include "python/module.hpp"

#include <vector>

#include "core/version.hpp"
#include "python/creation/creation.hpp"
#include "python/files/save_load.hpp"
#include "python/files/streams.hpp"
#include "python/interop/dlpack.hpp"
#include "python/interop/export.hpp"
#include "python/interop/numpy_import.hpp"
#include "python/interop/scipy_import.hpp"
#include "python/native/native_protocol.hpp"
#include "python/tensor/buffer_handle.hpp"
#include "python/tensor/composite.hpp"
#include "python/tensor/descriptor.hpp"
#include "python/tensor/numpy_allocator.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/layout.hpp"
#include "python/values/metadata.hpp"
#include "python/values/print_options.hpp"
#include "python/values/quantization.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;

// The registration steps, in the order the module fills itself. Each later step joins here as
// one line (and one include), in its place.
using Step = void (*)(Borrowed module);

constexpr Step kSteps[] = {
    register_errors,   // InvalidDescriptorError ... StreamError
    register_dtypes,   // Dtype, buffer_size_bytes, element types, tervox.dtype
    register_devices,  // Device, tervox.device
    register_tensor,           // Tensor
    register_from_numpy,       // from_numpy
    register_from_torch,       // from_torch
    register_layouts,          // layout_tag_kind, Layout, RowMajorLayout, ...
    register_sparse,           // sparse_coo
    register_scipy_interop,    // from_scipy
    register_streams,          // StreamReader, StreamWriter
    register_native_protocol,  // from_tervox
    register_numpy_allocator,  // aligned_allocator, AlignedAllocatorCtx
    register_buffer_handle,    // BufferHandle, MIN_BUFFER_ALIGNMENT, PAGE_ALIGNMENT
    register_composite,        // Composite
    register_creation,         // zeros, ones, ..., eye, asarray, from_dlpack
    register_descriptor,       // Descriptor
    register_file_io,          // load, load_kv, save
    register_print_options,  // set_print_options, get_print_options, print_options, PrintOptionsCtx
    register_quantization,     // decode_quantization, PerTensorAffine, ...
    register_metadata,  // Statistics, Shard, ExtensionType
};

constexpr const char* kModuleDoc = R"(tervox: tensor interchange.

tervox is a codec and a zero-copy bridge for tensors: it builds and reads compact binary tensor
descriptors, saves tensors to container files and loads them back, streams them, and hands their
buffers to NumPy, PyTorch, SciPy, DLPack consumers and native code. It does no arithmetic on
tensor contents.

Example::

    import numpy as np
    import tervox

    t = tervox.asarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    tervox.save("weights.tvox", {"w": t})
    loaded = tervox.load("weights.tvox")
    view = np.asarray(loaded["w"])

API by group:

==============  ===============================================================
Group           Names
==============  ===============================================================
tensor          Tensor
element types   Dtype, dtype (submodule), float32 ... bool, buffer_size_bytes
devices         Device, device (submodule)
construction    zeros, ones, full, empty, *_like, arange, linspace, eye
interop         asarray, from_numpy, from_torch, from_scipy, from_dlpack,
                from_tervox
layouts         Layout, RowMajorLayout, ..., layout_tag_kind, sparse_coo
quantization    PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP,
                decode_quantization
buffers         BufferHandle, MIN_BUFFER_ALIGNMENT, PAGE_ALIGNMENT,
                aligned_allocator, AlignedAllocatorCtx
files           save, load, load_kv, Composite, Descriptor
streaming       StreamReader, StreamWriter
display         set_print_options, get_print_options, print_options
errors          InvalidDescriptorError, BufferError, CopyRequiredError,
                UnsupportedError, InternalError, FileError, StreamError
==============  ===============================================================

Interchange protocols: a tensor exports ``__dlpack__``, the NumPy array protocols
(``__array__``) and ``__tervox__``, a native capsule. Only ``__tervox__`` carries the full
descriptor (layout, quantization and sections); the others carry what their protocol can hold.
)";

int module_exec(PyObject* module) { return exec_step(module, tervox); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tervox", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// The Tensor methods defined in the rooms above tensor/, given before the class is first made.
void supply_room_methods() {
  static const std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> all;
    // Each room that adds Tensor methods appends its entries here, in the class's member order:
    // __dlpack__, __dlpack_device__, then __tervox__ (native/), then to_scipy, __array__, to_torch.
    auto append = [&all](std::span<const PyMethodDef> entries) {
      all.insert(all.end(), entries.begin(), entries.end());
    };
    append(interop::dlpack_tensor_methods());
    all.push_back(tervox_capsule_method());  // __tervox__
    append(interop::export_tensor_methods());
    return all;
  }();
  supply_tensor_methods(methods);
}

void tervox(Borrowed module) {
  binding::require_main_interpreter("tervox");
  binding::note_main_thread();
  binding::install_signal_hook();
  supply_room_methods();
  binding::add(module, "__version__", binding::to_py(core::kVersion));
  for (Step step : kSteps) step(module);
}

int exec_step(PyObject* module, void (*body)(Borrowed module)) noexcept {
  if (module == nullptr) return -1;  // the caller's error is already set
  return binding::entry_status([&] {
    if (!PyModule_Check(module)) binding::raise_wrong_type({}, "module", module);
    body(module);
  });
}

PyObject* module_init() { return PyModuleDef_Init(&module_def); }

}  // namespace tervox::python
