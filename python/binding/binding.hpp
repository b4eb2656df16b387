#pragma once
// The binding layer in one include. See README.md beside this file.

#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/error.hpp"
#include "python/binding/gil_until_blocking.hpp"
#include "python/binding/lazy.hpp"
#include "python/binding/module.hpp"
#include "python/binding/native.hpp"
#include "python/binding/ref.hpp"
#include "python/binding/signals.hpp"
