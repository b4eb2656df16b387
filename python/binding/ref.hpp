#pragma once
// Owned and borrowed references. Callers never count references by hand: an owned reference is
// a `Ref` (released when it goes out of scope), a borrowed one is a `Borrowed` (never released).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace tervox::python::binding {

// Stops the calling thread for good, as the interpreter does from 3.14 on with a thread that asks
// for the lock after finalisation began: it holds no lock and is never resumed.
[[noreturn]] void park_forever() noexcept;

namespace detail {
// The interpreter's own test of whether it has begun to finalise, looked up when the module is
// loaded; and, for then, whether the calling thread lacks the lock.
extern int (*const interpreter_finalizing)();
bool lacks_lock_while_finalizing() noexcept;
}  // namespace detail

// Whether the calling thread must touch no Python object because it lacks the interpreter lock
// while the interpreter finalises: the interpreter ends such a thread by unwinding it from its
// request for the lock, and the destructors met on the way leave what they own alone.
inline bool lock_lost() noexcept {
  return detail::interpreter_finalizing() != 0 && detail::lacks_lock_while_finalizing();
}

// Drops a strong reference (null is fine); leaks it when the lock is lost. Freeing an object may
// run Python code, and while the interpreter finalises it ends any other thread asking for the
// lock there by unwinding it; that unwinding may not leave a destructor (the process would stop),
// so the thread parks here. Any other exception is a fault that ends the process.
// The forced unwinding's handler binds a reference to no object (see error.cpp).
__attribute__((no_sanitize("undefined"))) inline void drop_reference(PyObject* p) noexcept {
  if (p == nullptr || lock_lost()) return;
  try {
    Py_DECREF(p);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// A borrowed reference: valid while its owner keeps the object alive.
class Borrowed {
 public:
  constexpr Borrowed() = default;
  constexpr Borrowed(PyObject* p) : p_(p) {}  // NOLINT: implicit from a raw borrowed pointer
  PyObject* get() const { return p_; }
  PyObject* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool is(Borrowed other) const { return p_ == other.p_; }
  bool is_none() const { return p_ == Py_None; }

 private:
  PyObject* p_ = nullptr;
};

// An owned (strong) reference. Move-only on purpose: a copy is an explicit `new_ref()`.
class Ref {
 public:
  constexpr Ref() = default;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      drop_reference(std::exchange(p_, std::exchange(other.p_, nullptr)));
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop_reference(p_); }

  // Takes over a new reference (the result of most C API calls); null stays null.
  static Ref steal(PyObject* p) { return Ref(p); }
  // Takes a new strong reference to a borrowed object.
  static Ref borrow(Borrowed b) {
    Py_XINCREF(b.get());
    return Ref(b.get());
  }
  static Ref none() { return borrow(Py_None); }
  static Ref boolean(bool v) { return borrow(v ? Py_True : Py_False); }
  static Ref not_implemented() { return borrow(Py_NotImplemented); }

  PyObject* get() const { return p_; }
  PyObject* operator->() const { return p_; }
  Borrowed borrowed() const { return p_; }
  operator Borrowed() const { return p_; }  // NOLINT: an owned reference lends itself freely
  explicit operator bool() const { return p_ != nullptr; }
  Ref new_ref() const { return borrow(p_); }
  // Gives the reference up to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
  void reset() { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace tervox::python::binding
