#include "python/files/stream_common.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "python/files/fs_path.hpp"
#include "python/files/stream_sockets.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;

void drop_ordinary_exception() {
  if (PyErr_ExceptionMatches(PyExc_Exception) == 0) b::throw_pending();
  PyErr_Clear();
}

namespace {

// The class `name` of module `module` when that module has been imported; null otherwise, since
// no instance of it can exist then. Never imports.
b::Ref loaded_class(const char* module, const char* name) {
  PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed
  if (found == nullptr || found == Py_None) return {};
  b::Ref cls = b::Ref::steal(PyObject_GetAttrString(found, name));
  if (!cls) {
    drop_ordinary_exception();
    return {};
  }
  return PyType_Check(cls.get()) ? std::move(cls) : b::Ref();
}


// Whether the pending exception is io.UnsupportedOperation, which stays pending.
bool unsupported_operation_pending() {
  b::Ref cls;
  {
    b::KeepPendingError keep;  // the class is looked up with no exception set
    cls = loaded_class("_io", "UnsupportedOperation");
  }
  return cls && PyErr_ExceptionMatches(cls.get()) != 0;
}
}  // namespace

std::optional<io::File> file_from_fileno(b::Borrowed obj) {
  PyObject* result = PyObject_CallMethod(obj.get(), "fileno", nullptr);
  if (result == nullptr) {
    // An object without fileno() (or with one that cannot be called), or one that answers
    // UnsupportedOperation as io.BytesIO does, has no descriptor: the next kind is tried. Any other
    // failure is the object's own answer and is raised: a closed file's ValueError, an exception
    // a signal handler raised inside a fileno() of Python code.
    const bool no_descriptor = PyErr_ExceptionMatches(PyExc_AttributeError) != 0 ||
                               PyErr_ExceptionMatches(PyExc_TypeError) != 0 || unsupported_operation_pending();
    if (!no_descriptor) b::throw_pending();
    PyErr_Clear();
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

std::string stream_path(b::Borrowed path, std::string_view verb) {
  std::string bytes = fs_path(path);
  if (bytes.find('\0') != std::string::npos) {
    raise_path_error(verb, bytes, io::Error::io(io::PlatformError::from_errno(EINVAL, "open")));
  }
  return bytes;
}

void raise_path_error(std::string_view verb, std::string_view path, const io::Error& error) {
  b::raise_pending_signal_error();
  const io::PlatformError* platform = error.platform_error();
  const std::string reason = platform ? platform->display() : error.display();
  // The name as os.fsdecode shows it: its bytes need not be UTF-8.
  b::Ref message = b::check(PyUnicode_FromFormat("could not %s %U: %s", std::string(verb).c_str(),
                                                 fs_display(path).get(), reason.c_str()));
  PyErr_SetObject(errors::file().get(), message.get());
  throw b::PyError();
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

bool is_final(const io::Error& error) {
  const io::PlatformError* platform = error.platform_error();
  if (platform == nullptr) return false;
  switch (platform->kind()) {
    case io::PlatformError::Kind::Os: {
      const int code = platform->os_code();
      return code != EINTR && code != ENOMEM && code != EAGAIN;
    }
    case io::PlatformError::Kind::WriteZero: return true;
    default: return false;
  }
}

void raise_broken_stream(std::string_view verb, const io::Error& first, std::string_view remedy) {
  const io::PlatformError* platform = first.platform_error();
  errors::raise_stream(b::str_cat("this stream is broken: an earlier ", verb, " stopped part-way through an item (",
                                  platform ? platform->display() : first.display(), "); ", remedy));
}

}  // namespace tervox::python
