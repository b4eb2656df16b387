#pragma once
// tervox.StreamReader and tervox.StreamWriter: the Python face of the tensor stream. Each
// object is bound to the thread that made it; stream I/O runs with the interpreter lock
// released, as blocking system calls on the calling thread.

#include "python/binding/binding.hpp"

namespace tervox::python {

void register_stream_reader(binding::Borrowed module);
void register_stream_writer(binding::Borrowed module);

// Registration step: adds StreamReader, then StreamWriter.
void register_streams(binding::Borrowed module);

}  // namespace tervox::python
