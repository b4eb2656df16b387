#pragma once
// Once-per-process objects and the interpreter lock.

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/binding/ref.hpp"
#include "python/binding/signals.hpp"

namespace tervox::python::binding {

// Releases and retakes the interpreter lock around blocking work (I/O, long copies). Retaking
// is a plain call, never a destructor: at finalisation the interpreter ends a daemon thread that
// asks for the lock, and such a thread must not unwind through C++ frames. It parks there for
// good instead, as the interpreter's own threads do from 3.14 on.
PyThreadState* release_gil() noexcept;
void retake_gil(PyThreadState* state) noexcept;
// retake_gil without dropping the deferred references: takes the lock for a thread state that
// PyEval_SaveThread released, or parks the thread when the interpreter is finalising and the
// thread is not the main one, which finalises it.
void take_gil_or_park(PyThreadState* state) noexcept;

// Whether the calling thread is the interpreter's main thread, where it runs signal handlers and
// finalises: the thread that initialised it (an embedder may use any), the one that forked in a
// forked child. Known once that thread noted itself; until then the process's first thread.
bool on_main_thread() noexcept;
// With the lock held: notes the calling thread when it is the interpreter's main thread (at
// import, and whenever one of our calls gives the lock up).
void note_main_thread() noexcept;

// Runs `f()` with the interpreter lock released and returns its result. No Python object may be
// touched inside, and no Ref destroyed. A signal handler that raised while `f` ran (through the
// I/O layer's interrupt hook) ends the call with its exception, whatever `f` returned.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  PyThreadState* state = release_gil();
  if constexpr (std::is_void_v<Result>) {
    try {
      f();
    } catch (...) {
      retake_gil(state);
      throw;
    }
    retake_gil(state);
    raise_pending_signal_error();
  } else {
    std::optional<Result> result;
    try {
      result.emplace(f());
    } catch (...) {
      retake_gil(state);
      throw;
    }
    retake_gil(state);
    raise_pending_signal_error();
    return std::move(*result);
  }
}

// Drops a strong reference from any thread (native code releasing what it was handed), taking
// the interpreter lock for it when the thread does not hold it. Once the interpreter that
// imported the module has begun to finalise, a thread without the lock leaks the reference, and
// once it is finalised every release does, whatever interpreter came after. A thread holding the
// lock under a sub-interpreter's thread state defers the release (waiting would never end).
// The interpreter ends a thread whose request finalisation overtakes (or that runs Python code
// while it finalises) by unwinding it, as it ends its own threads: that unwinding leaves this
// call, so callers in frames it cannot pass (noexcept ones, destructors) catch it and park.
void release_taking_gil(PyObject* strong_reference);

// Hands over a strong reference from code that may run without the interpreter lock (a C
// consumer's release callback on any thread). The reference is dropped the next time the lock is
// taken: at an interpreter pending call, or when without_gil retakes it. Safe on any thread.
void release_deferred(PyObject* strong_reference) noexcept;

// Whether the calling thread holds the interpreter lock, under a thread state of the main
// interpreter (the one the module lives in). False when that cannot be told (the limited API has
// no such test; the interpreter's own getter is looked up at run time).
bool holds_gil() noexcept;

// Whether the lock is held under a thread state of an interpreter other than the main one (the
// one the module lives in). The holder is process-wide before 3.12, so another thread's
// sub-interpreter may be seen too; callers then defer, which is always safe.
bool lock_held_in_other_interpreter() noexcept;

// Drops a strong reference at once when the calling thread holds the interpreter lock, else as
// release_deferred does. Safe on any thread.
void release_now_or_deferred(PyObject* strong_reference) noexcept;

// An object made on first use and kept until the process ends (classes, interned texts, imported
// modules). The maker runs with the interpreter lock held; a thread that asks while another is
// making the object waits with the lock released and then gets the same object. A failed make
// (PyError or fault) leaves the object unmade, so the next request tries again. In the child of
// a fork, an object another thread of the parent was making is unmade and free to make.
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

  // For a thread parking for good: the objects it was making are left unmade, and free for a
  // waiting thread to make.
  static void abandon_made_here() noexcept;

 private:
  Borrowed make_slow();
  Borrowed make_locked();
  static void after_fork_in_child() noexcept;

  Make make_;
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::atomic<const void*> maker_{nullptr};  // identifies the making thread
  LazyObject* outer_ = nullptr;              // the object the maker was making when it began this one
};

}  // namespace tervox::python::binding
