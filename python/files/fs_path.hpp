#pragma once
// Paths as the file system takes them. A str path is encoded as os.fsencode does (the file
// system encoding, with the bytes it cannot decode carried as surrogate escapes), so every name
// os.listdir gives can be saved, loaded and streamed; a name goes back into an error text as
// os.fsdecode shows it.

#include <string>
#include <string_view>

#include "python/binding/binding.hpp"

namespace tervox::python {

// The bytes of a str path. TypeError (naming `where`) for anything but a str; UnicodeEncodeError
// for a str the file system encoding cannot carry (a lone surrogate that is no escape).
[[nodiscard]] std::string fs_path(binding::Borrowed path, const binding::Where& where = {});

// The path as os.fsdecode gives it, for error texts.
[[nodiscard]] binding::Ref fs_display(std::string_view path);

}  // namespace tervox::python
