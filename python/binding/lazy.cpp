#include "python/binding/lazy.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "python/binding/error.hpp"
#include "python/binding/module.hpp"

namespace tervox::python::binding {
namespace {

// Its address tells threads apart.
thread_local const char this_thread_marker = 0;

// The interpreter's own getters, looked up when the module is loaded (it is loaded into a
// running interpreter, whose symbols are there by then).
using Flag = int (*)();
int never() { return 0; }
Flag resolve_flag(const char* name, const char* older_name) {
  void* f = dlsym(RTLD_DEFAULT, name);
  if (f == nullptr) f = dlsym(RTLD_DEFAULT, older_name);
  return f != nullptr ? reinterpret_cast<Flag>(f) : &never;
}
bool interpreter_finalizing() noexcept { return detail::interpreter_finalizing() != 0; }

using Holder = PyThreadState* (*)();
// The thread state holding the lock (3.11, 3.12: a private getter; 3.13 names it publicly).
const Holder lock_holder = [] {
  void* f = dlsym(RTLD_DEFAULT, "PyThreadState_GetUnchecked");
  if (f == nullptr) f = dlsym(RTLD_DEFAULT, "_PyThreadState_UncheckedGet");
  return reinterpret_cast<Holder>(f);
}();
using Interpreter = PyInterpreterState* (*)();
const Interpreter main_interpreter = reinterpret_cast<Interpreter>(dlsym(RTLD_DEFAULT, "PyInterpreterState_Main"));

std::mutex deferred_mutex;
std::vector<PyObject*> deferred;  // guarded by deferred_mutex
std::atomic<bool> drain_queued{false};  // a pending call that drains the list is queued

// Called with the interpreter lock held. References of an interpreter that was finalised are
// left alone.
void drain_deferred() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred_mutex);
    batch.swap(deferred);
  }
  if (importing_interpreter_finalised()) return;
  for (PyObject* p : batch) drop_reference(p);
}

int drain_pending_call(void*) {
  drain_queued.store(false);
  // Queued from a thread the interpreter took for a sub-interpreter's: the list waits for the
  // main interpreter's next call, or the next queued drain.
  if (!lock_held_in_other_interpreter()) drain_deferred();
  return 0;
}

}  // namespace

// 3.13 names it publicly; 3.11 and 3.12 export the private spelling.
int (*const detail::interpreter_finalizing)() = resolve_flag("Py_IsFinalizing", "_Py_IsFinalizing");

bool detail::lacks_lock_while_finalizing() noexcept { return !holds_gil(); }

void park_forever() noexcept {
  // The objects this thread was making stay unmade, and their waiters free to make them.
  LazyObject::abandon_made_here();
  for (;;) ::pause();
}

namespace {

// The main thread's id with the process it was noted in, pid in the high half: a forked child
// finds another pid there and falls back to its first thread, the one that forked.
std::atomic<std::uint64_t> noted_main_thread{0};

}  // namespace

void note_main_thread() noexcept {
  thread_local bool asked = false;  // a thread's part changes only in a forked child
  if (asked) return;
  asked = true;
  using Query = int (*)();
  static const Query is_main = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "_PyOS_IsMainThread"));
  if (is_main == nullptr || is_main() == 0) return;
  noted_main_thread.store(std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32 |
                          static_cast<std::uint32_t>(::gettid()));
}

bool on_main_thread() noexcept {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t noted = noted_main_thread.load();
  const auto tid = static_cast<std::uint32_t>(::gettid());
  return noted >> 32 == pid ? tid == static_cast<std::uint32_t>(noted) : tid == pid;
}

// The forced unwinding's handler binds a reference to no object (see error.cpp).
__attribute__((no_sanitize("undefined"))) void take_gil_or_park(PyThreadState* state) noexcept {
  // The main thread is the one finalising (it runs the last collection and the module teardown,
  // so a __del__ there may call in): it takes the lock as ever. Any other thread is stopped.
  if (interpreter_finalizing() && !on_main_thread()) park_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // Finalisation began while this thread waited: the interpreter ends it with pthread_exit,
    // whose forced unwinding (the only thing that leaves this call) would run destructors
    // without the lock and stop the process at the first noexcept frame. Staying inside the
    // handler ends the unwinding without finishing it.
    park_forever();
  }
}

PyThreadState* release_gil() noexcept {
  note_main_thread();
  return PyEval_SaveThread();
}

void retake_gil(PyThreadState* state) noexcept {
  take_gil_or_park(state);
  drain_deferred();
}

void release_taking_gil(PyObject* strong_reference) {
  // After finalisation the object is gone with its interpreter, also when a new one was
  // initialised since; while it runs, only the finalising thread holds the lock.
  if (strong_reference == nullptr || importing_interpreter_finalised() || !Py_IsInitialized()) return;
  // No destructor or handler here: the interpreter's unwinding of this thread passes untouched.
  // A thread's own thread state for the lock is the main interpreter's (only a sub-interpreter
  // made first on a thread would be its own, and making one needs the lock already).
  if (holds_gil()) {
    Py_DECREF(strong_reference);
  } else if (lock_held_in_other_interpreter()) {
    release_deferred(strong_reference);
  } else if (!interpreter_finalizing()) {
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(strong_reference);
    PyGILState_Release(state);
  }
}

void release_deferred(PyObject* strong_reference) noexcept {
  if (strong_reference == nullptr || importing_interpreter_finalised()) return;
  try {
    std::lock_guard lock(deferred_mutex);
    deferred.push_back(strong_reference);
  } catch (...) {
    return;  // out of memory: leaking one reference is the only safe choice without the lock
  }
  // The pending call goes to the interpreter of the thread state holding the lock (or of this
  // thread's): never queued for a sub-interpreter. A full queue is harmless: the next
  // retake_gil drains the list anyway.
  if (!Py_IsInitialized() || lock_held_in_other_interpreter() || drain_queued.exchange(true)) return;
  if (Py_AddPendingCall(drain_pending_call, nullptr) != 0) drain_queued.store(false);
}

bool holds_gil() noexcept {
  // Compared with this thread's own thread state, as the interpreter's own check does; a thread
  // of a sub-interpreter never matches, so its releases are deferred, which is always safe. A
  // thread a sub-interpreter started has that interpreter's thread state as its own.
  if (lock_holder == nullptr) return false;
  PyThreadState* mine = PyGILState_GetThisThreadState();
  if (mine == nullptr || lock_holder() != mine) return false;
  return main_interpreter == nullptr || PyThreadState_GetInterpreter(mine) == main_interpreter();
}

bool lock_held_in_other_interpreter() noexcept {
  if (lock_holder == nullptr || main_interpreter == nullptr) return false;
  // A thread without a thread state of its own holds no lock: the holder is then left unread
  // (before 3.12 it is process-wide, and the thread it belongs to may be freeing it).
  if (PyGILState_GetThisThreadState() == nullptr) return false;
  PyThreadState* holder = lock_holder();
  return holder != nullptr && PyThreadState_GetInterpreter(holder) != main_interpreter();
}

void release_now_or_deferred(PyObject* strong_reference) noexcept {
  if (strong_reference == nullptr) return;
  if (holds_gil()) {
    drop_reference(strong_reference);
  } else {
    release_deferred(strong_reference);
  }
}

namespace {

// The innermost object this thread is making; each maker links to the one it was made inside.
thread_local LazyObject* made_here = nullptr;

// Every object being made, by any thread: the child of a fork has only the forking thread, so
// the mutexes the others held would stay locked there for good.
constinit std::mutex making_mutex;
constinit std::vector<LazyObject*> making;  // guarded by making_mutex

void forget_making(LazyObject* l) noexcept {
  std::lock_guard lock(making_mutex);
  if (auto at = std::find(making.begin(), making.end(), l); at != making.end()) making.erase(at);
}

}  // namespace

void LazyObject::abandon_made_here() noexcept {
  for (LazyObject* l = std::exchange(made_here, nullptr); l != nullptr;) {
    LazyObject* outer = l->outer_;  // another thread may make `l` once it is unlocked
    forget_making(l);
    l->maker_.store(nullptr);
    l->mutex_.unlock();  // held by this thread, which never returns to its lock's destructor
    l = outer;
  }
}

void LazyObject::after_fork_in_child() noexcept {
  // The forking thread holds making_mutex (taken before the fork) and goes on making its own.
  for (auto at = making.begin(); at != making.end();) {
    LazyObject* l = *at;
    if (l->maker_.load() == &this_thread_marker) {
      ++at;
      continue;
    }
    l->maker_.store(nullptr);
    new (&l->mutex_) std::mutex;  // locked by a thread this process does not have
    at = making.erase(at);
  }
  making_mutex.unlock();
}

Borrowed LazyObject::make_slow() {
  // Re-entry is told by the maker mark, set only by the thread holding the mutex: locking (or
  // try-locking) a mutex this thread already holds would be undefined.
  if (maker_.load() == &this_thread_marker) {
    fault("a once-per-process object was requested again while it was being made");
  }
  for (;;) {
    if (PyObject* p = value_.load(std::memory_order_acquire)) return p;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (PyObject* p = value_.load(std::memory_order_acquire)) return p;
      return make_locked();
    }
    // Another thread is making it and may need the interpreter lock to finish. The mutex is
    // only waited on, never held while the interpreter lock is retaken: a thread parked there
    // at finalisation would keep every later request waiting. Not retake_gil: draining
    // deferred references here could run code that asks for this object again.
    note_main_thread();
    PyThreadState* state = PyEval_SaveThread();
    lock.lock();
    lock.unlock();
    take_gil_or_park(state);
    // Made by then, or the maker failed (or parked for good) and the next round tries again.
  }
}

Borrowed LazyObject::make_locked() {
  [[maybe_unused]] static const int fork_handlers =
      pthread_atfork([] { making_mutex.lock(); }, [] { making_mutex.unlock(); }, &after_fork_in_child);
  {
    std::lock_guard lock(making_mutex);
    making.push_back(this);
  }
  maker_.store(&this_thread_marker);
  outer_ = std::exchange(made_here, this);
  struct ClearMaker {
    LazyObject& l;
    ~ClearMaker() {
      made_here = l.outer_;
      forget_making(&l);
      l.maker_.store(nullptr);
    }
  } clear_maker{*this};
  Ref made = make_();
  if (!made) fault("a once-per-process object was made as null");
  PyObject* p = made.release();  // kept until the process ends
  value_.store(p, std::memory_order_release);
  return p;
}

}  // namespace tervox::python::binding
