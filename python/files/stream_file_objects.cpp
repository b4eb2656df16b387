#include "python/files/stream_file_objects.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/files/stream_common.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;

namespace {

// "module.qualname" of the class `cls`; nullopt (the error dropped) when it cannot say.
std::optional<std::string> class_name(PyObject* cls) {
  const b::Ref module = b::Ref::steal(PyObject_GetAttrString(cls, "__module__"));
  const b::Ref qualname = module ? b::Ref::steal(PyObject_GetAttrString(cls, "__qualname__")) : b::Ref();
  if (!qualname) {
    drop_ordinary_exception();
    return std::nullopt;
  }
  Py_ssize_t module_size = 0, qualname_size = 0;
  const char* module_text = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &module_size) : nullptr;
  const char* qualname_text =
      PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8AndSize(qualname.get(), &qualname_size) : nullptr;
  if (module_text == nullptr || qualname_text == nullptr) {
    PyErr_Clear();  // a name that cannot be spelled is no name we look for
    return std::nullopt;
  }
  return b::str_cat(std::string_view(module_text, static_cast<std::size_t>(module_size)), ".",
                    std::string_view(qualname_text, static_cast<std::size_t>(qualname_size)));
}

// type.__dict__["__mro__"], which a metaclass of the object's own cannot stand in for.
constinit b::LazyObject kMroMember{[] {
  const b::Ref dict = b::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
  return b::check(PyMapping_GetItemString(dict.get(), "__mro__"));
}};

// The bases of `type` in their order, itself first, as the interpreter keeps them.
b::Ref mro_of(PyTypeObject* type) {
  const b::Borrowed member = kMroMember.get();
  const auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(member.get()), Py_tp_descr_get));
  if (get == nullptr) b::fault("type.__mro__ is no descriptor");
  PyObject* as_object = reinterpret_cast<PyObject*>(type);
  return b::check(get(member.get(), as_object, reinterpret_cast<PyObject*>(Py_TYPE(as_object))));
}

// Walks the classes of `obj`'s type and its bases, in order, until `found` takes one's name.
template <class Found>
b::Ref find_base(b::Borrowed obj, Found&& found) {
  const b::Ref mro = mro_of(Py_TYPE(obj.get()));
  const Py_ssize_t count = PyTuple_Check(mro.get()) ? PyTuple_Size(mro.get()) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* cls = PyTuple_GetItem(mro.get(), i);  // borrowed
    if (std::optional<std::string> name = class_name(cls); name && found(std::move(*name))) return b::Ref::borrow(cls);
  }
  return {};
}

// The class of `obj`'s type, or of one of its bases, named `name` ("module.qualname"), or null.
// Classes are known by their names, not by the class objects their modules hold now: an instance
// made before its module was reloaded, or removed from sys.modules, is known all the same. No
// code of the object's own runs (no __instancecheck__).
b::Ref base_named(b::Borrowed obj, std::string_view name) {
  return find_base(obj, [&](const std::string& found) { return found == name; });
}

// The names of the classes base_named looks through, in the same order.
std::vector<std::string> base_names(b::Borrowed obj) {
  std::vector<std::string> names;
  (void)find_base(obj, [&](std::string found) {
    names.push_back(std::move(found));
    return false;
  });
  return names;
}

// An object with nothing of its own above its descriptor: a raw file (FileIO, a socket's
// SocketIO) or a socket.
bool is_raw(b::Borrowed obj) {
  return has_base(obj, "_io._RawIOBase") || has_base(obj, "_pyio.RawIOBase") || has_base(obj, "_socket.socket");
}

// The interpreter's buffered file class that `obj` is an instance of, or null.
b::Ref buffered_class_of(b::Borrowed obj) {
  for (std::string_view name : {"_io.BufferedReader", "_io.BufferedWriter", "_io.BufferedRandom"}) {
    if (b::Ref cls = base_named(obj, name)) return cls;
  }
  return {};
}

bool is_buffered_file(b::Borrowed obj) { return static_cast<bool>(buffered_class_of(obj)); }

// obj.name, or null when it has none. Any other failure is raised: an attribute lookup that a
// signal handler stopped, say, must not pass for a missing method (the object would be read as
// if it had no position).
b::Ref attribute_or_null(b::Borrowed obj, const char* name) {
  b::Ref value = b::Ref::steal(PyObject_GetAttrString(obj.get(), name));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) b::throw_pending();
    PyErr_Clear();
  }
  return value;
}

b::Ref call(b::Borrowed obj, const char* method) { return b::check(PyObject_CallMethod(obj.get(), method, nullptr)); }

bool truthy(const b::Ref& value) { return b::check_status(PyObject_IsTrue(value.get())) != 0; }

// Whether obj.method() answers true; false for an object without that method.
bool answers_true(b::Borrowed obj, const char* method) {
  b::Ref bound = attribute_or_null(obj, method);
  return bound && truthy(b::check(PyObject_CallNoArgs(bound.get())));
}

// The method `name` of the interpreter's own buffered reader, called on `obj` (an instance of
// it): what it does with the object's buffer is known, whatever a subclass makes of it.
b::Ref call_buffered_reader_method(b::Borrowed obj, const char* name, Py_ssize_t size = -1) {
  const b::Ref method = b::check(PyObject_GetAttrString(base_named(obj, "_io.BufferedReader").get(), name));
  return b::Ref::steal(size < 0 ? PyObject_CallFunctionObjArgs(method.get(), obj.get(), nullptr)
                                : PyObject_CallFunction(method.get(), "On", obj.get(), size));
}

// True when the pending exception says the object is closed or detached, which leaves it nothing
// to flush, hand over or keep in step; the exception is then dropped. Any other stays pending.
bool closed_in_place_of_answer(b::Borrowed obj) {
  if (PyErr_ExceptionMatches(PyExc_ValueError) == 0) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  b::Ref kept_type = b::Ref::steal(type), kept_value = b::Ref::steal(value), kept_traceback = b::Ref::steal(traceback);
  bool gone = false;
  if (b::Ref closed = b::Ref::steal(PyObject_GetAttrString(obj.get(), "closed"))) {
    gone = PyObject_IsTrue(closed.get()) > 0;
  } else {
    gone = PyErr_ExceptionMatches(PyExc_ValueError) != 0;  // a detached file cannot even say
  }
  PyErr_Clear();
  if (!gone) PyErr_Restore(kept_type.release(), kept_value.release(), kept_traceback.release());
  return gone;
}


enum class Bypass : std::uint8_t { Tls, Compressed, Text, Codec, Messages, Buffered };

struct BypassingKind {
  Bypass bypass;
  std::string_view name;  // of the class, "module.qualname"
};

// In the order they are looked for, the most telling first: a TLS layer anywhere in the chain is
// a security fault whatever else it holds. The last are the kinds whose own buffer or framing
// sits above their descriptor: any buffered object but those whose buffer the walk reaches.
constexpr std::array<BypassingKind, 13> kBypassingKinds{{
    {Bypass::Tls, "ssl.SSLSocket"},
    {Bypass::Compressed, "gzip.GzipFile"},
    {Bypass::Compressed, "bz2.BZ2File"},
    {Bypass::Compressed, "lzma.LZMAFile"},
    {Bypass::Text, "_io._TextIOBase"},
    {Bypass::Text, "_pyio.TextIOBase"},
    {Bypass::Codec, "codecs.StreamReaderWriter"},
    {Bypass::Codec, "codecs.StreamRecoder"},
    {Bypass::Codec, "codecs.StreamReader"},
    {Bypass::Codec, "codecs.StreamWriter"},
    {Bypass::Messages, "multiprocessing.connection._ConnectionBase"},
    {Bypass::Buffered, "_io._BufferedIOBase"},
    {Bypass::Buffered, "_pyio.BufferedIOBase"},
}};

// "module.qualname" of obj's type, for a message.
std::string type_name_of(b::Borrowed obj) {
  return class_name(reinterpret_cast<PyObject*>(Py_TYPE(obj.get()))).value_or("file object of its own kind");
}

// Whether `layer`, found to be of `kind`, bypasses what it stands for. A buffered object the walk
// looks beneath is read and written through its buffer; an in-memory one has no descriptor, and
// is refused as the wrong kind of object, with what to pass instead.
bool bypassed(const BypassingKind& kind, b::Borrowed layer) {
  if (kind.bypass != Bypass::Buffered) return true;
  return !is_buffered_file(layer) && !has_base(layer, "_io.BytesIO") && !has_base(layer, "_pyio.BytesIO");
}

// TypeError "cannot write a stream into a {what}{when_writing}" or "cannot read a stream from a
// {what}{when_reading}".
[[noreturn]] void refuse(bool writing, std::string_view what, std::string_view when_writing,
                         std::string_view when_reading) {
  b::raise_type_error(writing ? b::str_cat("cannot write a stream into a ", what, when_writing)
                              : b::str_cat("cannot read a stream from a ", what, when_reading));
}

[[noreturn]] void raise_bypassing(const BypassingKind& kind, b::Borrowed layer, bool writing) {
  switch (kind.bypass) {
    case Bypass::Tls:
      b::raise_type_error(writing ? "cannot write a stream through a TLS socket: its descriptor carries the encrypted "
                                    "connection, and the stream would go out in the clear beneath it; build the "
                                    "stream in memory (tervox.StreamWriter()) and send its getvalue() through the "
                                    "TLS socket"
                                  : "cannot read a stream through a TLS socket: its descriptor carries the encrypted "
                                    "connection, not the stream; receive the bytes through the TLS socket and pass "
                                    "them as bytes");
    case Bypass::Compressed:
      refuse(writing, kind.name,
             ": its descriptor carries the compressed bytes, and the stream would bypass the compression; pass a "
             "path or a plain file, or write the getvalue() of an in-memory stream into the compressed file",
             ": its descriptor carries the compressed bytes, not the stream; pass what its read() returns as bytes");
    case Bypass::Text:
      b::raise_type_error(writing ? "cannot write a stream to a text file: a stream is bytes; pass the binary file "
                                    "beneath it (its .buffer, after flushing the text file) or open the file in "
                                    "binary mode"
                                  : "cannot read a stream from a text file: a stream is bytes; pass the binary file "
                                    "beneath it (its .buffer, before any text is read) or open the file in binary "
                                    "mode");
    case Bypass::Codec:
      refuse(writing, type_name_of(layer),
             ": it encodes what is written through it as text, and the stream would land inside that text; open "
             "the file in binary mode, without codecs",
             ": it decodes its file as text and reads ahead of what it returns; open the file in binary mode, "
             "without codecs");
    case Bypass::Messages:
      refuse(writing, type_name_of(layer),
             ": it frames each message with a length of its own, which the stream would bypass; send the "
             "getvalue() of an in-memory stream (tervox.StreamWriter()) with its send_bytes()",
             ": its descriptor carries messages framed by their lengths, not the stream; pass what its "
             "recv_bytes() returns as bytes");
    case Bypass::Buffered:
      refuse(writing, type_name_of(layer),
             ": it buffers or frames what is written through it, and the stream would bypass that beneath it; "
             "write the getvalue() of an in-memory stream (tervox.StreamWriter()) through it",
             ": it buffers or frames what it reads from its descriptor, and a stream read beneath it would miss or "
             "misread bytes; pass what its read() returns as bytes");
  }
  b::fault("unknown kind of wrapper");
}

// Seeks the descriptor, which the object shares; raises tervox.FileError when the system refuses.
std::int64_t seek_descriptor(int fd, std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (at < 0) errors::raise_file(io::PlatformError::from_errno(errno, "seek").display());
  return at;
}

// The getter of `raw` of the interpreter's own buffered class that `obj` is an instance of: it
// says what the object stands on without asking any attribute of a subclass.
b::Ref raw_getter_of(b::Borrowed obj) {
  const b::Ref cls = buffered_class_of(obj);
  if (!cls) b::fault("not a buffered file");
  return b::check(PyObject_GetAttrString(cls.get(), "raw"));
}

// The raw file a buffered file stands on now, through its class's getter (called as the attribute
// lookup would, at the cost of a C call, for it is asked around every read): None once detached;
// null, with the exception pending, on failure.
b::Ref raw_through(const b::Ref& getter, b::Borrowed obj) {
  const auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(getter.get()), Py_tp_descr_get));
  if (get == nullptr) return b::Ref::steal(PyObject_CallMethod(getter.get(), "__get__", "O", obj.get()));
  return b::Ref::steal(get(getter.get(), obj.get(), reinterpret_cast<PyObject*>(Py_TYPE(obj.get()))));
}

// Interned method names, for the calls made around every read.
constinit b::LazyObject kTellName{[] { return b::check(PyUnicode_InternFromString("tell")); }};
constinit b::LazyObject kSeekName{[] { return b::check(PyUnicode_InternFromString("seek")); }};
constinit b::LazyObject kFlushName{[] { return b::check(PyUnicode_InternFromString("flush")); }};

PyObject* call_named(b::Borrowed obj, b::LazyObject& name) {
  return PyObject_CallMethodObjArgs(obj.get(), name.get().get(), nullptr);
}

// A readinto that finds nothing, as that of a non-blocking file with no data ready does.
PyObject* find_nothing(PyObject*, PyObject*) { return b::Ref::none().release(); }
PyMethodDef kFindNothingDef = {"readinto", &find_nothing, METH_O, nullptr};
constinit b::LazyObject kFindNothing{[] { return b::check(PyCFunction_NewEx(&kFindNothingDef, nullptr, nullptr)); }};

// The interpreter's buffered-reader method `name` called on `obj` while reads of its raw file
// `raw` find nothing: it can then hand out only what its buffer holds, and the descriptor is
// never touched (nothing more is read ahead, nothing waits for a peer). The raw file's own
// readinto is back when this returns. Null, with the exception pending, when the call fails.
b::Ref call_on_buffer_alone(b::Borrowed obj, b::Borrowed raw, const char* name, Py_ssize_t size = -1) {
  const b::Ref dict = b::check(PyObject_GenericGetDict(raw.get(), nullptr));
  const b::Ref own = b::Ref::borrow(PyDict_GetItemString(dict.get(), "readinto"));  // normally none
  b::check_status(PyDict_SetItemString(dict.get(), "readinto", kFindNothing.get().get()));
  b::Ref result = call_buffered_reader_method(obj, name, size);
  const auto put_back = [&] {
    return own ? PyDict_SetItemString(dict.get(), "readinto", own.get()) : PyDict_DelItemString(dict.get(), "readinto");
  };
  if (!result) {
    b::KeepPendingError keep;  // the call's exception wins
    put_back();
    return result;
  }
  if (put_back() < 0) b::throw_pending();
  return result;
}

}  // namespace

bool has_base(b::Borrowed obj, std::string_view name) { return static_cast<bool>(base_named(obj, name)); }

// The objects `obj` stands on, outermost first, as far as their kinds say what lies beneath: a
// text file's binary file, a buffered file's raw file, a socket file's socket, and the file a
// NamedTemporaryFile's wrapper passes every attribute on to (a text or compressed file within
// is then refused as it is when passed itself). What lies beneath
// a deeper chain (or one looping back on itself, which a re-run __init__ can make) is unknown,
// so such a chain is refused rather than cut short.
constexpr std::size_t kMaxLayers = 64;

std::vector<b::Ref> layers_of(b::Borrowed obj) {
  std::vector<b::Ref> layers;
  layers.push_back(b::Ref::borrow(obj));
  for (;;) {
    b::Borrowed top = layers.back();
    const char* beneath = has_base(top, "_io.TextIOWrapper") ? "buffer"
                          : is_buffered_file(top)                ? "raw"
                          : has_base(top, "socket.SocketIO")     ? "_sock"
                          : has_base(top, "tempfile._TemporaryFileWrapper") ? "file"
                                                                 : nullptr;
    if (beneath == nullptr) break;
    b::Ref next = attribute_or_null(top, beneath);  // a detached file has nothing beneath
    if (!next) break;
    if (layers.size() == kMaxLayers) {
      b::raise_type_error(b::str_cat("cannot tell what this file object writes or reads: it wraps more than ",
                                     kMaxLayers, " file objects; pass the file or socket beneath them"));
    }
    layers.push_back(std::move(next));
  }
  return layers;
}

void refuse_wrappers_of_other_bytes(b::Borrowed obj, bool writing) {
  const std::vector<b::Ref> layers = layers_of(obj);
  std::vector<std::vector<std::string>> names;
  names.reserve(layers.size());
  for (const b::Ref& layer : layers) names.push_back(base_names(layer));
  for (const BypassingKind& kind : kBypassingKinds) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (std::ranges::find(names[i], kind.name) != names[i].end() && bypassed(kind, layers[i])) {
        raise_bypassing(kind, layers[i], writing);
      }
    }
  }
}

std::vector<b::Ref> layers_to_flush(b::Borrowed obj) {
  std::vector<b::Ref> flushed;
  for (b::Ref& layer : layers_of(obj)) {
    if (is_raw(layer)) break;  // holds nothing above the descriptor, and stands on nothing that could
    b::Ref flush = attribute_or_null(layer, "flush");
    if (flush) flushed.push_back(std::move(layer));
  }
  return flushed;
}

void flush_layers(std::span<const b::Ref> layers) {
  for (const b::Ref& layer : layers) {
    if (b::Ref::steal(PyObject_CallMethod(layer.get(), "flush", nullptr))) continue;
    if (!closed_in_place_of_answer(layer)) b::throw_pending();
  }
}

void start_where_object_stands(b::Borrowed obj, int fd, std::span<const b::Ref> layers) {
  if (is_raw(obj) || !answers_true(obj, "seekable") || !attribute_or_null(obj, "tell")) return;
  const off_t raw_at = ::lseek(fd, 0, SEEK_CUR);
  if (raw_at < 0) return;
  flush_layers(layers);
  const std::int64_t at = b::from_py<std::int64_t>(call(obj, "tell"));
  if (at == raw_at) return;
  if (has_base(obj, "_io.BufferedReader")) {
    // A read-only buffer over a file open for update keeps what it read ahead, which the stream
    // is about to write over, and a flush does not drop it: the interpreter's own seek from the
    // end does, and its seek back puts the object and the descriptor where the stream starts.
    const b::Ref seek = b::check(PyObject_GetAttrString(base_named(obj, "_io.BufferedReader").get(), "seek"));
    b::check(PyObject_CallFunction(seek.get(), "Oii", obj.get(), 0, SEEK_END));
    b::check(PyObject_CallFunction(seek.get(), "OLi", obj.get(), static_cast<long long>(at), SEEK_SET));
    return;
  }
  seek_descriptor(fd, at, SEEK_SET);
}

std::optional<SourceObject> SourceObject::of(b::Borrowed obj, int fd) {
  if (is_raw(obj)) return std::nullopt;
  // The descriptor must be seekable too, whatever the object says of itself.
  const bool positioned = answers_true(obj, "seekable") && attribute_or_null(obj, "tell") &&
                          attribute_or_null(obj, "seek") && ::lseek(fd, 0, SEEK_CUR) >= 0;
  if (positioned) {
    SourceObject source(b::Ref::borrow(obj), fd);
    source.seekable_ = true;
    if (const b::Ref cls = buffered_class_of(obj)) {
      source.raw_getter_ = raw_getter_of(obj);
      source.raw_ = raw_through(source.raw_getter_, obj);
      if (!source.raw_) b::throw_pending();
      source.buffered_tell_ = b::check(PyObject_GetAttrString(cls.get(), "tell"));
    }
    source.flush_first_ = answers_true(obj, "writable") && attribute_or_null(obj, "flush");
    if (source.flush_first_) call(obj, "flush");
    source.stream_at_ = b::from_py<std::int64_t>(call(obj, "tell"));
    return source;
  }
  if (!has_base(obj, "_io.BufferedReader")) return std::nullopt;  // BufferedRandom is always seekable
  b::Ref raw_getter = raw_getter_of(obj);
  b::Ref raw = raw_through(raw_getter, obj);
  if (!raw) b::throw_pending();
  if (!has_base(raw, "_io._RawIOBase")) {
    b::raise_type_error(
        "cannot take the bytes this buffered object has read ahead: it reads through another buffered object, "
        "whose own read-ahead lies beyond reach; open the file unbuffered (buffering=0) or pass the socket or "
        "file itself");
  }
  const b::Ref peeked = call_on_buffer_alone(obj, raw, "peek");
  if (!peeked) b::throw_pending();
  const std::span<const std::byte> held = b::bytes_of(peeked);
  if (held.empty()) return std::nullopt;
  SourceObject source(b::Ref::borrow(obj), fd);
  source.raw_ = std::move(raw);
  source.raw_getter_ = std::move(raw_getter);
  source.held_.assign(held.begin(), held.end());
  source.held_size_ = held.size();
  return source;
}

std::vector<std::byte> SourceObject::take_held() { return std::move(held_); }

void SourceObject::let_go() {
  if (seekable_) seek_descriptor(fd_, stream_at_, SEEK_SET);
  object_.reset();
  raw_.reset();
}

bool SourceObject::moved_off() {
  if (!raw_) return false;
  const b::Ref now = raw_through(raw_getter_, object_);
  if (!now && !closed_in_place_of_answer(object_)) b::throw_pending();
  if (now && now.get() == raw_.get()) return false;
  let_go();
  return true;
}

void SourceObject::before_read(std::uint64_t taken) {
  taken_before_ = taken;
  if (!object_ || moved_off()) return;
  catch_up(false);  // just asked
  if (!object_ || !seekable_) return;
  b::Ref at;
  if (!flush_first_ || b::Ref::steal(call_named(object_, kFlushName))) at = b::Ref::steal(call_named(object_, kTellName));
  if (!at) {
    if (!closed_in_place_of_answer(object_)) b::throw_pending();
    let_go();
    return;
  }
  const std::int64_t object_at = b::from_py<std::int64_t>(at);
  const std::int64_t raw_at = seek_descriptor(fd_, 0, SEEK_CUR);
  // An object that holds no read-ahead stands where its descriptor does: nothing to move or put back.
  if (raw_at != object_at) seek_descriptor(fd_, object_at, SEEK_SET);
  stream_at_ = object_at;
  raw_at_ = raw_at != object_at ? raw_at : -1;
}

void SourceObject::note_read(std::size_t held_taken, std::uint64_t taken) {
  if (!object_) return;
  if (!seekable_) {
    used_ = held_taken;
    return;
  }
  // The stream's reads moved the file position by what they took, and nothing else did: the
  // reader on this thread holds the duplicate, and no code of the caller's ran meanwhile.
  stream_at_ += static_cast<std::int64_t>(taken - taken_before_);
  behind_ = true;
  // Where the object's layer believes its descriptor is. An object that held nothing, with its
  // descriptor just where the stream stopped, stands there already; an interpreter's buffered
  // file still keeps the descriptor's old offset, and its own tell() brings that up to date.
  in_place_ = raw_at_ < 0;
  if (raw_at_ >= 0) seek_descriptor(fd_, std::exchange(raw_at_, -1), SEEK_SET);
}

void SourceObject::catch_up(bool after_callers_turn) {
  if (!object_) return;
  // While the stream read, no code of the caller's ran: the object stands on what it stood on.
  if (after_callers_turn && moved_off()) return;
  if (seekable_) {
    if (!behind_) return;
    b::Ref done;
    if (in_place_ && buffered_tell_) {
      done = b::Ref::steal(PyObject_CallFunctionObjArgs(buffered_tell_.get(), object_.get(), nullptr));
    } else {
      const b::Ref at = b::check(PyLong_FromLongLong(static_cast<long long>(stream_at_)));
      done = b::Ref::steal(PyObject_CallMethodObjArgs(object_.get(), kSeekName.get().get(), at.get(), nullptr));
    }
    if (!done) {
      if (!closed_in_place_of_answer(object_)) b::throw_pending();  // still behind: tried again next time
      let_go();
    }
    behind_ = false;
    return;
  }
  if (used_ == given_up_) return;
  // The object's buffer holds these very bytes; should it hold fewer (it was read meanwhile), the
  // read still never reaches the descriptor.
  if (!call_on_buffer_alone(object_, raw_, "read", static_cast<Py_ssize_t>(used_ - given_up_))) {
    if (!closed_in_place_of_answer(object_)) b::throw_pending();  // still held: given up next time
    let_go();  // its buffer went with it; the stream has its own copy
    return;
  }
  given_up_ = used_;
  if (given_up_ == held_size_) {
    object_.reset();
    raw_.reset();
  }
}

}  // namespace tervox::python
