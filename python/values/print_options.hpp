#pragma once
// Print options: the display setting sparse_display ("metadata" or "content"), held per
// execution context (thread, asyncio task) in a contextvars.ContextVar made on first use.

#include "python/binding/binding.hpp"

namespace tervox::python {

// True exactly when the current context's sparse_display is "content". Never raises: any
// failure (making the variable, reading it) counts as the default, "metadata". Call it with the
// interpreter lock held; the sparse text form uses it to decide whether to show the components.
bool sparse_display_is_content() noexcept;

// Registration step: set_print_options, get_print_options, print_options, PrintOptionsCtx.
void register_print_options(binding::Borrowed module);

}  // namespace tervox::python
