#pragma once
// Early return of a failure: the one way the core passes an expected's error up unchanged.
#include <expected>
#include <utility>

#define VEK_TRY_CONCAT_(a, b) a##b
#define VEK_TRY_CONCAT(a, b) VEK_TRY_CONCAT_(a, b)
// `VEK_TRY(auto x, expr);` binds the value of an expected, or returns its error.
#define VEK_TRY(lhs, expr)                                                          \
  auto VEK_TRY_CONCAT(vek_try_, __LINE__) = (expr);                                 \
  if (!VEK_TRY_CONCAT(vek_try_, __LINE__))                                          \
    return std::unexpected(std::move(VEK_TRY_CONCAT(vek_try_, __LINE__).error())); \
  lhs = std::move(*VEK_TRY_CONCAT(vek_try_, __LINE__))
// `VEK_CHECK(expr);` for an expected<void>.
#define VEK_CHECK(expr)                                                                                  \
  do {                                                                                                   \
    if (auto vek_check_r = (expr); !vek_check_r) return std::unexpected(std::move(vek_check_r.error())); \
  } while (0)
