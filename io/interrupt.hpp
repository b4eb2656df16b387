#pragma once

// What a blocking system call does when a signal interrupts it. Without a hook an EINTR is
// simply retried. The Python module installs a hook that takes the interpreter lock and runs
// the signal handlers, so Ctrl-C can stop a call blocked in open() or read(); when a handler
// raised, the hook answers false and the call fails with EINTR, leaving the exception pending
// for the module to raise once it holds the lock again. An operation that meets such a failure
// ends with it: no fallback to another way, no retry (is_interruption tells it apart).

#include <cstdint>

#include "io/error.hpp"

namespace tervox::io {

// Returns true to go on, false to fail the call with EINTR.
using InterruptHook = bool (*)() noexcept;

// Process-wide; set once at start-up, before any I/O.
void set_interrupt_hook(InterruptHook hook) noexcept;

// For a system call that just failed with errno set: true when it was interrupted and the hook
// (or its absence) says to retry. errno is kept as the call left it.
[[nodiscard]] bool retry_after_interrupt() noexcept;

// For a read or write that moved some bytes but fewer than asked, before the loop blocks again:
// a signal that arrives once a call has made progress cuts it short instead of failing it with
// EINTR. Asks the hook; false (errno set to EINTR) when the loop must stop.
[[nodiscard]] bool continue_after_partial_transfer() noexcept;

// Whether a transfer that keeps flowing should ask the hook now: true once a short time has
// passed since the hook was last asked on this thread, so a signal that came while bytes kept
// moving has its handlers run within a few tens of milliseconds. The time grows with what
// asking cost last (the hook may wait for a lock a busy thread holds), keeping asking to about a
// tenth of a transfer's time.
[[nodiscard]] bool interrupt_check_due() noexcept;

// Between two calls of a transfer that keeps flowing, such as a large read or write of a regular
// file (which no signal cuts short): asks the hook when interrupt_check_due(); false (errno set
// to EINTR) when the transfer must stop.
[[nodiscard]] bool continue_while_flowing() noexcept;

// Before the step a stop can no longer undo (a rename, the copy over a file written in place),
// once `written` bytes were written for it: asks the hook once more, so that a signal during the
// last writes, which no ask on the clock saw, stops the call while it still leaves everything as
// it was. False (errno set to EINTR) when the call must stop. A write too short for the clock
// to matter is not worth the interpreter lock the ask may wait for.
[[nodiscard]] bool continue_before_last_step(std::uint64_t written) noexcept;

// Whether `error` is an interruption the hook stopped (EINTR): such a failure ends the whole
// operation, with no fallback to another way and no retry.
[[nodiscard]] bool is_interruption(const Error& error) noexcept;

}  // namespace tervox::io
