#pragma once
// The module's seven exception classes, each made once per process on first request.
// Raise them from C++ with the raise_* helpers (they throw binding::PyError).

#include <string_view>

#include "python/binding/binding.hpp"

namespace tervox::python {

namespace errors {

binding::Borrowed invalid_descriptor();  // tervox.InvalidDescriptorError (ValueError)
binding::Borrowed buffer();              // tervox.BufferError (ValueError)
binding::Borrowed copy_required();       // tervox.CopyRequiredError (ValueError)
binding::Borrowed unsupported();         // tervox.UnsupportedError (NotImplementedError)
binding::Borrowed internal();            // tervox.InternalError (RuntimeError), never raised
binding::Borrowed file();                // tervox.FileError (OSError)
binding::Borrowed stream();              // tervox.StreamError (OSError)

[[noreturn]] void raise_invalid_descriptor(std::string_view message);
[[noreturn]] void raise_buffer(std::string_view message);
[[noreturn]] void raise_copy_required(std::string_view message);
[[noreturn]] void raise_unsupported(std::string_view message);
[[noreturn]] void raise_file(std::string_view message);
[[noreturn]] void raise_stream(std::string_view message);

}  // namespace errors

// Registration step: adds the seven classes in their fixed order.
void register_errors(binding::Borrowed module);

}  // namespace tervox::python
