#pragma once
// Owned and borrowed references. Callers never count references by hand: an owned reference is
// a `Ref` (released when it goes out of scope), a borrowed one is a `Borrowed` (never released).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tervox::python::binding {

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
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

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
