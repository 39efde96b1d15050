// Result type and error propagation for the core library.
//
// Every fallible core function returns Result<T>: the value, or the
// CompareError that ended it. VX_TRY and VX_ASSIGN keep the call sites
// to one line. No exception crosses the core except std::bad_alloc.
#pragma once

#include <expected>
#include <utility>

#include "common/compare_error.hpp"

namespace vexmire {

template <class T>
using Result = std::expected<T, CompareError>;

// A successful Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<CompareError> fail(CompareError error) {
  return std::unexpected<CompareError>(std::move(error));
}

}  // namespace vexmire

#define VX_CONCAT_INNER(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, if it has one.
#define VX_TRY(expr)                                                                         \
  do {                                                                                       \
    if (auto&& vx_result_ = (expr); !vx_result_) return std::unexpected(vx_result_.error()); \
  } while (0)

// `VX_ASSIGN(auto x, f());` declares or assigns x from the value of f(),
// or returns its error from the enclosing function.
#define VX_ASSIGN(lhs, expr) VX_ASSIGN_IMPL(VX_CONCAT(vx_tmp_, __LINE__), lhs, expr)
#define VX_ASSIGN_IMPL(tmp, lhs, expr)                      \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
