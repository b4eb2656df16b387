// tervox.StreamWriter: writes tensors and composites as stream items to a descriptor, a path or
// an in-memory buffer.

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "io/stream_writer.hpp"
#include "io/transport.hpp"
#include "python/files/stream_common.hpp"
#include "python/files/stream_file_objects.hpp"
#include "python/files/streams.hpp"
#include "python/files/writer_nodes.hpp"
#include "python/tensor/composite.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

// The native state of one tervox.StreamWriter.
struct StreamWriter : StreamState {
  b::UnlockedRelease<io::stream::StreamWriter> writer;  // absent once finished
  std::optional<io::SharedBuffer> buffer;          // present for a writer without destination
  // The destination's layers that may hold bytes written through them, flushed before each item.
  std::vector<Ref> flush_first;
  // A failure of the descriptor itself, which no retry cures: reported by every later write.
  std::optional<io::Error> failed;

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& layer : flush_first) {
      if (int stop = b::visit_ref(layer, visit, arg)) return stop;
    }
    return 0;
  }
  void clear() { flush_first.clear(); }

  static const b::ClassDef& class_def();
};
using StreamWriterType = b::NativeType<StreamWriter>;

constexpr char kDoc[] = R"(Writes tensors to a tervox stream one at a time; ``finish`` flushes the transport, the writer is a context manager that finishes on exit, and ``finish()`` may also be called explicitly and is idempotent; destinations are a filesystem path, an object with ``fileno()``, or nothing, in which case the stream is built in memory and returned by ``getvalue()``.

A path is created, or emptied if it exists; an object with ``fileno()`` (a socket, a pipe, an
open file) is written at its position, for a seekable file object its ``tell()`` when the writer is made. A file object is flushed before each item, with any
buffered file beneath it, so what is written through it before and between items lands in order.
TLS sockets, compressed files (gzip, bz2, lzma) and text files are refused, since their
descriptors do not carry the bytes the object stands for, and so is any other object with a buffer
or framing of its own above its descriptor (a codecs stream, a multiprocessing connection); the
error says what to pass instead.
``write`` sends one tervox.Tensor or tervox.Composite straight from its own memory.
``cross_machine=True`` refuses buffers that are not producer-synced. A writer is used on the
thread that created it: a call from another thread raises an internal-fault exception.

Only stream sockets are accepted. A ``socket.socket`` with a timeout (its ``gettimeout()`` when
the writer is made), or a file made by its ``makefile()``, bounds each wait for room: a longer wait raises ``TimeoutError``, as
``send`` does. A write stopped after part of an item went out (a timeout, a signal handler that
raised, a peer that went away) breaks the writer: every later write raises tervox.StreamError. An
interrupt or a timeout before an item's first byte leaves the writer usable; any other failure of
the descriptor (a reset connection, an I/O error) is final, and every later write raises it again.)";

constexpr auto kNew =
    b::class_sig("StreamWriter", kDoc, b::arg("destination", "None"), b::kwarg("cross_machine", "False"));

constexpr std::string_view kWriteLabel = "tervox.StreamWriter.write()";
constexpr char kFinishedText[] = "this stream has been finished; create a new StreamWriter to write more";

// A writer whose stream ends in a torn item takes nothing more: the peer would read the next
// item's bytes as the rest of the torn one.
[[noreturn]] void raise_broken(const io::Error& first) {
  raise_broken_stream("write", first, "create a new StreamWriter to write more");
}

// The writer, once the stream is known to take another item.
io::stream::StreamWriter& open_writer(StreamWriter& self) {
  if (!self.writer) errors::raise_stream(kFinishedText);
  if (const io::Error* first = self.writer->broken()) raise_broken(*first);
  if (self.failed) raise_stream_error(*self.failed);
  return *self.writer;
}

// Memory that runs out while an item is prepared: a composite of millions of members.
constexpr char kNoMemoryText[] = "not enough memory to write the item to the stream";

// The in-memory sink fails only when its byte list cannot grow; it is left as it was.
[[noreturn]] void raise_write_error(StreamWriter& self, const io::Error& error) {
  if (!self.writer->broken() && is_final(error)) self.failed = error;
  const io::PlatformError* platform = error.platform_error();
  if (platform && platform->os_code() == ENOMEM) {
    b::raise_pending_signal_error();
    b::raise(PyExc_MemoryError, self.buffer ? "not enough memory to add the item to the in-memory stream" : kNoMemoryText);
  }
  raise_stream_error(error);
}

std::unique_ptr<io::WriteTransport> open_destination(Borrowed destination, std::vector<Ref>& flush_first) {
  refuse_wrappers_of_other_bytes(destination, true);
  if (auto file = file_from_fileno(destination)) {
    flush_first = layers_to_flush(destination);
    start_where_object_stands(destination, file->fd(), flush_first);
    return std::make_unique<io::FileWriteTransport>(std::move(*file));
  }
  if (!PyUnicode_Check(destination.get())) {
    b::raise_type_error("expected a path or an object with fileno(); omit the argument to build the stream in memory");
  }
  const std::string path = stream_path(destination, "create");
  auto created = b::without_gil([&] { return io::FileWriteTransport::create(path); });
  if (!created) raise_path_error("create", path, created.error());
  return std::make_unique<io::FileWriteTransport>(std::move(*created));
}

Ref make(Borrowed cls, const b::Args<2>& a) {
  constexpr auto cross_machine_arg = kNew["cross_machine"];
  const bool cross_machine = a.given(cross_machine_arg) ? a.get<bool>(cross_machine_arg) : false;
  StreamWriter value;
  std::unique_ptr<io::WriteTransport> transport;
  if (Borrowed destination = a.object(kNew["destination"])) {
    transport = open_destination(destination, value.flush_first);
  } else {
    value.buffer.emplace();
    transport = std::make_unique<io::SharedBuffer>(*value.buffer);
  }
  value.writer.emplace(std::move(transport), cross_machine);
  return StreamWriterType::create_in(cls, std::move(value));
}

constexpr auto kWrite = b::method_sig(
    "write", "Write one tervox.Tensor (with every buffer its descriptor references) or tervox.Composite.", b::arg("item"));
constexpr auto kWriteComposite =
    b::method_sig("write_composite", "Write a tervox.Composite: its head, then its members.", b::arg("composite"));
// Writes a composite's head and members, lent from the objects the call holds.
Ref write_composite_object(StreamWriter& self, const Composite& composite) {
  io::stream::StreamWriter& writer = open_writer(self);
  try {
    const std::vector<LentMember> nodes = lent_members(composite, kWriteLabel);
    flush_layers(self.flush_first);
    auto written = b::with_gil_until_blocking([&] {
      return with_stream_nodes(nodes, [&](std::span<const io::stream::CompositeNode> list) {
        return writer.write_composite(composite.head, list);
      });
    });
    if (!written) raise_write_error(self, written.error());
  } catch (const std::bad_alloc&) {
    b::raise(PyExc_MemoryError, kNoMemoryText);
  }
  return Ref::none();
}

Ref write(StreamWriter& self, const b::Args<1>& a) {
  Borrowed item = a.raw(kWrite["item"]);
  if (const Composite* c = CompositeType::value_if(item)) return write_composite_object(self, *c);
  const Tensor* t = TensorType::value_if(item);
  if (t == nullptr) b::raise_type_error("expected a tervox.Tensor or a tervox.Composite");
  io::stream::StreamWriter& writer = open_writer(self);
  // The argument keeps the tensor, and so every lent store, alive until the call returns.
  const std::vector<SendSlice> slices = lend_buffers(item, kWriteLabel);
  const auto views = views_of(slices);
  flush_layers(self.flush_first);
  auto written = b::with_gil_until_blocking([&] { return writer.write_tensor(t->descriptor, views); });
  if (!written) raise_write_error(self, written.error());
  return Ref::none();
}

Ref write_composite(StreamWriter& self, const b::Args<1>& a) {
  const auto composite = a.get<b::Instance<Composite>>(kWriteComposite["composite"]);
  return write_composite_object(self, *composite.value);
}

Ref finish(StreamWriter& self) {
  self.flush_first.clear();
  if (!self.writer) return Ref::none();
  b::UnlockedRelease<io::stream::StreamWriter> writer(std::move(*self.writer));
  self.writer.reset();  // finished from here on, whatever the flush says
  if (const io::Error* first = writer->broken()) raise_broken(*first);  // released unflushed
  auto transport = b::with_gil_until_blocking([&] { return std::move(*writer).finish(); });
  if (!transport) raise_stream_error(transport.error());
  return Ref::none();  // the returned transport is released here; the object keeps its buffer
}

Ref getvalue(const StreamWriter& self) {
  if (!self.buffer) errors::raise_stream("this writer has a destination; its bytes were written there, not buffered in memory");
  // Only this thread writes to the buffer, so its size holds until the copy is made.
  const std::size_t size = self.buffer->size();
  Ref out = b::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  const std::span<std::byte> into(reinterpret_cast<std::byte*>(PyBytes_AsString(out.get())), size);
  long_copy(size, [&] { self.buffer->copy_to(into); });
  return out;
}

// Finishes the stream as finish() does. When the with block raised and the writer broke, that
// exception already reports the torn item; it leaves the block as itself, not under a broken
// stream's StreamError (a Ctrl-C that cut the write would otherwise arrive as an ordinary error).
Ref exit(StreamWriter& self, const b::Args<1>& a) {
  const std::span<PyObject* const> given = a.extra();
  const bool block_raised = !given.empty() && given.front() != Py_None;
  if (block_raised && self.writer && self.writer->broken()) self.writer.reset();  // released unflushed
  return exit_stream<StreamWriter, &finish>(self, a);
}

constexpr auto kFinish = b::method_sig("finish", "Flush and release the destination; calling it again does nothing.");
constexpr auto kGetvalue = b::method_sig(
    "getvalue", "The stream written so far as bytes, for a writer without destination; the bytes stay in the writer.");
constexpr auto kEnter = b::method_sig("__enter__", "Return the writer itself.");
constexpr auto kExit =
    b::method_sig("__exit__", "Finish the stream; an exception in the with block propagates.", b::varargs("_args"));

PyMethodDef methods[] = {
    b::method<kWrite, &write>(),
    b::method<kWriteComposite, &write_composite>(),
    b::method<kFinish, &finish>(),
    b::method<kGetvalue, &getvalue>(),
    b::method<kEnter, &enter_stream<StreamWriter>>(),
    b::method<kExit, &exit>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot slots[] = {
    b::slot<&b::new_slot<kNew, &make>>(Py_tp_new),
};

const b::ClassDef& StreamWriter::class_def() {
  static const b::ClassDef def{"StreamWriter", b::doc_of<kNew>(), methods, nullptr, slots};
  return def;
}

}  // namespace

void register_stream_writer(Borrowed module) { b::add(module, "StreamWriter", StreamWriterType::type()); }

void register_streams(Borrowed module) {
  register_stream_reader(module);
  register_stream_writer(module);
}

}  // namespace tervox::python
