#pragma once
// Errors are values: operations return std::expected<T, E>, where E is the error type of their
// subsystem and carries an English message. QM_TRY propagates an error to the caller, so a
// sequence of fallible steps reads as straight-line code.

#include <expected>
#include <utility>

// Evaluates `expr` (a std::expected). On error returns the error from the enclosing function, which
// must return a std::expected with a compatible error type; otherwise yields the value.
#define QM_TRY(expr)                                                   \
  ({                                                                   \
    auto&& qm_try_result_ = (expr);                                    \
    if (!qm_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(qm_try_result_).error());       \
    std::move(qm_try_result_).value();                                 \
  })
