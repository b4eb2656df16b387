#pragma once
// Classes whose instances hold a C++ value, and the wrappers that make method tables.
//
// A class is a value type T with a static `class_def()`; `NativeType<T>` makes the heap type once
// per process (full name "builtins.<name>", so `__module__` is "builtins"), final and immutable
// unless `subclassable`, and without instances from Python unless a Py_tp_new slot is given.
// T is built in place and destroyed on deallocation. A T that holds Python objects defines
//   int traverse(visitproc visit, void* arg) const;   void clear();
// and the type takes part in garbage collection.
//
// Access policy (optional `static constexpr binding::Policy kPolicy` in T; default Frozen):
//   Frozen       no bookkeeping; bodies take `const T&`.
//   Borrowed     a borrow flag: bodies taking `const T&` hold a shared borrow for the call, bodies
//                taking `T&` an exclusive one; a conflict raises RuntimeError "Already borrowed"
//                (exclusive wanted) or "Already mutably borrowed" (shared wanted).
//   ThreadBound  Borrowed, and every call checks that it runs on the creating thread (else an
//                internal fault); dropping on another thread is reported as an unraisable
//                RuntimeError and the value is leaked, unless T declares
//                `static constexpr bool kReleaseOnAnyThread = true` (a value holding no Python
//                object, such as an open descriptor, is then still destroyed).

#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/lazy.hpp"

namespace tervox::python::binding {

enum class Policy : std::uint8_t { Frozen, Borrowed, ThreadBound };

struct ClassDef {
  const char* name;  // the bare class name, e.g. "Dtype"
  const char* doc;   // docstring; a constructor's comes from doc_of<class_sig table>()
  PyMethodDef* methods = nullptr;  // null-terminated, static
  PyGetSetDef* getters = nullptr;  // null-terminated, static
  std::span<const PyType_Slot> slots = {};  // more slots: Py_tp_new, Py_tp_richcompare, ...
  bool subclassable = false;
};

// Makes a type from a definition; used by NativeType.
Ref make_class(const ClassDef& def, Py_ssize_t basicsize, bool gc, std::span<const PyType_Slot> own_slots);
[[noreturn]] void raise_borrow_conflict(bool wanted_exclusive);
[[noreturn]] void fault_wrong_thread(Borrowed self);
void report_dropped_on_other_thread(Borrowed type, bool released) noexcept;

template <class T>
concept HoldsObjects = requires(const T& t, T& m, visitproc visit, void* arg) {
  { t.traverse(visit, arg) } -> std::same_as<int>;
  m.clear();
};

template <class T>
constexpr Policy policy_of() {
  if constexpr (requires { T::kPolicy; }) {
    return T::kPolicy;
  } else {
    return Policy::Frozen;
  }
}

// Visits a held reference in traverse.
inline int visit_ref(const Ref& r, visitproc visit, void* arg) {
  return r ? visit(r.get(), arg) : 0;
}

template <class T>
constexpr bool releases_on_any_thread() {
  if constexpr (requires { T::kReleaseOnAnyThread; }) {
    return T::kReleaseOnAnyThread;
  } else {
    return false;
  }
}

template <class T>
class NativeType {
 public:
  static constexpr Policy kPolicy = policy_of<T>();

  struct Object {
    PyObject ob_base;
    Py_ssize_t borrow;  // >0 shared borrows, -1 exclusive
    std::thread::id thread;
    bool constructed;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // The class object, made on first request.
  static Borrowed type() { return lazy_type.get(); }
  static PyTypeObject* type_object() { return reinterpret_cast<PyTypeObject*>(type().get()); }

  // A new instance of the class (or of `cls`, a subclass) holding T(args...).
  template <class... A>
  static Ref create(A&&... args) {
    return create_in(type(), std::forward<A>(args)...);
  }
  template <class... A>
  static Ref create_in(Borrowed cls, A&&... args) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.get());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    Ref obj = check(alloc(tp, 0));
    Object* o = object(obj);
    new (o->storage) T(std::forward<A>(args)...);  // a throw leaves `constructed` false
    o->constructed = true;
    o->thread = std::this_thread::get_id();
    return obj;
  }

  // True when `obj` is an instance (subclasses included).
  static bool is_instance(Borrowed obj) { return PyObject_TypeCheck(obj.get(), type_object()) != 0; }
  // The value of an instance, unchecked and without borrowing.
  static T& value(Borrowed obj) { return *std::launder(reinterpret_cast<T*>(object(obj)->storage)); }
  // The value when `obj` is an instance, else null.
  static T* value_if(Borrowed obj) { return is_instance(obj) ? &value(obj) : nullptr; }

  // Holds a borrow of an instance for a call (nothing for Frozen classes).
  class Borrow {
   public:
    Borrow(Borrowed obj, bool exclusive) {
      if constexpr (kPolicy != Policy::Frozen) {
        Object* o = object(obj);
        if constexpr (kPolicy == Policy::ThreadBound) {
          if (o->thread != std::this_thread::get_id()) fault_wrong_thread(obj);
        }
        if (exclusive ? o->borrow != 0 : o->borrow < 0) raise_borrow_conflict(exclusive);
        o->borrow = exclusive ? -1 : o->borrow + 1;
        o_ = o;
      } else {
        (void)obj;
        (void)exclusive;
      }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
      if constexpr (kPolicy != Policy::Frozen) {
        o_->borrow = o_->borrow < 0 ? 0 : o_->borrow - 1;
      }
    }

   private:
    Object* o_ = nullptr;
  };

 private:
  static Object* object(Borrowed obj) { return reinterpret_cast<Object*>(obj.get()); }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if constexpr (HoldsObjects<T>) PyObject_GC_UnTrack(self);
    Object* o = object(self);
    if (o->constructed) {
      o->constructed = false;
      constexpr bool release_anywhere = releases_on_any_thread<T>();
      const bool foreign = kPolicy == Policy::ThreadBound && o->thread != std::this_thread::get_id();
      if (foreign) report_dropped_on_other_thread(reinterpret_cast<PyObject*>(tp), release_anywhere);
      if (!foreign || release_anywhere) {
        entry_unraisable(reinterpret_cast<PyObject*>(tp), [&] { value(self).~T(); });
      }  // otherwise the value is leaked
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (HoldsObjects<T>) {
      if (object(self)->constructed) return value(self).traverse(visit, arg);
    }
    return 0;
  }

  static int clear(PyObject* self) {
    if constexpr (HoldsObjects<T>) {
      if (object(self)->constructed) return entry_status([&] { value(self).clear(); });
    }
    return 0;
  }

  static Ref make() {
    static const PyType_Slot own[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    };
    constexpr bool gc = HoldsObjects<T>;
    return make_class(T::class_def(), sizeof(Object), gc,
                      std::span<const PyType_Slot>(own, gc ? 3 : 1));
  }

  static inline constinit LazyObject lazy_type{&make};
};

// A receiver that needs its object too (`__iter__` and `__enter__` return self):
//   Ref iter(b::Self<const Reader> self) { return Ref::borrow(self.object); }
template <class T>
struct Self {
  using Value = T;
  Borrowed object;
  T& value;
};

// The result of == and != from an equality test; ordering gives NotImplemented (so the
// interpreter raises TypeError).
Ref equality_result(int op, bool equal);

// An argument that must be an instance of T's class (subclasses accepted):
//   auto dtype = args.get<binding::Instance<DtypeValue>>(kSig["dtype"]);  // dtype.value, dtype.object
template <class T>
struct Instance {
  Borrowed object;
  T* value;
};

template <class T>
struct Convert<Instance<T>> {
  static Instance<T> from(Borrowed obj, const Where& where) {
    if (!NativeType<T>::is_instance(obj)) raise_wrong_type(where, T::class_def().name, obj);
    return {obj, &NativeType<T>::value(obj)};
  }
};

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  static constexpr std::size_t arity = sizeof...(A);
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

template <class P>
inline constexpr bool is_self = false;
template <class T>
inline constexpr bool is_self<Self<T>> = true;

// Calls f with the receiver as the body's first parameter wants it: Borrowed (the object or
// class itself, unchecked), const T& (shared borrow), T& (exclusive borrow), or Self<const T> /
// Self<T> (the same borrows, with the object as well).
template <class P, class F>
decltype(auto) with_self(PyObject* self, F&& f) {
  using V = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<V, Borrowed>) {
    return f(Borrowed(self));
  } else if constexpr (is_self<V>) {
    using T = typename V::Value;
    using Plain = std::remove_const_t<T>;
    constexpr bool exclusive = !std::is_const_v<T>;
    static_assert(!exclusive || NativeType<Plain>::kPolicy != Policy::Frozen,
                  "a Frozen class is only read: take Self<const T>");
    typename NativeType<Plain>::Borrow hold(self, exclusive);
    return f(V{Borrowed(self), NativeType<Plain>::value(self)});
  } else {
    constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<P>>;
    static_assert(!exclusive || NativeType<V>::kPolicy != Policy::Frozen,
                  "a Frozen class is only read: take const T&");
    typename NativeType<V>::Borrow hold(self, exclusive);
    return f(NativeType<V>::value(self));
  }
}

inline PyCFunction as_cfunction(auto* fn) {
  // Through void(*)() so that the cast between function types does not warn.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <const auto& S, auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto parsed = parse<S>(args, nargs, kwnames);
    using Tr = FnTraits<decltype(Body)>;
    if constexpr (Tr::arity == 1) {
      (void)self;
      return Body(parsed);
    } else {
      return with_self<typename Tr::template Arg<0>>(self, [&](auto&& s) { return Body(s, parsed); });
    }
  });
}

template <const auto& S, auto Body>
PyObject* noargs(PyObject* self, PyObject*) {
  return entry([&] {
    using Tr = FnTraits<decltype(Body)>;
    if constexpr (Tr::arity == 0) {
      (void)self;
      return Body();
    } else {
      return with_self<typename Tr::template Arg<0>>(self, [&](auto&& s) { return Body(s); });
    }
  });
}

}  // namespace detail

// A method-table entry for table S. Body forms (first parameter the receiver, as with_self):
//   with parameters: R body(Receiver, const Args<N>&)    module function: R body(const Args<N>&)
//   without:         R body(Receiver)                    module function: R body()
// R is Ref or a value that to_py converts. `flags` may add METH_CLASS or METH_STATIC.
template <const auto& S, auto Body>
PyMethodDef method(int flags = 0) {
  if constexpr (S.params.size() == 0) {
    return {S.name.data(), detail::as_cfunction(&detail::noargs<S, Body>), METH_NOARGS | flags, doc_of<S>()};
  } else {
    return {S.name.data(), detail::as_cfunction(&detail::fastcall<S, Body>), METH_FASTCALL | METH_KEYWORDS | flags,
            doc_of<S>()};
  }
}

// A getter entry: R body(Receiver). `name` and `doc` must be string literals.
template <auto Body>
PyGetSetDef getter(const char* name, const char* doc) {
  auto get = [](PyObject* self, void*) -> PyObject* {
    return entry([&] {
      using P = typename detail::FnTraits<decltype(Body)>::template Arg<0>;
      return detail::with_self<P>(self, [](auto&& s) { return Body(s); });
    });
  };
  return {name, +get, nullptr, doc, nullptr};
}

// Slot functions. Each body takes the receiver as with_self does.
//   Py_tp_new:         Ref body(Borrowed cls, const Args<N>&)   (table S, usually class_sig)
//   Py_tp_richcompare: Ref body(Receiver, Borrowed other, int op)
//   Py_tp_hash:        integer body(Receiver)
//   Py_tp_repr/str:    Ref or std::string body(Receiver)
template <const auto& S, auto Body>
PyObject* new_slot(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto parsed = parse_tuple<S>(args, kwargs);
    return Body(Borrowed(reinterpret_cast<PyObject*>(cls)), parsed);
  });
}
template <auto Body>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
  return entry([&] {
    using P = typename detail::FnTraits<decltype(Body)>::template Arg<0>;
    return detail::with_self<P>(self, [&](auto&& s) { return Body(s, Borrowed(other), op); });
  });
}
template <auto Body>
Py_hash_t hash_slot(PyObject* self) {
  return entry_hash([&] {
    using P = typename detail::FnTraits<decltype(Body)>::template Arg<0>;
    return detail::with_self<P>(self, [](auto&& s) { return Body(s); });
  });
}
template <auto Body>
PyObject* unary_slot(PyObject* self) {
  return entry([&] {
    using P = typename detail::FnTraits<decltype(Body)>::template Arg<0>;
    return detail::with_self<P>(self, [](auto&& s) { return Body(s); });
  });
}

template <auto Fn>
constexpr PyType_Slot slot(int id) {
  return {id, reinterpret_cast<void*>(Fn)};
}

}  // namespace tervox::python::binding
