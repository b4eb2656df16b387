#include "python/binding/signals.hpp"

#include "io/caller_lock.hpp"
#include "io/interrupt.hpp"
#include "python/binding/error.hpp"
#include "python/binding/lazy.hpp"

namespace tervox::python::binding {
namespace {

bool run_signal_handlers() noexcept {
  // The interpreter runs signal handlers on its main thread only; elsewhere there is nothing to
  // run and the lock is not worth taking.
  if (!on_main_thread()) return true;
  PyThreadState* state = PyGILState_GetThisThreadState();
  if (state == nullptr) return true;  // a thread the interpreter does not know runs no handlers
  // I/O that keeps the lock until it would block asks here with the lock held.
  const bool held = io::caller_lock_held() || holds_gil();
  if (!held) take_gil_or_park(state);
  // Once a handler has raised, the call is stopping: later interruptions stop it too, without
  // running handlers over the pending exception.
  const bool retry = PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0;
  if (!held) PyEval_SaveThread();
  return retry;
}

}  // namespace

void install_signal_hook() noexcept { io::set_interrupt_hook(&run_signal_handlers); }

void raise_pending_signal_error() {
  if (PyErr_Occurred() != nullptr) throw PyError{};
}

}  // namespace tervox::python::binding
