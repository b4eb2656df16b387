#include "python/binding/signals.hpp"

#include "io/interrupt.hpp"
#include "python/binding/error.hpp"

namespace tervox::python::binding {
namespace {

bool run_signal_handlers() noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  // Handlers run on the main thread only; elsewhere this is a cheap no-op and the call retries.
  const bool retry = PyErr_CheckSignals() == 0;
  PyGILState_Release(state);
  return retry;
}

}  // namespace

void install_signal_hook() noexcept { io::set_interrupt_hook(&run_signal_handlers); }

void raise_pending_signal_error() {
  if (PyErr_Occurred() != nullptr) throw PyError{};
}

}  // namespace tervox::python::binding
