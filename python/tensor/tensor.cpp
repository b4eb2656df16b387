#include "python/tensor/tensor.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/checked.hpp"

#include "python/tensor/descriptor.hpp"
#include "python/tensor/layout_validate.hpp"
#include "python/tensor/members.hpp"
#include "python/values/args.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/layout.hpp"
#include "python/values/metadata.hpp"
#include "python/values/metadata_text.hpp"
#include "python/values/quantization.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;
using binding::Ref;

constexpr char kDoc[] = R"(A tensor: element type, shape, device and data buffer.

| Parameter | Type | Meaning |
|---|---|---|
| `buffer` | bytes or bytearray | the data bytes (copied) |
| `dtype` | `tervox.Dtype` | the element type |
| `shape` | list of int | the dimensions (None for a dynamic one) |
| `device` | `tervox.Device` | where the buffers live; default `tervox.device.cpu` |

`tervox.from_numpy` and `tervox.from_torch` create tensors that share the source buffer
and keep a strong reference to the source object.

```python
import struct
t = tervox.Tensor(struct.pack("6f", *range(6)), tervox.float32, [2, 3])
assert t.shape == (2, 3) and t.ndim == 2 and t.size == 6
assert t.dtype == tervox.float32 and t.device.kind == "cpu"
```
)";

constexpr auto kTensorSig = binding::class_sig(
    "Tensor", kDoc, binding::arg("buffer"), binding::arg("dtype"), binding::arg("shape"),
    binding::arg("device", "None"), binding::kwarg("aux_buffers"), binding::kwarg("layout"),
    binding::kwarg("quantization"), binding::kwarg("statistics"), binding::kwarg("shard"),
    binding::kwarg("extension_type"));

// The contents of a bytes-like argument, exported for as long as the view lives (so a
// bytearray cannot be resized under us before its bytes are copied). Exporters that cannot
// give one contiguous block are treated as non-exporters; NumPy refuses with ValueError.
std::optional<binding::BufferView> contents(Borrowed obj) {
  try {
    return binding::BufferView::of(obj);
  } catch (const binding::PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

// tervox.device.cpu itself, looked up where the module published it.
Ref default_device() {
  Ref sys = binding::import("sys");
  Ref modules = binding::check(PyObject_GetAttrString(sys.get(), "modules"));
  Ref submodule = binding::check(PyObject_GetItem(modules.get(), binding::to_py("tervox.device").get()));
  Ref cpu = binding::check(PyObject_GetAttrString(submodule.get(), "cpu"));
  if (!DeviceType::is_instance(cpu)) binding::raise_wrong_type({"Tensor", "device"}, "Device", cpu);
  return cpu;
}

core::BufferHandle data_handle(std::uint64_t len, const DeviceValue& device) {
  auto handle = core::BufferHandle::create(len, len > 0 ? core::kMinBufferAlignment : 1, device.device_tag,
                                           core::SyncMode::ProducerSynced);
  if (!handle) errors::raise_buffer("invalid buffer parameters: " + handle.error().display());
  handle->memory_class = device.memory_class;
  return *handle;
}

void check_extension_pairing(core::ElementType type, bool has_extension_type) {
  if (type.is_extension() && !has_extension_type) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::uint8_t tag = type.tag();
    const char hex[] = {kHex[tag >> 4], kHex[tag & 0xF], '\0'};
    errors::raise_invalid_descriptor(binding::str_cat(
        "dtype 0x", hex,
        " is a private extension type, which must describe itself: pass extension_type=tervox.ExtensionType(...)"));
  }
  if (!type.is_extension() && has_extension_type) {
    errors::raise_invalid_descriptor(binding::str_cat(
        "extension_type= was given but dtype ", type.name(),
        " is not a private extension type (tag 0xF0-0xFE); the section describes the dtype and cannot stand alone"));
  }
}

template <class V>
Borrowed typed_or_null(const binding::Args<10>& a, binding::ArgIndex<10> i, const char* class_name) {
  Borrowed obj = a.object(i);
  if (obj && !binding::NativeType<V>::is_instance(obj)) binding::raise_wrong_type(a.where(i), class_name, obj);
  return obj;
}

Ref construct(Borrowed, const binding::Args<10>& a) {
  // Conversions of the binding entry, in their fixed order.
  auto dtype = a.get<binding::Instance<DtypeValue>>(kTensorSig["dtype"]);
  auto dims = a.get<ShapeItems>(kTensorSig["shape"]);
  Borrowed device_arg = typed_or_null<DeviceValue>(a, kTensorSig["device"], "Device");
  // Read no further than one past what a descriptor's buffer table holds.
  using AuxItems = binding::AtMost<Ref, core::kMaxBufferCount - 1>;
  auto aux_args = a.get<std::optional<AuxItems>>(kTensorSig["aux_buffers"]);
  Borrowed statistics = typed_or_null<StatisticsValue>(a, kTensorSig["statistics"], "Statistics");
  Borrowed shard = typed_or_null<ShardValue>(a, kTensorSig["shard"], "Shard");
  Borrowed extension = typed_or_null<ExtensionTypeValue>(a, kTensorSig["extension_type"], "ExtensionType");

  // 1. Device.
  Ref device = device_arg ? Ref::borrow(device_arg) : default_device();
  const DeviceValue& dev = DeviceType::value(device);
  // 2. Shape.
  std::vector<std::uint64_t> shape = parse_shape(dims);
  // 3. Layout.
  core::LayoutDescriptor layout;
  if (Borrowed layout_arg = a.object(kTensorSig["layout"])) layout = extract_layout(layout_arg);
  if (layout.kind() == core::LayoutKind::Composite) {
    errors::raise_unsupported(
        "a composite layout cannot be given to tervox.Tensor: a composite head owns no buffers, which this class "
        "cannot represent. Use tervox.Composite, which holds a head and its members together (ADR-036).");
  }
  // 4. Data bytes, exported until they are copied last.
  std::optional<binding::BufferView> data = contents(a.raw(kTensorSig["buffer"]));
  if (!data) errors::raise_buffer("expected bytes, bytearray, or buffer-compatible object");
  const std::uint64_t len = data->bytes().size();
  // 5. Extension-type pairing.
  const core::ElementType type = dtype.value->element_type();
  check_extension_pairing(type, static_cast<bool>(extension));
  const core::ExtensionTypeDescriptor* ext = extension ? extension_type_of(extension) : nullptr;
  // 6. Dense size.
  if (layout.is_dense()) check_dense_size(shape, type, ext, len);
  // 7. Data handle.
  std::vector<core::BufferHandle> handles{data_handle(len, dev)};
  std::vector<std::uint64_t> lengths{len};
  // 8. Auxiliary buffers, copied as they are read (unless there are too many to keep).
  std::vector<BufferStore> aux_stores;
  const bool too_many_aux = aux_args && aux_args->too_long();
  if (aux_args) {
    aux_stores.reserve(aux_args->items.size());
    for (std::size_t k = 0; k < aux_args->items.size(); ++k) {
      std::optional<binding::BufferView> aux = contents(aux_args->items[k]);
      if (!aux) {
        errors::raise_buffer(
            binding::str_cat("aux_buffers[", k, "]: expected bytes, bytearray, or a buffer-compatible object"));
      }
      handles.push_back(data_handle(aux->bytes().size(), dev));
      lengths.push_back(aux->bytes().size());
      if (!too_many_aux) aux_stores.push_back(BufferStore::from_slice(aux->bytes()));
    }
  }
  // 9. Layout validation.
  validate_layout(layout, shape, type, lengths);
  // 10. Quantization.
  std::optional<std::vector<std::byte>> quantization;
  if (Borrowed q = a.object(kTensorSig["quantization"])) {
    core::QuantizationDescriptor scheme = extract_quantization(q);
    if (auto ok = core::validate_buffer_placement(scheme, handles, 0); !ok) {
      errors::raise_invalid_descriptor("invalid quantization: " + ok.error().display());
    }
    validate_quantization_indices(layout, scheme);
    quantization = scheme.encode_to_vec();
  }
  // 11. Optional sections.
  std::optional<core::ShardDescriptor> shard_section;
  if (shard) shard_section = *shard_of(shard);
  std::optional<core::Statistics> statistics_section;
  if (statistics) statistics_section = *statistics_of(statistics);
  std::optional<core::ExtensionTypeDescriptor> extension_section;
  if (ext != nullptr) extension_section = *ext;
  // 12. Descriptor. Its first check counts the buffers, here all that were given.
  if (too_many_aux) {
    const bool unknown = aux_args->length == binding::kNoLimit;
    std::string text = core::check_buffer_count(unknown ? aux_args->length : aux_args->length + 1).error().display();
    // A claimed length beyond Py_ssize_t has no number of its own to show.
    const std::string number = binding::str_cat(aux_args->length);
    if (const auto at = text.find(number); unknown && at != std::string::npos) {
      text.replace(at, number.size(), binding::length_text(aux_args->length));
    }
    errors::raise_invalid_descriptor("invalid tensor descriptor: " + text);
  }
  auto descriptor = core::TensorDescriptor::create(
      core::kDescriptorMajor, core::kDescriptorMinor, type, std::move(shape), 0, std::move(layout), std::move(handles),
      std::move(quantization), std::move(shard_section), std::move(statistics_section), std::move(extension_section));
  if (!descriptor) errors::raise_invalid_descriptor("invalid tensor descriptor: " + descriptor.error().display());
  // 13. Data copy, after every check has passed.
  BufferStore primary = BufferStore::from_slice(data->bytes());
  return wrap_tensor(Tensor{std::move(*descriptor), std::move(aux_stores), Ref::borrow(dtype.object),
                            std::move(device), std::move(primary)});
}

// buffer(index), then what the rooms above supply, then the terminator; fixed once the class exists.
std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table{tensor_members::buffer_method(), PyMethodDef{nullptr, nullptr, 0, nullptr}};
  return table;
}
bool class_made = false;
std::span<const PyMethodDef> supplied_methods;

const PyType_Slot slots[] = {
    binding::slot<&binding::new_slot<kTensorSig, &construct>>(Py_tp_new),
    binding::slot<&tensor_members::repr>(Py_tp_repr),
    binding::slot<&tensor_members::str>(Py_tp_str),
    binding::slot<&tensor_members::hash>(Py_tp_hash),
};

int visit_store(const BufferStore& store, visitproc visit, void* arg) {
  return store.owner() ? visit(store.owner().get(), arg) : 0;
}

}  // namespace

// Making an object can run a collection and with it arbitrary code, which may read this same
// record; the first object stored wins, so every reader sees one object.
Borrowed Tensor::dtype_object() const {
  if (!dtype_) {
    Ref made = dtype::make(descriptor.element_type());
    if (!dtype_) dtype_ = std::move(made);
  }
  return dtype_;
}

Borrowed Tensor::device_object() const {
  if (!device_) {
    Ref made = DeviceType::create(descriptor_parts::device(descriptor));
    if (!device_) device_ = std::move(made);
  }
  return device_;
}

DeviceValue Tensor::device_value() const {
  return device_ ? DeviceType::value(device_) : descriptor_parts::device(descriptor);
}

int Tensor::traverse(visitproc visit, void* arg) const {
  if (int r = binding::visit_ref(dtype_, visit, arg)) return r;
  if (int r = binding::visit_ref(device_, visit, arg)) return r;
  if (int r = visit_store(primary_store, visit, arg)) return r;
  for (const BufferStore& s : aux_stores) {
    if (int r = visit_store(s, visit, arg)) return r;
  }
  return 0;
}

// Nothing is dropped early: the dtype and device cannot lead back to a tensor, and a store's
// owner is what keeps its bytes valid, so a cycle through an owner is broken at the owner.
void Tensor::clear() {}

void supply_tensor_methods(std::span<const PyMethodDef> methods) {
  if (class_made) {
    // A re-import supplies the same table again; any other would never reach the class.
    const bool same = methods.data() == supplied_methods.data() && methods.size() == supplied_methods.size();
    if (same) return;
    binding::fault("Tensor methods were supplied after the Tensor class was made, so the class would lack them");
  }
  supplied_methods = methods;
  std::vector<PyMethodDef>& table = method_table();
  table.resize(1);  // keep buffer(index)
  table.insert(table.end(), methods.begin(), methods.end());
  table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
}

const binding::ClassDef& Tensor::class_def() {
  class_made = true;
  static const binding::ClassDef def{"Tensor", binding::doc_of<kTensorSig>(), method_table().data(),
                                     tensor_members::getters(), slots};
  return def;
}

Ref wrap_tensor(Tensor&& record) { return TensorType::create(std::move(record)); }

void register_tensor(Borrowed module) { binding::add(module, "Tensor", TensorType::type()); }

}  // namespace tervox::python
