/*
 * Defines the Python BufferHandle type, wrapping one core::BufferHandle table entry together with
 * the Device object it lives on. Getters expose the entry's fields. Equality compares only the
 * entries, and the hash is fed only from entry fields, so the device object affects neither.
 * buffer_handles_tuple builds one handle per entry, all sharing the same device object.
 * register_buffer_handle adds the type and two alignment constants to the module.
 */
#include "python/tensor/buffer_handle.hpp"

#include "core/siphash.hpp"
#include "python/values/value_compare.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;
using binding::Ref;
using Type = binding::NativeType<BufferHandleValue>;

constexpr char kDoc[] = R"(One row of a tensor's buffer table: what a buffer declares about itself.

Not constructible from Python: the buffers already settle every field. Obtained from
``Tensor.buffer_handles`` or ``Descriptor.buffer_handles``::

    h = tervox.Tensor(bytes(24), tervox.float32, [2, 3]).buffer_handles[0]
    h.byte_size, h.alignment, h.sync_mode   # (24, 64, 'producer_synced')
)";

Ref byte_size(const BufferHandleValue& self) { return binding::to_py(self.entry.byte_size); }
Ref alignment(const BufferHandleValue& self) { return binding::to_py(self.entry.alignment); }
Ref sync_mode(const BufferHandleValue& self) { return binding::to_py(core::display(self.entry.sync_mode)); }
// A new reference to the stored device, so every read yields the same object.
Ref device(const BufferHandleValue& self) { return self.device.new_ref(); }
// Derived from byte_size rather than stored separately.
Ref is_empty(const BufferHandleValue& self) { return Ref::boolean(self.entry.byte_size == 0); }

// The device kind as 0..8, and 9 for every private kind (whose raw byte follows in the feed).
std::uint64_t device_number(core::DeviceTag tag) {
  return tag.kind() == core::DeviceKind::Private ? 9 : tag.byte();
}
std::uint64_t memory_number(core::MemoryClass mc) {
  // Same scheme for the memory class: every private kind maps to 4, with its raw byte fed
  // afterwards.
  return mc.kind() == core::MemoryKind::Private ? 4 : mc.byte();
}

// Hashes only the entry's fields, matching same(), which also ignores the device object.
std::int64_t hash(const BufferHandleValue& self) {
  const core::BufferHandle& e = self.entry;
  core::HashFeed feed;
  feed.u64(e.byte_size).u32(e.alignment).u64(device_number(e.device_tag));
  // The raw byte follows the shared 9, so two different private kinds still feed different data.
  if (e.device_tag.kind() == core::DeviceKind::Private) feed.u8(e.device_tag.byte());
  feed.u64(core::to_byte(e.sync_mode)).u64(memory_number(e.memory_class));
  if (e.memory_class.kind() == core::MemoryKind::Private) feed.u8(e.memory_class.byte());
  return static_cast<std::int64_t>(feed.digest());  // the entry wrapper maps -1 to -2
}

Ref repr(const BufferHandleValue& self) {
  // The device's repr is built first because %U below needs a str object; a failure raises through
  // check.
  Ref device_repr = binding::check(PyObject_Repr(self.device.get()));
  // The casts match the %llu and %u format widths.
  return binding::check(PyUnicode_FromFormat("BufferHandle(byte_size=%llu, alignment=%u, sync_mode='%s', device=%U)",
                                             static_cast<unsigned long long>(self.entry.byte_size),
                                             static_cast<unsigned>(self.entry.alignment),
                                             core::display(self.entry.sync_mode).data(), device_repr.get()));
}

// Entry equality only; the handles' device objects are not compared.
bool same(const BufferHandleValue& a, const BufferHandleValue& b) { return a.entry == b.entry; }

PyGetSetDef getters[] = {
    binding::getter<&byte_size>("byte_size", "The buffer's length in bytes."),
    binding::getter<&alignment>("alignment", "The declared alignment of the buffer's base address, in bytes."),
    binding::getter<&sync_mode>("sync_mode", "\"producer_synced\", \"event\" or \"consumer_stream\"."),
    binding::getter<&device>("device", "The tervox.Device the buffer lives on (the same object each time)."),
    binding::getter<&is_empty>("is_empty", "True when byte_size is 0."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot slots[] = {
    binding::slot<&binding::hash_slot<&hash>>(Py_tp_hash),
    binding::slot<&binding::unary_slot<&repr>>(Py_tp_repr),
    binding::slot<&binding::richcompare_slot<&compare_by_value<BufferHandleValue, &same>>>(Py_tp_richcompare),
};

}  // namespace

const binding::ClassDef& BufferHandleValue::class_def() {
  // Built once on first call and shared by every later call.
  static const binding::ClassDef def{"BufferHandle", kDoc, nullptr, getters, slots};
  return def;
}

Ref buffer_handles_tuple(std::span<const core::BufferHandle> entries, Borrowed device) {
  Ref tuple = binding::check(PyTuple_New(static_cast<Py_ssize_t>(entries.size())));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each handle takes its own reference to the one device object.
    Ref handle = Type::create(BufferHandleValue{Ref::borrow(device), entries[i]});
    // PyTuple_SetItem takes over the reference, hence release() on the handle.
    binding::check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), handle.release()));
  }
  return tuple;
}

void register_buffer_handle(Borrowed module) {
  binding::add(module, "BufferHandle", Type::type());
  binding::add(module, "MIN_BUFFER_ALIGNMENT", binding::to_py(core::kMinBufferAlignment));
  // The same 4096 that BufferStore::alignment reports when an address's low 12 bits are all zero.
  binding::add(module, "PAGE_ALIGNMENT", binding::to_py(std::uint32_t{4096}));
}

}  // namespace tervox::python
