// A test-only extension that exercises the binding layer; built by `make py-test`, never installed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "python/binding/binding.hpp"
#include "python/module.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/errors.hpp"

// Buffer-store hooks (buffer_probe.cpp).
void add_buffer_probes(tervox::python::binding::Borrowed module);
// Argument-resolver and print-options probes (types_probe.cpp).
void add_types_probes(tervox::python::binding::Borrowed module);
// Layout, quantization and metadata conversion probes (values_probe.cpp).
void add_value_probes(tervox::python::binding::Borrowed module);
// Tensor store hooks for the file-function tests (file_probe.cpp).
void add_file_probes(tervox::python::binding::Borrowed module);
// Tensors over shared memory with store marks, for the export tests (export_probe.cpp).
void add_export_probes(tervox::python::binding::Borrowed module);
// The import functions and store hooks for the import tests (interop_probe.cpp).
void add_interop_probes(tervox::python::binding::Borrowed module);

namespace {

namespace b = tervox::python::binding;
using b::arg;
using b::Args;
using b::Borrowed;
using b::kwarg;
using b::kwarg_required;
using b::Ref;

// Integer conversions of each width: returns the converted value.
template <class T, const auto& S>
Ref echo_int(const Args<1>& a) {
  return b::to_py(a.get<T>(S["value"]));
}
constexpr auto kU8 = b::function_sig("to_u8", "", arg("value"));
constexpr auto kU16 = b::function_sig("to_u16", "", arg("value"));
constexpr auto kU32 = b::function_sig("to_u32", "", arg("value"));
constexpr auto kU64 = b::function_sig("to_u64", "", arg("value"));
constexpr auto kI8 = b::function_sig("to_i8", "", arg("value"));
constexpr auto kI16 = b::function_sig("to_i16", "", arg("value"));
constexpr auto kI32 = b::function_sig("to_i32", "", arg("value"));
constexpr auto kI64 = b::function_sig("to_i64", "", arg("value"));

// The argument shapes: required, optional positional, keyword-only optional and required.
constexpr auto kShapes = b::function_sig("shapes", "Return the arguments as a tuple.", arg("a"), arg("b", "None"),
                                         kwarg("c"), kwarg_required("d"));
Ref shapes(const Args<4>& a) {
  auto opt = [&](Args<4>::Index i) { return a.object(i) ? Ref::borrow(a.object(i)) : Ref::none(); };
  return b::check(Py_BuildValue("(NNNN)", Ref::borrow(a.raw(kShapes["a"])).release(), opt(kShapes["b"]).release(),
                                opt(kShapes["c"]).release(), Ref::borrow(a.raw(kShapes["d"])).release()));
}

// Other conversions, each returning what it read.
constexpr auto kText = b::function_sig("text", "", arg("s"));
Ref text(const Args<1>& a) { return b::to_py(a.get<std::string_view>(kText["s"])); }
constexpr auto kFlag = b::function_sig("flag", "", arg("v"));
Ref flag(const Args<1>& a) { return b::to_py(a.get<bool>(kFlag["v"])); }
constexpr auto kCopyArg = b::function_sig("copy_mode", "", kwarg("copy"));
Ref copy_mode(const Args<1>& a) {
  switch (a.get<b::Copy>(kCopyArg["copy"])) {
    case b::Copy::IfNeeded: return b::to_py("if_needed");
    case b::Copy::Never: return b::to_py("never");
    case b::Copy::Always: return b::to_py("always");
  }
  b::fault("unknown copy mode");
}
constexpr auto kInts = b::function_sig("ints", "", arg("values"));
Ref ints(const Args<1>& a) {
  std::int64_t sum = 0;
  for (std::int64_t v : a.get<std::vector<std::int64_t>>(kInts["values"])) sum += v;
  return b::to_py(sum);
}
constexpr auto kExactBytes = b::function_sig("exact_bytes", "", arg("data"));
Ref exact_bytes(const Args<1>& a) {
  constexpr auto data = kExactBytes["data"];
  return b::to_py(b::bytes_of(a.raw(data), a.where(data)).size());
}
constexpr auto kByteString = b::function_sig("byte_string", "", arg("source"));
Ref byte_string(const Args<1>& a) {
  constexpr auto source = kByteString["source"];
  return b::bytes_to_py(b::byte_string(a.raw(source), a.where(source)));
}

// Faults: a C++ exception with a message, one without, and a Python error passed through.
constexpr auto kFault = b::function_sig("fault", "", arg("message", "None"));
Ref fault(const Args<1>& a) {
  if (auto m = a.get<std::optional<std::string>>(kFault["message"])) throw std::runtime_error(*m);
  throw 42;
}
constexpr auto kRaise = b::function_sig("raise_value_error", "", arg("message"));
Ref raise_value_error(const Args<1>& a) { b::raise_value_error(a.get<std::string_view>(kRaise["message"])); }

constexpr auto kNoGil = b::function_sig("sum_without_gil", "", arg("n"));
Ref sum_without_gil(const Args<1>& a) {
  auto n = a.get<std::uint64_t>(kNoGil["n"]);
  std::uint64_t total = b::without_gil([&] {
    std::uint64_t s = 0;
    for (std::uint64_t i = 0; i < n; ++i) s += i;
    return s;
  });
  return b::to_py(total);
}

constexpr auto kImport = b::function_sig("import_optional", "", arg("name"));
Ref import_optional(const Args<1>& a) {
  std::string name(a.get<std::string_view>(kImport["name"]));
  return b::import_optional(name.c_str(), name + " is not installed");
}

// A class with a constructor, a value, methods, a getter, comparison and hash.
struct Point {
  std::int32_t x;
  std::int32_t y;
  static b::ClassDef class_def();
};
using PointType = b::NativeType<Point>;

constexpr const char kPointDoc[] = "A point on the integer grid.";
constexpr auto kPointNew = b::class_sig("Point", kPointDoc, arg("x"), arg("y", "0"));
Ref point_new(Borrowed cls, const Args<2>& a) {
  return PointType::create_in(cls,
                              Point{a.get<std::int32_t>(kPointNew["x"]), a.get_or<std::int32_t>(kPointNew["y"], 0)});
}
constexpr auto kScaled = b::method_sig("scaled", "Return a scaled copy.", arg("factor"), kwarg("offset", "0"));
Ref scaled(const Point& p, const Args<2>& a) {
  auto f = a.get<std::int32_t>(kScaled["factor"]);
  auto o = a.get_or<std::int32_t>(kScaled["offset"], 0);
  return PointType::create(Point{p.x * f + o, p.y * f + o});
}
constexpr auto kOrigin = b::classmethod_sig("origin", "The point (0, 0).");
Ref origin(Borrowed) { return PointType::create(Point{0, 0}); }
std::int32_t point_x(const Point& p) { return p.x; }
Ref point_compare(const Point& p, Borrowed other, int op) {
  const Point* q = PointType::value_if(other);
  if (q == nullptr) return Ref::not_implemented();
  return b::equality_result(op, p.x == q->x && p.y == q->y);
}
constexpr auto kMidpoint = b::staticmethod_sig("midpoint", "The point halfway.", arg("a"), arg("b"));
Ref midpoint(const Args<2>& a) {
  auto p = a.get<b::Instance<Point>>(kMidpoint["a"]);
  auto q = a.get<b::Instance<Point>>(kMidpoint["b"]);
  return PointType::create(Point{(p.value->x + q.value->x) / 2, (p.value->y + q.value->y) / 2});
}
constexpr auto kItself = b::method_sig("itself", "Return the object itself.");
Ref itself(b::Self<const Point> self) { return Ref::borrow(self.object); }
std::int64_t point_hash(const Point& p) { return p.x == -1 && p.y == 0 ? -1 : p.x * 31 + p.y; }
std::string point_repr(const Point& p) { return b::str_cat("Point(", p.x, ", ", p.y, ")"); }

PyMethodDef point_methods[] = {
    b::method<kScaled, scaled>(),
    b::method<kOrigin, origin>(METH_CLASS),
    b::method<kMidpoint, midpoint>(METH_STATIC),
    b::method<kItself, itself>(),
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef point_getters[] = {
    b::getter<point_x>("x", "The x coordinate."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PyType_Slot point_slots[] = {
    b::slot<b::new_slot<kPointNew, point_new>>(Py_tp_new),
    b::slot<b::richcompare_slot<point_compare>>(Py_tp_richcompare),
    b::slot<b::hash_slot<point_hash>>(Py_tp_hash),
    b::slot<b::unary_slot<point_repr>>(Py_tp_repr),
};
b::ClassDef Point::class_def() {
  return {"Point", b::doc_of<kPointNew>(), point_methods, point_getters, point_slots};
}

constexpr auto kNorm = b::function_sig("manhattan", "", arg("point"));
Ref manhattan(const Args<1>& a) {
  auto p = a.get<b::Instance<Point>>(kNorm["point"]);
  return b::to_py(std::abs(p.value->x) + std::abs(p.value->y));
}

// A class with a borrow flag and a held object; its methods can re-enter themselves.
struct Cell {
  static constexpr b::Policy kPolicy = b::Policy::Borrowed;
  Ref held;
  int traverse(visitproc visit, void* arg) const { return b::visit_ref(held, visit, arg); }
  void clear() { held.reset(); }
  static b::ClassDef class_def();
};
using CellType = b::NativeType<Cell>;
constexpr auto kCellNew = b::class_sig("Cell", "Holds one object.", arg("value"));
Ref cell_new(Borrowed cls, const Args<1>& a) {
  return CellType::create_in(cls, Cell{Ref::borrow(a.raw(kCellNew["value"]))});
}
// Calls `fn(self)` while holding the cell exclusively / shared.
constexpr auto kWithExclusive = b::method_sig("with_exclusive", "", arg("fn"));
Ref with_exclusive(Cell& c, const Args<1>& a) {
  (void)c;
  return b::check(PyObject_CallNoArgs(a.raw(kWithExclusive["fn"]).get()));
}
constexpr auto kWithShared = b::method_sig("with_shared", "", arg("fn"));
Ref with_shared(const Cell& c, const Args<1>& a) {
  (void)c;
  return b::check(PyObject_CallNoArgs(a.raw(kWithShared["fn"]).get()));
}
Ref cell_value(const Cell& c) { return c.held.new_ref(); }
PyMethodDef cell_methods[] = {
    b::method<kWithExclusive, with_exclusive>(),
    b::method<kWithShared, with_shared>(),
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef cell_getters[] = {
    b::getter<cell_value>("value", "The held object."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PyType_Slot cell_slots[] = {b::slot<b::new_slot<kCellNew, cell_new>>(Py_tp_new)};
b::ClassDef Cell::class_def() { return {"Cell", b::doc_of<kCellNew>(), cell_methods, cell_getters, cell_slots}; }

// A class without a constructor.
struct Sealed {
  static b::ClassDef class_def() { return {"Sealed", "No constructor."}; }
};
constexpr auto kMakeSealed = b::function_sig("make_sealed", "");
Ref make_sealed() { return b::NativeType<Sealed>::create(); }

// A class whose destructor faults.
struct Exploding {
  ~Exploding() noexcept(false) { throw std::runtime_error("exploded while dropped"); }
  static b::ClassDef class_def() { return {"Exploding", "Faults when dropped."}; }
};
constexpr auto kMakeExploding = b::function_sig("make_exploding", "");
Ref make_exploding() { return b::NativeType<Exploding>::create(); }

// An object whose deallocation lets a C++ exception out (a bug the layer must not hide), dropped
// through a Ref with the lock held.
void throwing_dealloc(PyObject*) { throw std::runtime_error("thrown out of a deallocation"); }
PyType_Slot throwing_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&throwing_dealloc)}, {0, nullptr}};
PyType_Spec throwing_spec = {"_tervox_bindtest.Throwing", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, throwing_slots};
constexpr auto kDropThrowing = b::function_sig("drop_throwing", "");
Ref drop_throwing() {
  Ref type = b::check(PyType_FromSpec(&throwing_spec));
  Ref obj = b::check(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
  return Ref::none();
}

// The module-exec step over three bodies: all steps succeed, the second step raises, or the
// second step faults. The third step adds "late".
void step_late(Borrowed m) { b::add(m, "late", b::to_py(1)); }
void body_ok(Borrowed m) {
  tervox::python::register_errors(m);
  step_late(m);
}
void body_error(Borrowed m) {
  tervox::python::register_errors(m);
  b::raise_value_error("step two failed");
  step_late(m);
}
void body_fault(Borrowed m) {
  tervox::python::register_errors(m);
  throw std::logic_error("step two faulted");
}
// A step that gives Tensor a method after the class is made, as a room registered too late would.
PyObject* late(PyObject*, PyObject*) { return Ref::none().release(); }
PyMethodDef late_method[] = {{"late", late, METH_NOARGS, nullptr}};
void body_late_method(Borrowed) {
  tervox::python::TensorType::type();
  tervox::python::supply_tensor_methods(late_method);
}
// A step that supplies the room methods again once the class exists, as a re-import does.
void body_resupply(Borrowed) {
  tervox::python::TensorType::type();
  tervox::python::supply_room_methods();
}
constexpr auto kRunExec = b::function_sig("run_exec", "", arg("module"), arg("mode"));
Ref run_exec(const Args<2>& a) {
  std::string_view mode = a.get<std::string_view>(kRunExec["mode"]);
  auto body = mode == "ok"            ? body_ok
              : mode == "error"       ? body_error
              : mode == "late_method" ? body_late_method
              : mode == "resupply"    ? body_resupply
                                      : body_fault;
  if (tervox::python::exec_step(a.raw(kRunExec["module"]).get(), body) < 0) b::throw_pending();
  return Ref::none();
}

// Takes a strong reference to `obj` and drops it on another thread without the interpreter lock.
constexpr auto kDeferRelease = b::function_sig("release_on_thread", "", arg("obj"));
Ref release_on_thread(const Args<1>& a) {
  PyObject* strong = Ref::borrow(a.raw(kDeferRelease["obj"])).release();
  b::without_gil([&] { std::thread([strong] { b::release_deferred(strong); }).join(); });
  return Ref::none();
}

// Varargs: `tail(a, *rest, flag=False)` returns (a, len(rest), flag).
constexpr auto kTail = b::function_sig("tail", "", arg("a"), b::varargs("rest"), kwarg("flag", "False"));
Ref tail(const Args<3>& a) {
  return b::check(Py_BuildValue("(NnN)", Ref::borrow(a.raw(kTail["a"])).release(),
                                static_cast<Py_ssize_t>(a.extra().size()),
                                b::to_py(a.get_or<bool>(kTail["flag"], false)).release()));
}

// A lazy object whose maker releases the interpreter lock for a while, so that other threads
// ask for it while it is being made.
std::atomic<int> slow_makes{0};
constinit b::LazyObject slow_object{[] {
  ++slow_makes;
  b::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  return b::check(PyList_New(0));
}};
constexpr auto kSlowLazy = b::function_sig("slow_lazy", "");
Ref slow_lazy() { return Ref::borrow(slow_object.get()); }
// A lazy object whose maker asks for the object itself.
b::Borrowed reentrant_get();
constinit b::LazyObject reentrant_object{[] { return Ref::borrow(reentrant_get()); }};
b::Borrowed reentrant_get() { return reentrant_object.get(); }
constexpr auto kReentrantLazy = b::function_sig("reentrant_lazy", "");
Ref reentrant_lazy() { return Ref::borrow(reentrant_get()); }
constexpr auto kSlowMakes = b::function_sig("slow_makes", "");
Ref slow_make_count() { return b::to_py(slow_makes.load()); }
// A lazy object whose maker releases the interpreter lock for a while and then fails, unless the
// last request said it may succeed: threads may be left making it, or waiting, at finalisation.
std::atomic<bool> stubborn_may_succeed{false};
constinit b::LazyObject stubborn_object{[] {
  b::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  if (!stubborn_may_succeed) b::raise_runtime_error("not made");
  return b::check(PyList_New(0));
}};
constexpr auto kStubbornLazy = b::function_sig("stubborn_lazy", "", arg("succeed"));
Ref stubborn_lazy(const Args<1>& a) {
  stubborn_may_succeed = a.get<bool>(kStubbornLazy["succeed"]);
  return Ref::borrow(stubborn_object.get());
}

// Adds a submodule "sub" (with x = 1) to `parent`, entered in sys.modules as `key`.
constexpr auto kSubmodule = b::function_sig("add_sub", "", arg("parent"), arg("key"));
Ref add_sub(const Args<2>& a) {
  Ref sub = b::new_module("sub");
  b::add(sub, "x", b::to_py(1));
  std::string key(a.get<std::string_view>(kSubmodule["key"]));
  b::add_submodule(a.raw(kSubmodule["parent"]), "sub", sub, key.c_str());
  return Ref::none();
}

// A class bound to its creating thread.
struct Bound {
  static constexpr b::Policy kPolicy = b::Policy::ThreadBound;
  static b::ClassDef class_def();
};
using BoundType = b::NativeType<Bound>;
constexpr auto kBoundNew = b::class_sig("Bound", "Bound to its thread.");
Ref bound_new(Borrowed cls, const Args<0>&) { return BoundType::create_in(cls); }
constexpr auto kTouch = b::method_sig("touch", "");
Ref touch(const Bound&) { return Ref::none(); }
PyMethodDef bound_methods[] = {b::method<kTouch, touch>(), {nullptr, nullptr, 0, nullptr}};
const PyType_Slot bound_slots[] = {b::slot<b::new_slot<kBoundNew, bound_new>>(Py_tp_new)};
b::ClassDef Bound::class_def() { return {"Bound", b::doc_of<kBoundNew>(), bound_methods, nullptr, bound_slots}; }

// The one kind of class that Python code may subclass.
struct Base {
  std::int64_t tag;
  static b::ClassDef class_def();
};
using BaseType = b::NativeType<Base>;
constexpr auto kBaseNew = b::class_sig("Base", "A subclassable class.", arg("tag"));
Ref base_new(Borrowed cls, const Args<1>& a) {
  return BaseType::create_in(cls, Base{a.get<std::int64_t>(kBaseNew["tag"])});
}
std::int64_t base_tag(const Base& v) { return v.tag; }
PyGetSetDef base_getters[] = {
    b::getter<base_tag>("tag", "The tag."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PyType_Slot base_slots[] = {b::slot<b::new_slot<kBaseNew, base_new>>(Py_tp_new)};
b::ClassDef Base::class_def() {
  return {"Base", b::doc_of<kBaseNew>(), nullptr, base_getters, base_slots, /*subclassable=*/true};
}

int exec(PyObject* module) {
  return b::entry_status([&] {
    tervox::python::supply_room_methods();  // this extension's Tensor class gets the export methods too
    b::add_function<kU8, echo_int<std::uint8_t, kU8>>(module);
    b::add_function<kU16, echo_int<std::uint16_t, kU16>>(module);
    b::add_function<kU32, echo_int<std::uint32_t, kU32>>(module);
    b::add_function<kU64, echo_int<std::uint64_t, kU64>>(module);
    b::add_function<kI8, echo_int<std::int8_t, kI8>>(module);
    b::add_function<kI16, echo_int<std::int16_t, kI16>>(module);
    b::add_function<kI32, echo_int<std::int32_t, kI32>>(module);
    b::add_function<kI64, echo_int<std::int64_t, kI64>>(module);
    b::add_function<kShapes, shapes>(module);
    b::add_function<kText, text>(module);
    b::add_function<kFlag, flag>(module);
    b::add_function<kCopyArg, copy_mode>(module);
    b::add_function<kInts, ints>(module);
    b::add_function<kExactBytes, exact_bytes>(module);
    b::add_function<kByteString, byte_string>(module);
    b::add_function<kFault, fault>(module);
    b::add_function<kRaise, raise_value_error>(module);
    b::add_function<kNoGil, sum_without_gil>(module);
    b::add_function<kImport, import_optional>(module);
    b::add_function<kNorm, manhattan>(module);
    b::add_function<kMakeSealed, make_sealed>(module);
    b::add_function<kMakeExploding, make_exploding>(module);
    b::add_function<kDropThrowing, drop_throwing>(module);
    b::add_function<kRunExec, run_exec>(module);
    b::add_function<kTail, tail>(module);
    b::add_function<kSlowLazy, slow_lazy>(module);
    b::add_function<kStubbornLazy, stubborn_lazy>(module);
    b::add_function<kSlowMakes, slow_make_count>(module);
    b::add_function<kReentrantLazy, reentrant_lazy>(module);
    b::add_function<kSubmodule, add_sub>(module);
    b::add_function<kDeferRelease, release_on_thread>(module);
    add_buffer_probes(module);
    b::add(module, "Bound", BoundType::type());
    b::add(module, "Base", BaseType::type());
    b::add(module, "Point", PointType::type());
    b::add(module, "Cell", CellType::type());
    b::add(module, "Sealed", b::NativeType<Sealed>::type());
    b::add(module, "InternalFault", b::internal_fault_type());
    add_types_probes(module);
    add_value_probes(module);
    add_file_probes(module);
    add_export_probes(module);
    add_interop_probes(module);
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef bindtest_def = {
    PyModuleDef_HEAD_INIT, "_tervox_bindtest", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__tervox_bindtest(void) { return PyModuleDef_Init(&bindtest_def); }
