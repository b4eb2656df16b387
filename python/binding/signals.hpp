#pragma once
// Ctrl-C and other signals during blocking I/O done without the interpreter lock.

#include "python/binding/ref.hpp"

namespace tervox::python::binding {

// Installs the I/O layer's interrupt hook: on EINTR it takes the lock and runs the interpreter's
// signal handlers; when one raises, the exception stays pending and the system call stops with
// EINTR. Idempotent; called at module start-up.
void install_signal_hook() noexcept;

// After lock-free I/O has failed: raises the exception a signal handler left pending (as a
// PyError), so it wins over the I/O error it caused. Returns when none is pending.
void raise_pending_signal_error();

}  // namespace tervox::python::binding
