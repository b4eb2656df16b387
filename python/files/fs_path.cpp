/*
 * Converts between str paths and their file-system bytes, and back for display.
 */
#include "python/files/fs_path.hpp"

namespace tervox::python {

namespace b = binding;

std::string fs_path(b::Borrowed path, const b::Where& where) {
  if (!PyUnicode_Check(path.get())) b::raise_wrong_type(where, "str", path);
  b::Ref encoded = b::check(PyUnicode_EncodeFSDefault(path.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  b::check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
  // The bytes are copied with their size, so a path holding a NUL byte is kept whole rather than
  // cut at it.
  return std::string(data, static_cast<std::size_t>(size));
}

b::Ref fs_display(std::string_view path) {
  return b::check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

}  // namespace tervox::python
