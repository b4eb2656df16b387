#include "python/files/stream_common.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;
using b::Ref;

void drop_ordinary_exception() {
  if (PyErr_ExceptionMatches(PyExc_Exception) == 0) b::throw_pending();
  PyErr_Clear();
}

std::optional<io::File> file_from_fileno(b::Borrowed obj) {
  PyObject* result = PyObject_CallMethod(obj.get(), "fileno", nullptr);
  if (result == nullptr) {
    drop_ordinary_exception();
    return std::nullopt;
  }
  b::Ref number = b::Ref::steal(result);
  // Any integer that converts (a NumPy integer included); anything else, or one out of range,
  // is no descriptor.
  int fd = 0;
  try {
    fd = b::from_py<std::int32_t>(number);
  } catch (const b::PyError&) {
    drop_ordinary_exception();
    return std::nullopt;
  }
  // A closed file object answers -1: say so rather than calling it a wrong kind of object.
  if (fd < 0) errors::raise_file(b::str_cat("fileno() returned ", fd));
  auto copy = io::File::duplicate(fd);
  if (!copy) {
    errors::raise_file(b::str_cat("could not duplicate file descriptor ", fd, ": ",
                                  copy.error().platform_error()->display()));
  }
  apply_socket_rules(obj, *copy);
  return std::move(*copy);
}

namespace {

constinit b::LazyObject kSocketType{[] {
  Ref socket = b::import("socket");
  return b::check(PyObject_GetAttrString(socket.get(), "socket"));
}};

std::string socket_type_name(int type) {
  switch (type) {
    case SOCK_DGRAM: return "a datagram (SOCK_DGRAM)";
    case SOCK_SEQPACKET: return "a sequenced-packet (SOCK_SEQPACKET)";
    case SOCK_RAW: return "a raw (SOCK_RAW)";
    case SOCK_RDM: return "a reliably-delivered-message (SOCK_RDM)";
    default: return b::str_cat("a type ", type);
  }
}

}  // namespace

void apply_socket_rules(b::Borrowed obj, io::File& file) {
  if (const int type = file.socket_type(); type != 0 && type != SOCK_STREAM) {
    b::raise_value_error(b::str_cat("a tervox stream needs a stream socket (SOCK_STREAM); this is ", socket_type_name(type),
                                    " socket, whose messages a byte stream would cut apart"));
  }
  if (b::check_status(PyObject_IsInstance(obj.get(), kSocketType.get().get())) != 1) return;
  Ref timeout = b::check(PyObject_CallMethod(obj.get(), "gettimeout", nullptr));
  if (timeout.get() == Py_None) return;  // blocking: every wait lasts as long as it must
  const double seconds = b::from_py<double>(timeout);
  // 0.0 is a non-blocking socket, waited on as ever.
  if (seconds > 0) file.set_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, 1e9))));
}

void raise_broken_stream(std::string_view verb, const io::Error& first, std::string_view remedy) {
  const io::PlatformError* platform = first.platform_error();
  errors::raise_stream(b::str_cat("this stream is broken: an earlier ", verb, " stopped part-way through an item (",
                                  platform ? platform->display() : first.display(), "); ", remedy));
}

std::string stream_path(std::string_view path, std::string_view verb) {
  if (path.find('\0') != std::string_view::npos) {
    raise_path_error(verb, path, io::Error::io(io::PlatformError::from_errno(EINVAL, "open")));
  }
  return std::string(path);
}

void raise_path_error(std::string_view verb, std::string_view path, const io::Error& error) {
  b::raise_pending_signal_error();
  const io::PlatformError* platform = error.platform_error();
  errors::raise_file(b::str_cat("could not ", verb, " ", path, ": ", platform ? platform->display() : error.display()));
}

void raise_stream_error(const io::Error& error) {
  b::raise_pending_signal_error();  // a Ctrl-C during the I/O wins over the EINTR it caused
  if (const io::PlatformError* platform = error.platform_error()) {
    if (platform->kind() == io::PlatformError::Kind::TimedOut) b::raise(PyExc_TimeoutError, "timed out");
    errors::raise_file(platform->display());
  }
  if (const core::Error* core_error = error.core_error()) errors::raise_invalid_descriptor(core_error->display());
  errors::raise_stream(error.display());
}

}  // namespace tervox::python
