#pragma once

// What a blocking system call does when a signal interrupts it (EINTR). Without a hook it is
// simply retried. The Python module installs a hook that takes the interpreter lock and runs
// the signal handlers, so Ctrl-C can stop a call blocked in open() or read(); when a handler
// raised, the hook answers false and the call fails with EINTR, leaving the exception pending
// for the module to raise once it holds the lock again.

namespace tervox::io {

// Returns true to retry the interrupted call, false to fail it with EINTR.
using InterruptHook = bool (*)() noexcept;

// Process-wide; set once at start-up, before any I/O.
void set_interrupt_hook(InterruptHook hook) noexcept;

// For a system call that just failed with errno set: true when it was interrupted and the hook
// (or its absence) says to retry. errno is kept as the call left it.
[[nodiscard]] bool retry_after_interrupt() noexcept;

}  // namespace tervox::io
