#pragma once
// What tervox.StreamReader and tervox.StreamWriter share: turning a source or destination
// object into a descriptor of our own, the mapping of stream errors to exceptions, and the
// refusals of their paths. The file objects beneath a stream are stream_file_objects' concern,
// the rules a socket brings stream_sockets'.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/caller_lock.hpp"
#include "io/error.hpp"
#include "io/posix_file.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// Both stream classes' native state: bound to the thread that made it; it may be released on
// whichever thread drops it (its descriptor is closed even then, and any Python object it holds
// is released under the interpreter lock, as deallocation always runs).
struct StreamState {
  static constexpr binding::Policy kPolicy = binding::Policy::ThreadBound;
  static constexpr bool kReleaseOnAnyThread = true;
};

// The context manager both stream classes are: __enter__ returns the object itself; __exit__
// runs `Release` (the reader's close, the writer's finish) and returns False, so an exception in
// the with block propagates.
template <class State>
binding::Ref enter_stream(binding::Self<const State> self) {
  return binding::Ref::borrow(self.object);
}

template <class State, binding::Ref (*Release)(State&)>
binding::Ref exit_stream(State& self, const binding::Args<1>&) {
  Release(self);
  return binding::Ref::boolean(false);
}

// For a failed attempt at one kind of source or destination: drops the pending exception when
// it is an ordinary one (the next kind is tried); an interrupt (KeyboardInterrupt, SystemExit)
// is raised on rather than lost.
void drop_ordinary_exception();

// A duplicate (close-on-exec, never 0 to 2) of the descriptor `obj.fileno()` gives; it shares
// the open file, and so its position, with the caller's, which stays the caller's. nullopt when
// the object has no fileno(), answers io.UnsupportedOperation or does not give an integer in
// range (the exception is dropped); any other exception of fileno() is raised. Raises tervox.FileError "fileno() returned {}" for a negative descriptor (a closed file) and
// "could not duplicate file descriptor {}: {}" when the system refuses the duplicate.
[[nodiscard]] std::optional<io::File> file_from_fileno(binding::Borrowed obj);

// tervox.StreamError "this stream is broken: an earlier {verb} stopped part-way through an item
// ({first failure}); {remedy}": a stream object whose item was torn takes no more.
[[noreturn]] void raise_broken_stream(std::string_view verb, const io::Error& first, std::string_view remedy);

// Runs `copy()`, a copy of `bytes` bytes that touches no Python object, with the interpreter
// lock released when it is long enough for another thread to run meanwhile.
template <class F>
auto long_copy(std::size_t bytes, F&& copy) {
  if (bytes > io::kQuickTransferBytes) return binding::without_gil(copy);
  return copy();
}

// The path of a stream source or destination, a str encoded as the file system does (fs_path).
// One with a NUL inside would name another file, so it is refused with tervox.FileError "could
// not {verb} {path}: {the system's EINVAL text}".
[[nodiscard]] std::string stream_path(binding::Borrowed path, std::string_view verb);

// tervox.FileError "could not {verb} {path}: {the platform error's text}" (verb "open" or
// "create"; the path as os.fsdecode shows it), after any exception a signal handler raised
// meanwhile.
[[noreturn]] void raise_path_error(std::string_view verb, std::string_view path, const io::Error& error);

// The stream classes' mapping: a platform error becomes tervox.FileError with its own text (a
// socket's timeout the built-in TimeoutError "timed out", as the socket raises it), a wrapped
// descriptor error tervox.InvalidDescriptorError with the core error's text, any other case
// tervox.StreamError with its display text. An exception a signal handler raised during the I/O
// wins over all of them.
[[noreturn]] void raise_stream_error(const io::Error& error);

// Whether `error` is a failure of the descriptor that no retry cures (a reset connection, an I/O
// error, a closed descriptor), after which a stream object reports it on every later call. An
// interrupt, a timeout and memory that ran out are not: the call may simply be made again.
[[nodiscard]] bool is_final(const io::Error& error);

}  // namespace tervox::python
