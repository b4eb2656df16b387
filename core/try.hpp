#pragma once

// Early return of a failed Result: TERVOX_TRY(auto x, expr) binds the value of expr or returns
// its error from the enclosing function; TERVOX_CHECK(expr) does the same for Result<void>.
// The enclosing function must return a Result of any value type.

#include <expected>
#include <utility>

#define TERVOX_TRY_CAT_(a, b) a##b
#define TERVOX_TRY_CAT(a, b) TERVOX_TRY_CAT_(a, b)

#define TERVOX_TRY(decl, expr)                                                                       \
  auto TERVOX_TRY_CAT(tervox_try_, __LINE__) = (expr);                                               \
  if (!TERVOX_TRY_CAT(tervox_try_, __LINE__)) [[unlikely]]                                           \
    return std::unexpected(std::move(TERVOX_TRY_CAT(tervox_try_, __LINE__).error()));                \
  decl = std::move(*TERVOX_TRY_CAT(tervox_try_, __LINE__))

#define TERVOX_CHECK(expr)                                                                           \
  do {                                                                                               \
    if (auto tervox_check_ = (expr); !tervox_check_) [[unlikely]]                                    \
      return std::unexpected(std::move(tervox_check_.error()));                                      \
  } while (0)
