#pragma once
// Ctrl-C and other signals during blocking I/O done without the interpreter lock.

#include "python/binding/ref.hpp"

namespace tervox::python::binding {

// Installs the I/O layer's interrupt hook: on EINTR, or after a blocking call moved only part of
// its bytes, it takes the lock and runs the interpreter's signal handlers (on the main thread,
// the only one that runs them); when one raises, the exception stays pending and the I/O stops
// with EINTR, as does every later interruption until the exception is raised. Idempotent;
// called at module start-up.
void install_signal_hook() noexcept;

// After lock-free I/O: raises the exception a signal handler left pending (as a PyError), so it
// wins over the I/O error it caused. Returns when none is pending. without_gil calls it.
void raise_pending_signal_error();

}  // namespace tervox::python::binding
