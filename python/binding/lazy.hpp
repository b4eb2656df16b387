#pragma once
// Once-per-process objects and the interpreter lock.

#include <atomic>
#include <mutex>
#include <utility>

#include "python/binding/ref.hpp"

namespace tervox::python::binding {

// Releases the interpreter lock for its lifetime (blocking I/O, long copies). No Python object
// may be touched while it is alive, and no Ref may be destroyed inside it.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f()` with the interpreter lock released and returns its result.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

// Takes the interpreter lock for its lifetime on any thread (a callback from native code); a
// no-op in effect when this thread holds it already. The interpreter must be initialised.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Drops a strong reference from any thread, taking the interpreter lock for it when the thread
// does not hold it; while the interpreter shuts down the release is deferred, and after it has
// finalised the reference is leaked.
void release_taking_gil(PyObject* strong_reference) noexcept;

// Hands over a strong reference from code that may run without the interpreter lock (a C
// consumer's release callback on any thread). The reference is dropped the next time the lock is
// taken: at an interpreter pending call, or when a GilRelease ends. Safe on any thread.
void release_deferred(PyObject* strong_reference) noexcept;

// Whether the calling thread holds the interpreter lock. False when that cannot be told (the
// limited API has no such test; the interpreter's own getter is looked up at run time).
bool holds_gil() noexcept;

// Drops a strong reference at once when the calling thread holds the interpreter lock, else as
// release_deferred does. Safe on any thread.
void release_now_or_deferred(PyObject* strong_reference) noexcept;

// An object made on first use and kept until the process ends (classes, interned texts, imported
// modules). The maker runs with the interpreter lock held; a thread that asks while another is
// making the object waits with the lock released and then gets the same object. A failed make
// (PyError or fault) leaves the object unmade, so the next request tries again.
//
//   constinit LazyObject kEmptyTuple{[] { return check(PyTuple_New(0)); }};
//   Borrowed t = kEmptyTuple.get();
class LazyObject {
 public:
  using Make = Ref (*)();
  constexpr explicit LazyObject(Make make) : make_(make) {}
  LazyObject(const LazyObject&) = delete;
  LazyObject& operator=(const LazyObject&) = delete;

  // Throws PyError when making fails.
  Borrowed get() {
    if (PyObject* p = value_.load(std::memory_order_acquire)) return p;
    return make_slow();
  }
  // Null until made; never makes.
  Borrowed peek() const { return value_.load(std::memory_order_acquire); }

 private:
  Borrowed make_slow();

  Make make_;
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::atomic<const void*> maker_{nullptr};  // identifies the making thread
};

}  // namespace tervox::python::binding
