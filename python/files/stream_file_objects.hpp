#pragma once
// The Python file objects beneath a stream: the layers a stream reads or writes through (text,
// buffered and socket files over their descriptor), the refusal of objects whose descriptor does
// not carry their bytes, the flushing of a destination's layers, and the source object a reader
// keeps in step with the stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/binding/binding.hpp"

namespace tervox::python {

// Whether the class of `obj`'s type, or of one of its bases, is named `name` ("module.qualname").
// Classes are known by their names, not by the class objects their modules hold now.
[[nodiscard]] bool has_base(binding::Borrowed obj, std::string_view name);

// The objects `obj` stands on, outermost first and `obj` itself first of all: a text file's binary
// file, a buffered file's raw file, a socket file's socket, a NamedTemporaryFile's file. TypeError
// for a chain too deep to tell.
[[nodiscard]] std::vector<binding::Ref> layers_of(binding::Borrowed obj);

// Refuses an object whose descriptor does not carry the bytes the object stands for, or an object
// wrapping one: a TLS socket (the stream would bypass the encryption), a compressed file (its
// descriptor holds the compressed bytes), a text file or codecs stream, a multiprocessing
// connection (its messages carry lengths of their own), and any other buffered object but the
// interpreter's buffered files, whose buffer the stream reaches. Classes are known by their names
// along the object type's bases, whatever sys.modules holds now. Raises TypeError saying what to
// pass instead; `writing` picks the writer's wording.
void refuse_wrappers_of_other_bytes(binding::Borrowed obj, bool writing);

// The layers of a destination that may hold written bytes above its descriptor, outermost first:
// the object itself unless it is a socket or an unbuffered file, and each buffered file object
// beneath it. Empty for a socket, a raw file or an object without flush().
[[nodiscard]] std::vector<binding::Ref> layers_to_flush(binding::Borrowed obj);

// Flushes each layer in order, so that what was written through them lands before what the
// stream writes next. A layer that is closed (or detached) was flushed then, and is passed over.
void flush_layers(std::span<const binding::Ref> layers);

// For a destination object with a layer of its own over a seekable descriptor `fd` (a buffered
// file that may have read ahead): flushes `layers` and puts the descriptor at the object's tell(),
// where a write through the object would land; a read-only buffer's read-ahead, which the stream
// would write over, is dropped. Raises what the object's calls raise.
void start_where_object_stands(binding::Borrowed obj, int fd, std::span<const binding::Ref> layers);

// A source object with a layer of its own above its descriptor, beneath which a reader reads.
// A seekable one (a buffered open file) is read from where it stands: before each read the
// descriptor is put at the object's tell(), after it the descriptor goes back to where the object
// left it and the object seeks to where the stream stopped. A buffered pipe or socket file hands
// over the bytes it has read ahead as the stream's first bytes, taken from its buffer alone
// (nothing more is read, nothing waits); it gives up each one only as the stream uses it, so a
// reader closed early leaves the rest in the object. Once the object is closed there is nothing
// to keep in step; nor once a buffered object stands on another raw file (re-initialised, or
// detached), whose bytes and position are not the stream's.
class SourceObject {
 public:
  // nullopt when the object has no layer of its own (a socket, an unbuffered file, an object of
  // a kind not known to buffer) or it holds nothing. `fd` is the reader's duplicate of the
  // object's descriptor and must stay open while this lives. Raises TypeError for a buffered
  // object over another buffered object (whose read-ahead is out of reach), and what the
  // object's own calls raise.
  [[nodiscard]] static std::optional<SourceObject> of(binding::Borrowed obj, int fd);

  // The bytes a pipe or socket file had read ahead (empty for a seekable object); moved out.
  [[nodiscard]] std::vector<std::byte> take_held();

  // Before every read of the stream: first puts the object where the last read left the stream,
  // if that is still to do; then, for a seekable object, puts the descriptor at its tell(). Raises
  // what the object's calls raise, with nothing read. `taken` is how many bytes the stream has
  // read from the descriptor so far.
  void before_read(std::uint64_t taken);
  // Right after every read, on every outcome, with no call of the object's: notes where the stream
  // stopped (`held_taken` is how many held bytes it has used so far, `taken` as above) and puts the
  // descriptor back where the object left it. The object is then behind the stream until catch_up().
  void note_read(std::size_t held_taken, std::uint64_t taken);
  // Puts the object where the stream stopped: a seekable one seeks there, a pipe or socket file
  // gives up the held bytes the stream used. Raises what the object's calls raise; the object is
  // then still behind, and the next call tries again. `after_callers_turn`: the caller's code may
  // have run since the read (and made the object stand on another file).
  void catch_up(bool after_callers_turn = true);

  // Nothing is left to keep in step: the object was closed, or gave up every byte it held.
  [[nodiscard]] bool done() const { return !object_; }

  int traverse(visitproc visit, void* arg) const {
    if (int stop = binding::visit_ref(object_, visit, arg)) return stop;
    return binding::visit_ref(raw_, visit, arg);  // raw_getter_ and buffered_tell_ are classes' own
  }
  void clear() {
    object_.reset();
    raw_.reset();
  }

 private:
  SourceObject(binding::Ref object, int fd) : object_(std::move(object)), fd_(fd) {}
  // The object found closed (or detached) in place of an answer: the stream goes on alone, from
  // where it stands.
  void let_go();
  // Whether a buffered object no longer stands on the raw file it had (re-initialised over
  // another, or detached): its buffer and position are another file's then, and it is let go.
  bool moved_off();

  binding::Ref object_;
  binding::Ref raw_;  // a buffered file's raw file, beneath the object's buffer
  binding::Ref raw_getter_;  // with raw_: its class's getter of `raw`, asked around every read
  int fd_;
  bool seekable_ = false;
  bool flush_first_ = false;     // seekable and writable: written bytes reach the file first
  std::int64_t stream_at_ = 0;   // seekable: where the stream stands in the file
  std::uint64_t taken_before_ = 0;  // seekable, during a read: what the stream had read before it
  std::int64_t raw_at_ = -1;     // seekable, during a read: where the object left the descriptor, if not there
  bool behind_ = false;          // seekable: the object has not yet been put at stream_at_
  bool in_place_ = false;        // seekable, behind: the object stands at stream_at_ but may not know it
  binding::Ref buffered_tell_;   // an interpreter's buffered file: its class's own tell
  std::vector<std::byte> held_;  // not seekable: the read-ahead, until taken
  std::size_t held_size_ = 0;
  std::size_t given_up_ = 0;     // held bytes the object has given up so far
  std::size_t used_ = 0;         // held bytes the stream has used so far
};

}  // namespace tervox::python
