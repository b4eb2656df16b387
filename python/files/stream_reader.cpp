// tervox.StreamReader: reads a tensor stream item by item from bytes, a descriptor or a path.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "io/prefixed_read_transport.hpp"
#include "io/stream_reader.hpp"
#include "io/transport.hpp"
#include "python/files/stream_common.hpp"
#include "python/files/stream_file_objects.hpp"
#include "python/files/streams.hpp"
#include "python/tensor/composite.hpp"
#include "python/tensor/from_blocks.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

// The native state of one tervox.StreamReader.
struct StreamReader : StreamState {
  b::UnlockedRelease<io::stream::StreamReader> reader;  // absent once closed
  // A file object with a layer of its own, read beneath; its read-ahead comes first, through
  // `held` (inside the reader's transport).
  std::optional<SourceObject> source;
  const io::PrefixedReadTransport* held = nullptr;
  const io::FileReadTransport* file = nullptr;  // with `source`: the descriptor's reads, counted
  // An item read whole, held while the source object cannot yet be put after it.
  std::optional<io::stream::StreamItem> pending;
  // A failure of the descriptor itself, which no retry cures: reported by every later call.
  std::optional<io::Error> failed;

  int traverse(visitproc visit, void* arg) const { return source ? source->traverse(visit, arg) : 0; }
  void clear() { source.reset(); }

  static const b::ClassDef& class_def();
};
using StreamReaderType = b::NativeType<StreamReader>;

constexpr char kDoc[] = R"(Reads tensors from a tervox stream one at a time, yielding each tensor as soon as its descriptor and buffers have arrived; sources are a filesystem path, an object with ``fileno()`` (a socket, a pipe, an open file) or ``bytes``, and an object with no descriptor such as ``io.BytesIO`` is to be passed as ``.getvalue()``.

A file object is read from where it stands. A seekable one (an open file) is read from its
``tell()`` before each item and left standing right after the item, so it may be read or moved
between items. A buffered pipe or socket file (a subprocess's ``stdout``,
``sock.makefile("rb")``) hands over the bytes it has already read ahead as the stream's first
bytes, taken from its buffer alone (nothing more is read, nothing waits), and gives each up only
as the stream uses it: a reader closed early leaves the rest in the object, which must not be
read while the reader is open, nor be in use on another thread while the reader is made. TLS
sockets, compressed files (gzip, bz2, lzma) and text files are refused, since their descriptors do not
carry the stream's bytes, and so is any other object with a buffer or framing of its own above its
descriptor (an HTTP response, a codecs stream, a multiprocessing connection); the error says what
to pass instead. The reader reads a duplicate of
the descriptor, so the object may be closed meanwhile.

Iterating yields tervox.Tensor and tervox.Composite objects until the stream ends cleanly.
``max_descriptor_bytes`` (default 16 MiB), ``max_buffer_bytes`` (default no limit) and
``max_composite_depth`` (default 64, also the most nesting a tervox.Composite holds) bound what
a damaged or hostile stream can make the reader accept; ``cross_machine=True`` refuses buffers
that are not producer-synced. Readers are context managers, so that the descriptor is released
promptly. A reader is used on the thread that created it: a call from another thread raises an
internal-fault exception.

Only stream sockets are accepted. A ``socket.socket`` with a timeout (its ``gettimeout()`` when
the reader is made), or a file made by its ``makefile()``, bounds each wait for bytes: a longer wait raises ``TimeoutError``, as
``recv`` does. A read stopped after part of an item arrived (a timeout, a signal handler that
raised, a stream that ends or fails) breaks the reader: every later read raises
tervox.StreamError. An interrupt or a timeout before an item's first byte leaves the reader
usable; any other failure of the descriptor (a reset connection, an I/O error) is final, and every
later read raises it again. When the file object's own call fails after an item was read (its
``seek`` raises, or a signal handler raises inside it), the item is kept and the next read returns it.)";

constexpr auto kNew = b::class_sig("StreamReader", kDoc, b::arg("source"), b::kwarg("max_descriptor_bytes", "None"),
                                   b::kwarg("max_buffer_bytes", "None"), b::kwarg("max_composite_depth", "None"),
                                   b::kwarg("cross_machine", "False"));

constexpr char kTypeErrorText[] =
    "expected a path, bytes, or an object with fileno(); an object without a file descriptor (io.BytesIO) must be "
    "passed as .getvalue()";

// Bytes (or a sequence of small integers) as stream data; nullopt when `source` is neither.
// Anything with a contiguous buffer (bytes, bytearray, memoryview, a NumPy array) is copied
// whole, as bytes(source) reads it.
std::optional<b::BufferView> contiguous_buffer(Borrowed source) {
  try {
    return b::BufferView::of(source);
  } catch (const b::PyError&) {
    drop_ordinary_exception();  // no contiguous buffer: it may still be a sequence
    return std::nullopt;
  }
}

std::optional<std::vector<std::byte>> source_bytes(Borrowed source) {
  if (PyUnicode_Check(source.get())) return std::nullopt;
  if (const std::optional<b::BufferView> view = contiguous_buffer(source)) {
    const std::span<const std::byte> bytes = view->bytes();
    return long_copy(bytes.size(), [&] { return std::vector<std::byte>(bytes.begin(), bytes.end()); });
  }
  std::optional<b::ByteString> read;
  try {
    read = b::read_byte_string(source, {}, b::kMaxByteString);
  } catch (const b::PyError&) {
    drop_ordinary_exception();
    return std::nullopt;
  }
  // A sequence too long for any stream is refused for its length, not taken for a non-source.
  return b::checked_bytes(std::move(*read), {.function = "StreamReader", .argument = "source"});
}

struct Source {
  std::unique_ptr<io::ReadTransport> transport;
  std::optional<SourceObject> object = std::nullopt;
  const io::PrefixedReadTransport* held = nullptr;
  const io::FileReadTransport* file = nullptr;
};

Source open_source(Borrowed source) {
  if (auto bytes = source_bytes(source)) return {std::make_unique<io::MemoryReadTransport>(std::move(*bytes))};
  refuse_wrappers_of_other_bytes(source, false);
  if (auto file = file_from_fileno(source)) {
    Source out;
    out.object = SourceObject::of(source, file->fd());
    auto transport = std::make_unique<io::FileReadTransport>(std::move(*file));
    out.file = transport.get();
    out.transport = std::move(transport);
    if (out.object) {
      if (std::vector<std::byte> held = out.object->take_held(); !held.empty()) {
        auto prefixed = std::make_unique<io::PrefixedReadTransport>(std::move(held), std::move(out.transport));
        out.held = prefixed.get();
        out.transport = std::move(prefixed);
      }
    }
    return out;
  }
  if (!PyUnicode_Check(source.get())) b::raise_type_error(kTypeErrorText);
  const std::string path = stream_path(source, "open");
  auto opened = b::without_gil([&] { return io::FileReadTransport::open(path); });
  if (!opened) raise_path_error("open", path, opened.error());
  return {std::make_unique<io::FileReadTransport>(std::move(*opened))};
}

Ref make(Borrowed cls, const b::Args<5>& a) {
  io::stream::StreamLimits limits;
  limits.max_descriptor_bytes = a.get_or<std::uint64_t>(kNew["max_descriptor_bytes"], limits.max_descriptor_bytes);
  limits.max_buffer_bytes = a.get_or<std::uint64_t>(kNew["max_buffer_bytes"], limits.max_buffer_bytes);
  // A tervox.Composite holds at most kMaxCompositeLevels levels, which every walk over one relies
  // on; a deeper stream is refused as too deep whatever limit was asked for.
  limits.max_composite_depth = std::min<std::uint64_t>(a.get_or<std::uint64_t>(kNew["max_composite_depth"], limits.max_composite_depth),
                                                       kMaxCompositeLevels);
  constexpr auto cross_machine = kNew["cross_machine"];
  limits.cross_machine = a.given(cross_machine) ? a.get<bool>(cross_machine) : false;
  Source source = open_source(a.raw(kNew["source"]));
  return StreamReaderType::create_in(
      cls, StreamReader{{}, io::stream::StreamReader(std::move(source.transport), limits), std::move(source.object),
                        source.held, source.file, std::nullopt, std::nullopt});
}

// Out of line, as is the composite's making below: their records would otherwise sit on every
// level of item_to_py's recursion.
[[gnu::noinline]] Ref tensor_to_py(io::stream::StreamTensor& t) {
  const std::size_t declared = t.descriptor.buffers().size();
  if (t.buffers.size() != declared) {
    errors::raise_invalid_descriptor(
        b::str_cat("stream carried ", t.buffers.size(), " buffers but the descriptor declares ", declared));
  }
  if (t.buffers.empty()) errors::raise_invalid_descriptor("tensor carries no buffers");
  return tensor_from_blocks(std::move(t.descriptor), std::move(t.buffers));
}

[[gnu::noinline]] Ref composite_to_py(io::stream::StreamComposite& c, std::vector<Ref> members) {
  return composite_from_parts(std::move(c.head), std::move(members));
}

// Recursion is bounded by kMaxCompositeLevels, which caps the reader's nesting limit; each
// level's frame is small.
Ref item_to_py(io::stream::StreamItem& item) {
  if (auto* t = std::get_if<io::stream::StreamTensor>(&item.item)) return tensor_to_py(*t);
  auto& c = std::get<io::stream::StreamComposite>(item.item);
  std::vector<Ref> members;
  members.reserve(c.members.size());
  for (io::stream::StreamItem& m : c.members) members.push_back(item_to_py(m));
  return composite_to_py(c, std::move(members));
}

[[noreturn]] void stop_iteration() {
  PyErr_SetNone(PyExc_StopIteration);
  throw b::PyError();
}

using ItemResult = io::Result<std::optional<io::stream::StreamItem>>;

// Puts the source object where the stream stopped. An item read whole waits in `pending` until
// this succeeds: it is returned by this call or, when the object's own call raised, by the next.
void settle(StreamReader& self, bool after_callers_turn) {
  self.source->catch_up(after_callers_turn);
  if (self.source->done()) self.source.reset();
}

// The next item, read from where a source object stands; on every outcome the object is put
// where the stream stopped. An exception that stopped the read wins over the object's own. An
// item read whole is never dropped while the reader goes on: should an exception (a signal
// handler's) end the call after it, it waits in `pending` for the next call.
ItemResult read_next(StreamReader& self) {
  if (self.pending) {
    if (self.source) settle(self, true);
    return std::exchange(self.pending, std::nullopt);
  }
  if (self.source) self.source->before_read(self.file->taken());
  std::optional<ItemResult> read;
  // The item is kept first: noting the read may raise, and must not drop it.
  const auto keep_item = [&] {
    if (read && *read && **read) self.pending = std::move(**read);
    if (self.source) self.source->note_read(self.held ? self.held->prefix_taken() : 0, self.file->taken());
  };
  try {
    b::with_gil_until_blocking([&] {
      read.emplace(self.reader->next_item());
      return true;
    });
  } catch (const b::PyError&) {
    b::KeepPendingError keep;
    try {
      keep_item();
      if (self.source) settle(self, true);  // a signal handler ran meanwhile
    } catch (const b::PyError&) {
    }
    throw;
  }
  keep_item();
  if (self.source) settle(self, false);
  if (self.pending) return std::exchange(self.pending, std::nullopt);
  return std::move(*read);
}

constexpr char kNoMemoryText[] = "not enough memory to hold the item read from the stream";

Ref next(StreamReader& self) {
  if (!self.reader) stop_iteration();
  if (const io::Error* first = self.reader->broken()) {
    raise_broken_stream("read", *first, "no later item can be found in it");
  }
  if (self.failed) raise_stream_error(*self.failed);
  auto item = read_next(self);
  if (!item) {
    if (!self.reader->broken() && is_final(item.error())) self.failed = item.error();
    const io::PlatformError* platform = item.error().platform_error();
    if (platform != nullptr && platform->os_code() == ENOMEM) {
      b::raise_pending_signal_error();
      b::raise(PyExc_MemoryError, kNoMemoryText);
    }
    raise_stream_error(item.error());
  }
  if (!*item) stop_iteration();
  try {
    return item_to_py(**item);
  } catch (const std::bad_alloc&) {
    b::raise(PyExc_MemoryError, kNoMemoryText);
  }
}

Ref iter(b::Self<const StreamReader> self) { return Ref::borrow(self.object); }

Ref close(StreamReader& self) {
  self.pending.reset();
  self.source.reset();  // what the object still holds stays in it
  self.held = nullptr;
  self.file = nullptr;
  self.reader.reset();  // closes a descriptor of our own, frees an in-memory copy
  return Ref::none();
}

constexpr auto kClose = b::method_sig("close", "Release the source now rather than when the reader is collected.");
constexpr auto kEnter = b::method_sig("__enter__", "Return the reader itself.");
constexpr auto kExit = b::method_sig("__exit__", "Close the reader; an exception in the with block propagates.",
                                     b::varargs("_args"));

PyMethodDef methods[] = {
    b::method<kClose, &close>(),
    b::method<kEnter, &enter_stream<StreamReader>>(),
    b::method<kExit, &exit_stream<StreamReader, &close>>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot slots[] = {
    b::slot<&b::new_slot<kNew, &make>>(Py_tp_new),
    b::slot<&b::unary_slot<&iter>>(Py_tp_iter),
    b::slot<&b::unary_slot<&next>>(Py_tp_iternext),
};

const b::ClassDef& StreamReader::class_def() {
  static const b::ClassDef def{"StreamReader", b::doc_of<kNew>(), methods, nullptr, slots};
  return def;
}

}  // namespace

void register_stream_reader(Borrowed module) { b::add(module, "StreamReader", StreamReaderType::type()); }

}  // namespace tervox::python
