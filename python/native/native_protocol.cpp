#include "python/native/native_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "capi/context_owner.hpp"
#include "capi/include/tervox.h"
#include "core/small_vector.hpp"
#include "python/tensor/layout_validate.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

using binding::Borrowed;
using binding::Ref;

// Static: a capsule keeps a pointer to its name, not a copy.
constexpr char kCapsuleName[] = "tervox_tensor";
constexpr char kUsedCapsuleName[] = "used_tervox_tensor";

// Owns a C interface handle whose destroy function takes H** and nulls it; moved-from holds none.
template <class H, TervoxStatus (*Destroy)(H**)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(H* h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  H* get() const { return h_; }
  H** out() { return &h_; }
  H* release() { return std::exchange(h_, nullptr); }
  // Release callbacks may run Python code (a producer dropping its references), which must not
  // see the exception a failed call is raising, nor replace it; a thread the interpreter ends
  // inside that code parks, as drop_reference does (this runs in destructors, which the
  // unwinding cannot leave). The forced unwinding's handler binds a reference to no object.
  __attribute__((no_sanitize("undefined"))) void reset() {
    if (h_ == nullptr) return;
    binding::KeepPendingError keep;
    try {
      Destroy(&h_);
    } catch (abi::__forced_unwind&) {
      binding::park_forever();
    }
  }

 private:
  H* h_ = nullptr;
};
using ListHandle = Handle<TervoxBufferList, tervox_buffer_list_destroy>;
using ContextHandle = Handle<TervoxTensorContext, tervox_tensor_context_destroy>;

// One tensor store paired with its descriptor entry, as the capsule lends it.
struct CapsuleBuffer {
  void* data;
  std::uint64_t byte_size;
  std::uint32_t alignment;
  std::uint8_t memory_class;  // wire bytes
  std::uint8_t device_tag;
  std::uint8_t sync_mode;
};

// The context's owner pointer is the producer object itself, holding one strong reference.
// Native code may destroy a context on any thread, so the release takes the interpreter lock
// itself; after finalisation the reference is left alone.
void release_owner(void* owner) { binding::release_taking_gil(static_cast<PyObject*>(owner)); }

// Runs only while the capsule is unconsumed; a consumer that renamed it owns the list and the
// context. Keeps any exception already pending (it runs during deallocation).
void tervox_tensor_capsule_destructor(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr || std::strcmp(name, kCapsuleName) != 0) return;
  ListHandle list(static_cast<TervoxBufferList*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
  ContextHandle context(static_cast<TervoxTensorContext*>(PyCapsule_GetContext(capsule)));
  list.reset();
  context.reset();
}

// The alignment a buffer really has: the entry's claim, capped by what the address supports.
std::uint32_t real_alignment(const void* data, std::uint64_t len, std::uint32_t claimed) {
  if (len == 0) return 1;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uint64_t lowest = address & (~address + 1);
  return lowest == 0 ? claimed : static_cast<std::uint32_t>(std::min<std::uint64_t>(claimed, lowest));
}

Ref build_capsule(Ref owner, const core::TensorDescriptor& descriptor, std::span<const CapsuleBuffer> buffers) {
  if (buffers.empty()) errors::raise_buffer("tensor has no buffers; cannot produce a native protocol capsule");
  if (buffers.size() != descriptor.buffers().size()) {
    errors::raise_invalid_descriptor(binding::str_cat("descriptor declares ", descriptor.buffers().size(),
                                                      " buffers but ", buffers.size(), " were supplied"));
  }
  // Encoded into one buffer reused under the interpreter lock: the context copies the bytes, and
  // no Python code runs in between.
  static std::vector<std::byte> encoded;
  encoded.clear();
  if (auto ok = descriptor.encode_append(encoded); !ok) {
    errors::raise_invalid_descriptor("failed to encode descriptor: " + ok.error().display());
  }

  ListHandle list;
  if (TervoxStatus s = tervox_buffer_list_new(buffers.size(), list.out())) {
    errors::raise_buffer(binding::str_cat("failed to create TervoxBufferList (status ", s, ")"));
  }
  for (const CapsuleBuffer& b : buffers) {
    TervoxBuffer* buffer = nullptr;
    if (TervoxStatus s = tervox_buffer_from_ptr(b.data, b.byte_size, b.alignment, b.device_tag, b.sync_mode,
                                                b.memory_class, nullptr, nullptr, &buffer)) {
      errors::raise_buffer(binding::str_cat("failed to create TervoxBuffer handle (status ", s, ")"));
    }
    if (TervoxStatus s = tervox_buffer_list_push(list.get(), buffer)) {
      tervox_buffer_destroy(buffer);
      errors::raise_buffer(binding::str_cat("failed to append buffer to TervoxBufferList (status ", s, ")"));
    }
  }

  PyObject* producer = owner.release();
  ContextHandle context;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
  TervoxStatus s = tervox_tensor_context_new(TERVOX_C_ABI_VERSION, bytes, encoded.size(), producer, release_owner,
                                             context.out());
  if (s != TERVOX_OK || context.get() == nullptr) {
    release_owner(producer);
    errors::raise_buffer(binding::str_cat("failed to build the capsule context (status ", s, ")"));
  }

  Ref capsule = Ref::steal(PyCapsule_New(list.get(), kCapsuleName, tervox_tensor_capsule_destructor));
  if (!capsule) {
    PyErr_Clear();
    binding::raise(PyExc_MemoryError, "failed to create tervox_tensor capsule");
  }
  list.release();  // the capsule's destructor owns it now
  if (PyCapsule_SetContext(capsule.get(), context.get()) != 0) {
    PyErr_Clear();
    context.reset();
    capsule.reset();
    binding::raise(PyExc_RuntimeError, "failed to attach context to tervox_tensor capsule");
  }
  context.release();
  return capsule;
}

constexpr char kTervoxDoc[] = R"(Return a "tervox_tensor" capsule for zero-copy sharing between extensions that know the format.

The capsule holds a TervoxBufferList (one buffer per tensor buffer, data buffer first) and a
TervoxTensorContext with the encoded descriptor, read through the C interface (tervox.h).
Unlike `__dlpack__` it keeps the full descriptor (layout, quantization, sections, device tag,
memory class, sync mode) and works for every element type. The buffers stay valid while this
tensor is alive; the capsule keeps it alive until a consumer destroys the context.
`stream` is accepted and not used.

Raises tervox.BufferError (no buffers, or a buffer the C interface refuses) and
tervox.InvalidDescriptorError (a descriptor that cannot be encoded).)";
constexpr auto kTervoxSig = binding::method_sig("__tervox__", kTervoxDoc, binding::arg("stream", "None"));

Ref produce_capsule(Borrowed self) {
  const Tensor& t = TensorType::value(self);
  const auto& entries = t.descriptor.buffers();
  if (entries.empty()) {
    errors::raise_buffer("tensor has no buffer handles; cannot produce a native protocol capsule");
  }
  const std::size_t count = std::min(entries.size(), t.store_count());
  std::vector<CapsuleBuffer> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const BufferStore& store = *t.store(i);
    const core::BufferHandle& entry = entries[i];
    buffers.push_back(CapsuleBuffer{store.data(), store.len(), real_alignment(store.data(), store.len(), entry.alignment),
                                    entry.memory_class.byte(), entry.device_tag.byte(), core::to_byte(entry.sync_mode)});
  }
  return build_capsule(Ref::borrow(self), t.descriptor, buffers);
}

Ref tervox_capsule(Borrowed self, const binding::Args<1>&) { return produce_capsule(self); }

// ---- the consumer ------------------------------------------------------------------------------

// What a consumed capsule leaves to its tensor: the object whose __tervox__ made it, the context
// and the buffer list.
struct CapsulePieces {
  Ref producer;
  ContextHandle context;
  ListHandle list;

  // The list first (its release callbacks), then the context, then the producer: release
  // callbacks may belong to the producer.
  void release() {
    list.reset();
    context.reset();
    Ref dropped = std::move(producer);
  }
};

// Releases the pieces of consumed capsules on this thread one after another, never one inside
// another: a producer may keep alive the tensor whose memory it lends, itself made from another
// producer's capsule, and freeing a chain of any length must not take stack per link.
void release_in_turn(CapsulePieces pieces) noexcept {
  static thread_local std::vector<CapsulePieces>* queue = nullptr;
  if (queue != nullptr) {
    try {
      queue->push_back(std::move(pieces));
      return;
    } catch (const std::bad_alloc&) {
      // Left whole by the failed push: released at once instead.
    }
    pieces.release();
    return;
  }
  std::vector<CapsulePieces> pending;
  queue = &pending;
  pieces.release();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    CapsulePieces next = std::move(pending[i]);  // releasing it may add to `pending`
    next.release();
  }
  queue = nullptr;
}

// Keeps a consumed capsule's pieces alive for as long as a tensor made from it has a store: each
// store holds a reference to one of these. The buffer list (with its release callbacks) and the
// context (whose owner may be what keeps the memory valid, as it is for a tensor's own capsule
// handed out by another object) are destroyed once, when the last store goes, and then the
// object whose __tervox__ made the capsule is dropped.
struct CapsuleBufferOwner {
  CapsulePieces pieces;

  explicit CapsuleBufferOwner(CapsulePieces p) : pieces(std::move(p)) {}
  CapsuleBufferOwner(CapsuleBufferOwner&&) = default;
  ~CapsuleBufferOwner() { release_in_turn(std::move(pieces)); }

  int traverse(visitproc visit, void* arg) const { return binding::visit_ref(pieces.producer, visit, arg); }
  // A cycle through the producer is broken here.
  void clear() { release_in_turn(std::move(pieces)); }
  static binding::ClassDef class_def() {
    return {"CapsuleBufferOwner", "Keeps the buffers of a consumed tervox_tensor capsule alive."};
  }
};
using CapsuleBufferOwnerType = binding::NativeType<CapsuleBufferOwner>;

// One buffer as the consumer read it from the list.
struct ReadBuffer {
  void* data;
  std::uint64_t byte_size;
  std::uint32_t alignment;
  std::uint8_t device_tag, memory_class, sync_mode;
};

// The buffers a list holds; the first few need no allocation (most tensors have one to three).
using ReadBuffers = core::SmallVector<ReadBuffer, 4>;

ReadBuffers read_buffers(const TervoxBufferList* list) {
  auto refuse = [](std::size_t index, TervoxStatus s) {
    errors::raise_buffer(binding::str_cat("tervox_tensor capsule: buffer ", index, " could not be read (status ", s, ")"));
  };
  std::size_t len = 0;
  if (TervoxStatus s = tervox_buffer_list_len(list, &len)) refuse(0, s);
  ReadBuffers out;
  for (std::size_t i = 0; i < len; ++i) {
    TervoxBuffer* buffer = nullptr;
    ReadBuffer r{};
    TervoxStatus s = tervox_buffer_list_get(list, i, &buffer);
    if (s == TERVOX_OK) s = tervox_buffer_data_ptr(buffer, &r.data);
    if (s == TERVOX_OK) s = tervox_buffer_byte_size(buffer, &r.byte_size);
    if (s == TERVOX_OK) s = tervox_buffer_alignment(buffer, &r.alignment);
    if (s == TERVOX_OK) s = tervox_buffer_device_tag(buffer, &r.device_tag);
    if (s == TERVOX_OK) s = tervox_buffer_memory_class(buffer, &r.memory_class);
    if (s == TERVOX_OK) s = tervox_buffer_sync_mode(buffer, &r.sync_mode);
    if (s != TERVOX_OK) refuse(i, s);
    out.push_back(r);
  }
  return out;
}

// The tensor is built on these buffers, so each must be what its descriptor entry says: a
// shorter buffer would be read past its end, and a device buffer taken for host memory would be
// dereferenced on the host.
void check_against_entries(std::span<const ReadBuffer> buffers, std::span<const core::BufferHandle> entries) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const ReadBuffer& b = buffers[i];
    const core::BufferHandle& e = entries[i];
    auto refuse = [i](auto&&... parts) {
      errors::raise_invalid_descriptor(binding::str_cat("tervox_tensor capsule: buffer ", i, " ", parts...));
    };
    if (b.byte_size != e.byte_size) {
      refuse("holds ", b.byte_size, " bytes, but its descriptor entry declares ", e.byte_size);
    }
    if (b.device_tag != e.device_tag.byte()) {
      refuse("has device tag ", b.device_tag, ", but its descriptor entry declares ", e.device_tag.byte());
    }
    if (b.memory_class != e.memory_class.byte()) {
      refuse("has memory class ", b.memory_class, ", but its descriptor entry declares ", e.memory_class.byte());
    }
    if (b.sync_mode != core::to_byte(e.sync_mode)) {
      refuse("has sync mode ", b.sync_mode, ", but its descriptor entry declares ", core::to_byte(e.sync_mode));
    }
    // An entry may claim more than its bytes have (a loaded tensor's entry keeps the file's claim
    // over a 64-byte aligned copy), and a capsule reports the smaller; the address must meet that.
    const std::uint32_t required = std::min(e.alignment, b.alignment);
    if (b.byte_size > 0 && reinterpret_cast<std::uintptr_t>(b.data) % required != 0) {
      refuse("is not ", required, "-byte aligned as the capsule and its descriptor entry declare");
    }
  }
}

// Whether every buffer read is the producing tensor's own store of that index: only then do its
// stores' records (root owner and rights) describe the capsule's memory. Native code may have
// swapped the capsule's list or context for another.
bool lends_own_stores(const Tensor& producer, std::span<const ReadBuffer> buffers) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const BufferStore* own = producer.store(i);
    if (own == nullptr || own->data() != buffers[i].data || own->len() != buffers[i].byte_size) return false;
  }
  return true;
}

// A store over buffer i, held by `owner`. The producing tensor's own store hands on its memory
// record, so a round trip, or a relay of any length, holds the root and the rights of the
// memory; otherwise the capsule carries no rights, and memory lent for a device (other than
// pinned or unified host memory) is adopted as not host readable.
BufferStore store_over(const ReadBuffer& b, const core::BufferHandle& entry, const Tensor* producer, Borrowed owner,
                       std::size_t i) {
  if (producer != nullptr) return producer->store(i)->borrow_same(Ref::borrow(owner));
  return BufferStore::borrowed(Ref::borrow(owner), static_cast<std::byte*>(b.data), b.byte_size,
                               lent_memory_rights(entry));
}

// The tervox.Tensor that made `capsule`, whatever object handed it over: a capsule this module
// made has its destructor, and its context our release callback over a tensor. Null for a
// foreign producer's capsule.
Borrowed producing_tensor(Borrowed capsule, const TervoxTensorContext* context) {
  if (PyCapsule_GetDestructor(capsule.get()) != &tervox_tensor_capsule_destructor) return {};
  const capi::ContextOwner owner = capi::context_owner(context);
  if (owner.release != &release_owner || owner.owner == nullptr) return {};
  Borrowed producer(static_cast<PyObject*>(owner.owner));
  return TensorType::is_instance(producer) ? producer : Borrowed();
}

constexpr char kFromTervoxDoc[] = R"(A tensor sharing the buffers of obj's "tervox_tensor" capsule.

Accepts any object whose `__tervox__()` returns a valid "tervox_tensor" capsule and returns a
new tensor that shares the buffers without copying, with the capsule's full descriptor. The
tensor keeps obj alive, and with it the capsule's buffer list and context (whose release
callbacks run once, when the tensor and every view of it are gone).

A capsule that a tervox.Tensor made, whoever hands it over, gives a tensor with that memory's
own rights: read-only memory stays read-only, and memory the module holds stays host memory
whatever its device label says; one whose buffers are not that tensor's own (native code
replaced its list) is taken as a foreign one. A foreign producer's capsule carries no rights:
its memory is taken as writable host memory, except that buffers it lends for a device (a
device other than the CPU, in a memory class other than host_pinned or unified) are never read
on the host.

Raises TypeError (obj has no `__tervox__`), tervox.BufferError (not a capsule, an already
consumed or malformed one, an unreadable buffer), tervox.UnsupportedError (an ABI version other
than this build's) and tervox.InvalidDescriptorError (a descriptor that does not decode or does
not match the capsule's buffers).)";
constexpr auto kFromTervoxSig = binding::function_sig("from_tervox", kFromTervoxDoc, binding::arg("obj"));

constinit binding::LazyObject kProtocolName{[] { return binding::check(PyUnicode_InternFromString("__tervox__")); }};

// The capsule obj's __tervox__ returns.
Ref take_capsule(Borrowed obj) {
  Ref capsule;
  Ref method = Ref::steal(PyObject_GetAttr(obj.get(), kProtocolName.get().get()));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) binding::throw_pending();
    PyErr_Clear();
    binding::raise_type_error(
        "argument does not support the __tervox__ protocol; use hasattr(obj, '__tervox__') to check before calling");
  }
  capsule = binding::check(PyObject_CallNoArgs(method.get()));
  if (PyCapsule_IsValid(capsule.get(), kCapsuleName)) return capsule;
  const char* name = PyCapsule_GetName(capsule.get());
  if (name == nullptr) {
    PyErr_Clear();
    name = "null or not a capsule";
  }
  if (std::strcmp(name, kUsedCapsuleName) == 0) {
    errors::raise_buffer(
        "tervox_tensor capsule has already been consumed; call __tervox__() again to get a fresh capsule");
  }
  errors::raise_buffer(binding::str_cat("expected a 'tervox_tensor' PyCapsule, got '", name, "'"));
}

Ref from_tervox(const binding::Args<1>& a) {
  Borrowed obj = a.raw(kFromTervoxSig["obj"]);
  // Tensor is final and immutable, so its __tervox__ is always ours: called directly, it makes a
  // capsule whose memory obj itself keeps valid and whose buffers carry no release callbacks.
  const bool direct = TensorType::is_instance(obj);
  Ref capsule = direct ? produce_capsule(obj) : take_capsule(obj);
  auto* list_ptr = static_cast<TervoxBufferList*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  auto* context_ptr = static_cast<TervoxTensorContext*>(PyCapsule_GetContext(capsule.get()));
  if (list_ptr == nullptr || context_ptr == nullptr) {
    PyErr_Clear();
    errors::raise_buffer("tervox_tensor capsule is malformed (null list or context)");
  }
  // The tensor whose stores the capsule lends: its stores' records are handed on, and they keep
  // its memory valid, so the capsule's pieces need not outlive this call.
  Borrowed producer = direct ? obj : producing_tensor(capsule, context_ptr);
  Ref producer_ref = Ref::borrow(producer);  // the context's reference goes with the context
  std::int32_t abi = 0;
  if (TervoxStatus s = tervox_tensor_context_abi_version(context_ptr, &abi)) {
    errors::raise_buffer(binding::str_cat("tervox_tensor capsule: its context could not be read (status ", s, ")"));
  }
  if (abi != TERVOX_C_ABI_VERSION) {
    errors::raise_unsupported(binding::str_cat("ABI version mismatch: capsule was produced with tervox ABI v", abi,
                                               ", this consumer has ABI v", TERVOX_C_ABI_VERSION,
                                               "; ensure producer and consumer use the same tervox build"));
  }
  if (PyCapsule_SetName(capsule.get(), kUsedCapsuleName) != 0) {
    PyErr_Clear();
    binding::raise(PyExc_RuntimeError, "failed to mark tervox_tensor capsule as consumed");
  }
  // From here on this call owns the list and the context; a failure destroys the list first,
  // then the context, as the capsule's destructor does.
  ContextHandle context(context_ptr);
  ListHandle list(list_ptr);

  ReadBuffers buffers = read_buffers(list.get());
  // Buffers that are not the producer's own stores make the capsule foreign as a whole: its
  // list and context, kept with the tensor, then keep its memory valid. (A capsule made here
  // just now lends obj's own stores.)
  if (producer && !direct && !lends_own_stores(TensorType::value(producer), buffers.all())) {
    producer = {};
    producer_ref = Ref();
  }
  const std::uint8_t* bytes = nullptr;
  std::size_t len = 0;
  if (TervoxStatus s = tervox_tensor_context_descriptor(context.get(), &bytes, &len)) {
    errors::raise_buffer(binding::str_cat("tervox_tensor capsule: its descriptor could not be read (status ", s, ")"));
  }
  // Decoded straight from the context's copy, which lives until the context goes.
  auto descriptor = core::TensorDescriptor::decode(std::as_bytes(std::span(bytes, len)));
  if (producer) {
    list.reset();
    context.reset();
  }

  if (!descriptor) errors::raise_invalid_descriptor("failed to decode descriptor: " + descriptor.error().display());
  const auto& entries = descriptor->buffers();
  if (buffers.size() != entries.size()) {
    errors::raise_invalid_descriptor(binding::str_cat("capsule carries ", buffers.size(),
                                                      " buffers but its descriptor declares ", entries.size()));
  }
  check_against_entries(buffers.all(), entries);

  if (buffers.empty()) errors::raise_buffer("tervox_tensor capsule carries no buffers");
  check_buffer_sizes(*descriptor);

  Ref owner = producer ? producer_ref.new_ref()
                      : CapsuleBufferOwnerType::create(
                            CapsulePieces{Ref::borrow(obj), std::move(context), std::move(list)});
  const Tensor* own = producer ? &TensorType::value(producer) : nullptr;
  BufferStore primary = store_over(buffers[0], entries[0], own, owner, 0);
  std::vector<BufferStore> aux;
  aux.reserve(buffers.size() - 1);
  for (std::size_t i = 1; i < buffers.size(); ++i) {
    aux.push_back(store_over(buffers[i], entries[i], own, owner, i));
  }
  return wrap_tensor(Tensor{std::move(*descriptor), std::move(aux), std::move(primary)});
}

}  // namespace

PyMethodDef tervox_capsule_method() { return binding::method<kTervoxSig, &tervox_capsule>(); }

void register_native_protocol(Borrowed module) { binding::add_function<kFromTervoxSig, &from_tervox>(module); }

}  // namespace tervox::python
