// tervox.aligned_allocator(): installs the "tervox_aligned" data-memory handler in NumPy for
// the length of a with-block. NumPy stays optional: its handler-setting function is found at
// run time in the C function table NumPy publishes as a capsule, never through its headers.
#include "python/tensor/numpy_allocator.hpp"

#include "python/binding/binding.hpp"
#include "python/tensor/numpy_handler.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::numpy_allocator {
namespace {

using binding::Borrowed;
using binding::check;
using binding::Ref;

// Index of the handler-setting function in NumPy's published C function table.
constexpr std::size_t kSetHandlerSlot = 304;

using SetHandlerFn = PyObject* (*)(PyObject*);

// An integer attribute of NumpyVersion in 0..255.
int version_part(Borrowed version, const char* name) {
  Ref part = check(PyObject_GetAttrString(version.get(), name));
  return binding::from_py<std::uint8_t>(part);
}

}  // namespace

Ref set_handler(Borrowed handler) {
  // Importing NumPy here rather than at module load keeps it optional. The version is read first,
  // so an old NumPy is refused before its internals are touched.
  Ref numpy = binding::import("numpy");
  Ref text = check(PyObject_GetAttrString(numpy.get(), "__version__"));
  const std::string_view version_text = binding::from_py<std::string_view>(text);
  Ref lib = binding::import("numpy.lib");
  Ref version = check(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", text.get()));
  const int major = version_part(version, "major");
  const int minor = version_part(version, "minor");
  // A 0.x version is refused along with 1.0 to 1.21.
  if (major == 0 || (major == 1 && minor < 22)) {
    errors::raise_unsupported(binding::str_cat("tervox.aligned_allocator needs NumPy >= 1.22 for the pluggable data-memory "
                                    "allocator (NEP 49); this is NumPy ",
                                    version_text));
  }
  // NumPy 2 publishes the table from numpy._core.multiarray; earlier versions publish it from
  // numpy.core.multiarray.
  Ref multiarray = binding::import(major < 2 ? "numpy.core.multiarray" : "numpy._core.multiarray");
  Ref capsule = check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  // A null pointer means the capsule lookup failed with a Python error set, which throw_pending
  // raises.
  auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) binding::throw_pending();
  // The table entry is taken as a function of one object returning one object.
  auto set = reinterpret_cast<SetHandlerFn>(table[kSetHandlerSlot]);
  if (set == nullptr) {
    errors::raise_unsupported(
        "this NumPy build exposes no PyDataMem_SetHandler; the pluggable allocator (NEP 49) is "
        "unavailable");
  }
  // check turns a null result, carrying NumPy's own error, into a raised exception; otherwise the
  // result is the handler that was in place.
  return check(set(handler.get()));
}

namespace {

// The context manager; `previous` holds the handler to restore while the object is active.
struct AlignedAllocatorCtx {
  static constexpr binding::Policy kPolicy = binding::Policy::Borrowed;

  // Empty while inactive, set by enter and moved out by exit, so it doubles as the active flag.
  Ref previous;

  // previous holds a Python object, so the garbage collector sees it through traverse and clear.
  int traverse(visitproc visit, void* arg) const { return binding::visit_ref(previous, visit, arg); }
  void clear() { previous.reset(); }

  static const binding::ClassDef& class_def();
};

constexpr char kCtxDoc[] = R"(Context manager returned by :func:`tervox.aligned_allocator`.

While active, NumPy allocates array buffers through the "tervox_aligned" handler, so every
buffer is 64-byte aligned and can be shared without a copy::

    with tervox.aligned_allocator():
        arr = numpy.empty((1024, 1024), dtype=numpy.float32)
    t = tervox.from_numpy(arr, copy=False)  # shares arr's buffer
)";

constexpr char kAllocatorDoc[] = R"(Make NumPy allocate 64-byte aligned arrays inside a ``with`` block.

NumPy arrays allocated inside the block are 64-byte aligned, so
``tervox.from_numpy(arr, copy=False)`` shares their buffer instead of copying it; arrays
allocated outside are untouched. The handler is stored per array, so an array allocated inside
the block is freed through the matching deallocator long after the block exits. The handler is
thread- and context-local: a thread started inside the block does not inherit it. Blocks nest,
each restoring the handler that was in place when it was entered.

Raises tervox.UnsupportedError when NumPy is older than 1.22.
)";

constexpr auto kCtxSig = binding::class_sig("AlignedAllocatorCtx", kCtxDoc);
constexpr auto kAllocatorSig = binding::function_sig("aligned_allocator", kAllocatorDoc);
constexpr auto kEnterSig = binding::method_sig("__enter__", "Install the aligned handler; returns None.");
constexpr auto kExitSig = binding::method_sig("__exit__", "Restore the handler that was in place at entry.",
                                              binding::arg("_exc_type"), binding::arg("_exc_val"),
                                              binding::arg("_exc_tb"));

Ref enter(AlignedAllocatorCtx& self) {
  // A second enter on the same object would overwrite previous and lose the handler to restore.
  if (self.previous) {
    binding::raise_runtime_error(
        "this tervox.aligned_allocator() is already active; call it again to nest, rather than re-entering "
        "the same object");
  }
  // NumPy keeps its own reference to the capsule; the handler record itself is static.
  Ref capsule = check(PyCapsule_New(&numpy_handler::HANDLER, "mem_handler", nullptr));
  // If set_handler raises, previous stays empty and the object remains inactive.
  self.previous = set_handler(capsule);
  return Ref::none();
}

template <std::size_t N>
Ref exit(AlignedAllocatorCtx& self, const binding::Args<N>&) {
  // Moving previous out marks the object inactive first, so it can be entered again afterwards.
  Ref previous = std::move(self.previous);
  // An exit without a matching enter changes nothing.
  if (!previous) return Ref::boolean(false);
  // Nested blocks each restore their own previous: the inner exit reinstalls the outer block's
  // aligned capsule, and the outer exit reinstalls the handler from before both.
  Ref replaced = set_handler(previous);
  // Returning False lets any exception from the with-block propagate.
  return Ref::boolean(false);
}

Ref make_ctx(Borrowed cls, const binding::Args<0>&) {
  // Through Py_tp_new the class can also be instantiated from Python directly.
  return binding::NativeType<AlignedAllocatorCtx>::create_in(cls);
}

// Each call makes a new context object, which is why nesting calls aligned_allocator again rather
// than re-entering one object.
Ref aligned_allocator() { return binding::NativeType<AlignedAllocatorCtx>::create(); }

// Null-terminated, as CPython's method tables require.
PyMethodDef ctx_methods[] = {
    binding::method<kEnterSig, &enter>(),
    binding::method<kExitSig, &exit<3>>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot ctx_slots[] = {
    binding::slot<&binding::new_slot<kCtxSig, &make_ctx>>(Py_tp_new),
};

}  // namespace

const binding::ClassDef& AlignedAllocatorCtx::class_def() {
  static const binding::ClassDef def{"AlignedAllocatorCtx", binding::doc_of<kCtxSig>(), ctx_methods, nullptr,
                                     ctx_slots};
  return def;
}

}  // namespace tervox::python::numpy_allocator

namespace tervox::python {

void register_numpy_allocator(binding::Borrowed module) {
  using namespace numpy_allocator;
  binding::add_function<kAllocatorSig, &aligned_allocator>(module);
  binding::add(module, "AlignedAllocatorCtx", binding::NativeType<AlignedAllocatorCtx>::type());
}

}  // namespace tervox::python
