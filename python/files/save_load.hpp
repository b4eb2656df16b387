#pragma once
// tervox.save, tervox.load and tervox.load_kv: the Python face of the container file. Each call
// converts its arguments under the interpreter lock, does all file work with the lock released
// (blocking system calls on the calling thread), and builds its Python results afterwards.

#include "io/error.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// A wrapped descriptor error becomes tervox.InvalidDescriptorError with the core error's text
// alone; every other case tervox.FileError with the I/O error's display text.
[[noreturn]] void raise_io_error(const io::Error& error);

// Registration step: adds load, load_kv, save.
void register_file_io(binding::Borrowed module);

}  // namespace tervox::python
